// The dependency check, the exclude patterns and the diff as users meet them: the exact
// warning lines for folders of real programs and DLLs built by the cross compilers, --strict
// refusing to write, the main program that cannot be left out, and two builds compared.
#include <gtest/gtest.h>

#include <functional>

#include "pack/pack_test_support.h"
#include "pack/tool_run.h"

namespace {

using namespace packtest;

const fs::path FIXTURES = ONEFILE_IMPORT_FIXTURES;

struct Placed {
  std::string fixture;  // under FIXTURES
  std::string as;       // in the folder
};

// One row of the table: a folder to build, arguments to add, and the complete stderr. The finding
// count is derived from `warnings`, so a row can expect at most one warning.
struct Folder {
  const char* what;
  std::vector<Placed> files;  // the main program first
  std::vector<std::string> extra;
  std::string warnings;  // stderr, exactly
};

// Kept apart from the finding's own words because `list --json` repeats the same finding without
// this prefix.
const std::string W = "onefile-pack: warning: ";

// Copies fixtures into `app` below the temporary folder and returns that path for --root. Two
// entries with the same `as` make copy_file fail, since it does not overwrite by default.
fs::path lay_out(const TempDir& dir, const std::vector<Placed>& files) {
  fs::path root = dir / "app";
  for (const Placed& file : files) {
    // copy_file creates no folders, so 'lib/dep.dll' needs app/lib first. For a folder that
    // already exists this call does nothing.
    fs::create_directories((root / file.as).parent_path());
    fs::copy_file(FIXTURES / file.fixture, root / file.as);
  }
  return root;
}

// Without --strict a finding is only reported, so rows with a warning expect exit status 0 just
// like those without. Comparing stderr whole also catches an extra warning that a search for a
// substring would let through.
TEST(CliCheck, FoldersOfRealProgramsGiveTheExpectedWarnings) {
  const Folder folders[] = {
      {"a DLL beside the program", {{"present.exe", "app.exe"}, {"dep.dll", "dep.dll"}}, {}, ""},
      {"only system DLLs", {{"system.exe", "app.exe"}}, {}, ""},
      {"an API set", {{"apiset.exe", "app.exe"}}, {}, ""},
      {"an absent DLL",
       {{"absent.exe", "app.exe"}},
       {},
       W + "'app.exe' needs 'absent.dll', which is neither in the package nor part of Windows\n"},
      {"vouched for", {{"absent.exe", "app.exe"}}, {"--assume-present", "ABSENT.DLL"}, ""},
      {"the DLL in a subfolder",
       {{"present.exe", "app.exe"}, {"dep.dll", "lib/dep.dll"}},
       {},
       W + "'app.exe' needs 'dep.dll', which is only in 'lib\\dep.dll': Windows looks for it in "
           "the folder of 'app.exe', not in other folders\n"},
      {"a 32-bit DLL",
       {{"present.exe", "app.exe"}, {"x86/dep.dll", "dep.dll"}},
       {},
       W + "'app.exe' needs 'dep.dll', which is built for x86 (32-bit), not x64\n"},
      {"a delay-loaded absent DLL",
       {{"delayed.exe", "app.exe"}},
       {},
       W + "'app.exe' delay-loads 'absent.dll', which is neither in the package nor part of "
           "Windows\n"},
      {"the C++ runtime missing",
       {{"vcruntime.exe", "app.exe"}},
       {},
       W + "'app.exe' needs 'VCRUNTIME140.dll', which is neither in the package nor part of "
           "Windows (the Visual C++ runtime: ship its DLLs beside the program or have users "
           "install the Visual C++ Redistributable)\n"},
      // A plug-in is loaded by its full path into the main program, whose folder is searched
      // for what it needs, not the plug-in's.
      {"a plug-in with its DLL beside it",
       {{"system.exe", "app.exe"},
        {"plug.dll", "plugins/plug.dll"},
        {"dep.dll", "plugins/dep.dll"}},
       {},
       W + "'plugins\\plug.dll' needs 'dep.dll', which is only in 'plugins\\dep.dll': Windows "
           "looks for it in the folder of 'app.exe', not in other folders\n"},
      {"a second program with its DLL beside it",
       {{"system.exe", "app.exe"},
        {"present.exe", "tools/helper.exe"},
        {"dep.dll", "tools/dep.dll"}},
       {},
       ""},
  };
  for (const Folder& folder : folders) {
    // A fresh folder for each row: a dep.dll left over from an earlier row would satisfy the
    // import that a later row expects to be missing.
    TempDir dir;
    fs::path root = lay_out(dir, folder.files);
    std::vector<std::string> args = {"check", "--root", root.string(), "--main", "app.exe"};
    args.insert(args.end(), folder.extra.begin(), folder.extra.end());
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 0) << folder.what;
    EXPECT_EQ(run.err, folder.warnings) << folder.what;
    // An empty text stands for 0 findings and anything else for 1. A row with two warning lines
    // would need a count of its own.
    size_t findings = folder.warnings.empty() ? 0 : 1;
    size_t files = folder.files.size();
    // The plug-in row, with three files and one warning, gives "checked 3 files: 1 finding"; a
    // lone system.exe gives "checked 1 file: 0 findings". Singular and plural are chosen
    // separately for the two numbers.
    EXPECT_EQ(run.out, "checked " + std::to_string(files) + (files == 1 ? " file: " : " files: ") +
                           std::to_string(findings) +
                           (findings == 1 ? " finding\n" : " findings\n"))
        << folder.what;
  }
}

TEST(CliCheck, BuildWarnsStrictRefusesAndListReadsThemBackFromThePackedFile) {
  TempDir dir;
  fs::path root = lay_out(dir, {{"vcruntime.exe", "app.exe"}, {"x86/dep.dll", "dep.dll"}});
  write_bytes(dir / "stub.exe", to_string(fake_stub()));
  fs::create_directories(dir / "out");
  std::string exe = (dir / "out/app.exe").string();
  std::vector<std::string> build = {
      "build",     root.string(), "--main", "app.exe",
      "-o",        exe,           "--stub", (dir / "stub.exe").string(),
      "--quiet",   "--level",     "1",      "--app-id",
      "check-test"};
  build.insert(build.begin() + 1, "--root");
  const std::string finding =
      "'app.exe' needs 'VCRUNTIME140.dll', which is neither in the package nor part of Windows "
      "(the Visual C++ runtime: ship its DLLs beside the program or have users install the "
      "Visual C++ Redistributable)";
  // No program of the package could load the 32-bit DLL.
  const std::string unloadable =
      "'dep.dll' is built for x86 (32-bit), but no program of the package is ('app.exe' is x64): "
      "no program of the package can load it";

  std::vector<std::string> strict = build;
  strict.push_back("--strict");
  ToolRun refused = run_tool(strict);
  EXPECT_EQ(refused.status, 3);
  EXPECT_EQ(refused.err, W + finding + "\n" + W + unloadable +
                             "\nonefile-pack: error: 2 dependency findings (above) and "
                             "--strict: nothing written\n");
  EXPECT_TRUE(list_tree(dir / "out").empty());

  ToolRun built = run_tool(build);
  EXPECT_EQ(built.status, 0);
  EXPECT_EQ(built.err, W + finding + "\n" + W + unloadable + "\n");
  ToolRun list = run_tool({"list", exe, "--json", "--check"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(contains(list.out,
                     ",\n  \"dependency_findings\": [\n    {\"file\": \"app.exe\", "
                     "\"needs\": \"VCRUNTIME140.dll\", \"kind\": \"missing\", "
                     "\"how\": \"imports\", \"message\": \"" +
                         finding +
                         "\"},\n    {\"file\": \"dep.dll\", \"needs\": null, \"kind\": "
                         "\"no_host\", \"how\": null, \"message\": \"" +
                         unloadable + "\"}\n  ],\n  \"dependency_notes\": []\n}\n"),
            "");
  ToolRun vouched = run_tool({"list", exe, "--check", "--assume-present", "vcruntime140.dll"});
  EXPECT_EQ(contains(vouched.out, "\ndependency check: 1 finding\n  " + unloadable + "\n"), "");
  ToolRun misnamed = run_tool({"list", exe, "--check", "--assume-present", "lib/x.dll"});
  EXPECT_EQ(misnamed.status, 2);
  EXPECT_EQ(contains(misnamed.err, "--assume-present 'lib/x.dll' is not a file name"), "");
}

// The folder shapes that real packages have, each checked as a user's Windows would load it:
// complete ones stay silent, broken ones get one warning naming the file at fault.
struct Shape {
  const char* what;
  std::vector<Placed> files;  // the main program first
  std::vector<std::string> extra;
  // Warning lines without the tool's prefix; one ending in "..." is matched as a prefix.
  std::vector<std::string> lines;
  size_t findings;  // what the summary counts (notes on the command line are not findings)
  std::function<void(const fs::path& root)> edit = {};
};

TEST(CliCheck, FolderShapesStaySilentWhenCompleteAndBlameTheRightFile) {
  const std::string cut = "'dep.dll': the file is cut short (its section '.text' runs to byte ";
  const Shape shapes[] = {
      {"a kernel driver",
       {{"system.exe", "app.exe"}, {"driver.sys", "drivers/net.sys"}},
       {},
       {},
       0},
      {"a program importing the kernel",
       {{"kernel_user.exe", "app.exe"}},
       {},
       {"'app.exe' needs 'ntoskrnl.exe', which is part of Windows' kernel: only drivers can "
        "import it, and a program or DLL that does cannot be loaded"},
       1},
      {"a Rust-style import of bcryptprimitives", {{"rust.exe", "app.exe"}}, {}, {}, 0},
      {"a private assembly named by a manifest file beside the program",
       {{"present.exe", "app.exe"},
        {"private_assembly.manifest", "app.exe.manifest"},
        {"Contoso.Lib.manifest", "Contoso.Lib/Contoso.Lib.manifest"},
        {"dep.dll", "Contoso.Lib/dep.dll"}},
       {},
       {},
       0},
      {"a private assembly named by the embedded manifest",
       {{"manifested.exe", "app.exe"},
        {"Contoso.Lib.manifest", "Contoso.Lib/Contoso.Lib.manifest"},
        {"dep.dll", "Contoso.Lib/dep.dll"}},
       {},
       {},
       0},
      {"a private assembly in the program's own folder",
       {{"manifested.exe", "app.exe"},
        {"Contoso.Lib.manifest", "Contoso.Lib.manifest"},
        {"dep.dll", "dep.dll"}},
       {},
       {},
       0},
      {"a private assembly without the DLL it lists",
       {{"manifested.exe", "app.exe"},
        {"Contoso.Lib.manifest", "Contoso.Lib/Contoso.Lib.manifest"},
        {"dep.dll", "lib/dep.dll"}},
       {},
       {"'app.exe' needs 'dep.dll', which the assembly 'Contoso.Lib' lists, is not in the "
        "package as 'Contoso.Lib\\dep.dll'"},
       1},
      {"a private assembly that is missing",
       {{"manifested.exe", "app.exe"}, {"dep.dll", "dep.dll"}},
       {},
       {"'app.exe' depends on the assembly 'Contoso.Lib' (its manifest says so), whose manifest "
        "is neither 'Contoso.Lib.manifest' nor 'Contoso.Lib\\Contoso.Lib.manifest': Windows "
        "refuses to start it"},
       1},
      {"a frozen-interpreter layout with its search folder",
       {{"system.exe", "app.exe"},
        {"plug.dll", "_internal/plug.dll"},
        {"dep.dll", "_internal/dep.dll"}},
       {"--dll-dir", "_internal"},
       {},
       0},
      {"a search folder that holds nothing",
       {{"present.exe", "app.exe"}, {"dep.dll", "dep.dll"}},
       {"--dll-dir", "lib"},
       {"--dll-dir 'lib': no file of the package lies in that folder"},
       0},
      {"a DLL cut short",
       {{"present.exe", "app.exe"}, {"dep.dll", "dep.dll"}},
       {},
       {cut + "..."},
       1,
       [](const fs::path& root) { fs::resize_file(root / "dep.dll", 1024); }},
      {"a forwarder whose DLL is missing",
       {{"forwarder.exe", "app.exe"}, {"fwd.dll", "fwd.dll"}},
       {},
       {"'fwd.dll' forwards exports to 'real.dll', which is neither in the package nor part of "
        "Windows"},
       1},
      {"a forwarder whose DLL is there",
       {{"forwarder.exe", "app.exe"}, {"fwd.dll", "fwd.dll"}, {"dep.dll", "real.dll"}},
       {},
       {},
       0},
      {"a 32-bit plug-in in a 64-bit application",
       {{"system.exe", "app.exe"}, {"x86/dep.dll", "plugins/old.dll"}},
       {},
       {"'plugins\\old.dll' is built for x86 (32-bit), but no program of the package is "
        "('app.exe' is x64): no program of the package can load it"},
       1},
      {"a 32-bit plug-in importing a 64-bit DLL",
       {{"system.exe", "app.exe"}, {"x86/plug.dll", "plugins/plug.dll"}, {"dep.dll", "dep.dll"}},
       {},
       {"'plugins\\plug.dll' is built for x86 (32-bit), but no program of the package is "
        "('app.exe' is x64): no program of the package can load it"},
       1},
      {"an --assume-present that nothing needs",
       {{"present.exe", "app.exe"}, {"dep.dll", "dep.dll"}},
       {"--assume-present", "nothere.dll"},
       {"--assume-present 'nothere.dll': no module of the package needs a DLL of that name"},
       0},
      {"a DLL that a pattern left out",
       {{"present.exe", "app.exe"}, {"dep.dll", "dep.dll"}},
       {"--exclude", "DEP.dll"},
       {"'app.exe' needs 'dep.dll', which the exclude pattern 'DEP.dll' left out of the package"},
       1},
  };
  for (const Shape& shape : shapes) {
    TempDir dir;
    fs::path root = lay_out(dir, shape.files);
    if (shape.edit) shape.edit(root);
    std::vector<std::string> args = {"check", "--root", root.string(), "--main", "app.exe"};
    args.insert(args.end(), shape.extra.begin(), shape.extra.end());
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 0) << shape.what << "\n" << run.err;
    std::vector<std::string> lines;
    for (size_t start = 0; start < run.err.size();) {
      size_t end = run.err.find('\n', start);
      lines.push_back(run.err.substr(start, end - start));
      start = end == std::string::npos ? run.err.size() : end + 1;
    }
    if (lines.size() != shape.lines.size()) {
      ADD_FAILURE() << shape.what << ": " << shape.lines.size() << " warnings expected, got\n"
                    << run.err;
      continue;
    }
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string want = W + shape.lines[i];
      if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0) {
        want.resize(want.size() - 3);
        EXPECT_EQ(lines[i].substr(0, want.size()), want) << shape.what;
      } else {
        EXPECT_EQ(lines[i], want) << shape.what;
      }
    }
    std::string counted =
        std::to_string(shape.findings) + (shape.findings == 1 ? " finding" : " findings");
    EXPECT_EQ(contains(run.out, counted), "") << shape.what;
  }
}

// The same findings for scripts, as fields; --strict's findings have an exit status of their
// own, for a folder and for a packed file alike.
TEST(CliCheck, JsonFindingsAreFieldsAndStrictHasItsOwnExitStatus) {
  TempDir dir;
  fs::path root = lay_out(dir, {{"forwarder.exe", "app.exe"}, {"fwd.dll", "fwd.dll"}});
  std::vector<std::string> check = {"check",   "--root", root.string(),      "--main",
                                    "app.exe", "--json", "--assume-present", "unused.dll"};
  ToolRun json = run_tool(check);
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(json.out,
            "{\n  \"files\": 2,\n  \"left_out\": {\"files\": 0, \"bytes\": 0},\n"
            "  \"findings\": [\n    {\"file\": \"fwd.dll\", \"needs\": \"real.dll\", \"kind\": "
            "\"missing\", \"how\": \"forwards_to\", \"message\": \"'fwd.dll' forwards exports "
            "to 'real.dll', which is neither in the package nor part of Windows\"}\n  ],\n"
            "  \"notes\": [\"--assume-present 'unused.dll': no module of the package needs a DLL "
            "of that name\"]\n}\n");
  check.push_back("--strict");
  ToolRun strict = run_tool(check);
  EXPECT_EQ(strict.status, 3);
  EXPECT_EQ(strict.out, json.out);
  EXPECT_EQ(strict.err, "onefile-pack: error: 1 dependency finding and --strict\n");

  fs::create_directories(dir / "out");
  std::string img = (dir / "out/app.img").string();
  ToolRun image = run_tool({"image", "--root", root.string(), "--main", "app.exe", "-o", img,
                            "--quiet", "--level", "1"});
  EXPECT_EQ(image.status, 0) << image.err;
  ToolRun list = run_tool({"list", img, "--check", "--strict"});
  EXPECT_EQ(list.status, 3);
  EXPECT_EQ(contains(list.out,
                     "dependency check: 1 finding\n  'fwd.dll' forwards exports to "
                     "'real.dll'"),
            "");
  EXPECT_EQ(list.err, "onefile-pack: error: 1 dependency finding and --strict\n");
  ToolRun unread = run_tool({"list", (dir / "out").string()});
  EXPECT_EQ(unread.status, 1);
  EXPECT_EQ(unread.err,
            "onefile-pack: error: " + (dir / "out").string() + ": is a folder, not a file\n");
  ToolRun diff = run_tool({"diff", img, (dir / "out").string()});
  EXPECT_EQ(diff.status, 1);
  EXPECT_EQ(diff.err, "onefile-pack: error: '" + (dir / "out").string() +
                          "': a folder, not an executable or an image\n");
  ToolRun alone = run_tool({"list", img, "--strict"});
  EXPECT_EQ(alone.status, 2);
}

// A packed file's manifests come back from the image with its modules: the private assembly
// is found there as in the folder.
TEST(CliCheck, ListCheckFindsPrivateAssembliesInThePackedFile) {
  TempDir dir;
  fs::path root = lay_out(dir, {{"present.exe", "app.exe"},
                                {"private_assembly.manifest", "app.exe.manifest"},
                                {"Contoso.Lib.manifest", "Contoso.Lib/Contoso.Lib.manifest"},
                                {"dep.dll", "Contoso.Lib/dep.dll"}});
  std::string img = (dir / "app.img").string();
  ToolRun image = run_tool({"image", "--root", root.string(), "--main", "app.exe", "-o", img,
                            "--quiet", "--level", "1", "--strict"});
  EXPECT_EQ(image.status, 0) << image.err;
  ToolRun list = run_tool({"list", img, "--check", "--strict"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(contains(list.out, "\ndependency check: 0 findings\n"), "");
}

// Damaged import tables in a package: one warning that the module could not be checked.
TEST(CliCheck, AModuleWhoseImportsCannotBeReadIsNamed) {
  TempDir dir;
  std::string bytes = read_bytes(FIXTURES / "present.exe");
  // The import directory (entry 1 of the PE32+ data directories) pointing far outside.
  size_t pe = static_cast<unsigned char>(bytes[0x3C]) | static_cast<unsigned char>(bytes[0x3D])
                                                            << 8;
  // From the PE signature, 24 bytes skip the signature (4) and the COFF header (20), 112 lead to
  // the data directories of a PE32+ optional header, and 8 skip entry 0, the exports.
  size_t import_directory = pe + 24 + 112 + 8;
  // The address is little-endian, so byte 3 is its highest: 0x00002000, say, would become
  // 0x7F002000. The directory still claims to exist, which makes it damaged rather than absent.
  bytes[import_directory + 3] = 0x7F;
  write_bytes(dir / "app/app.exe", bytes);
  ToolRun run = run_tool({"check", "--root", (dir / "app").string(), "--main", "app.exe"});
  EXPECT_EQ(run.status, 0);
  // dep.dll is not in the folder either, but no finding about it may appear: with the imports
  // unreadable, the tool can only say that it did not check.
  EXPECT_EQ(run.err, W + "'app.exe': its imports cannot be read (the import table lies outside "
                         "the sections); what it needs was not checked\n");
}

// ---- leaving files out ----

TEST(CliExclude, PatternsLeaveFilesOutAndTheSummarySaysHowMany) {
  TempDir dir;
  write_bytes(dir / "app/app.exe", pe_lookalike());
  write_bytes(dir / "app/app.pdb", std::string(1000, 'p'));
  write_bytes(dir / "app/lib/x.dll", "x");
  write_bytes(dir / "app/lib/x.lib", std::string(20, 'l'));
  write_bytes(dir / "app/obj/a.o", std::string(300, 'o'));
  // 22 bytes under a name with a colon. The run can succeed only if files left out are dropped
  // before their names are judged.
  write_bytes(dir / "app/obj/bad:name", "refused were it packed");
  // Comment lines, blank lines and CRLF endings have to be skipped or stripped, leaving the two
  // patterns *.lib and obj/.
  write_bytes(dir / "patterns.txt", "# build leftovers\r\n*.lib\r\n\r\nobj/\r\n");
  std::string img = (dir / "out.img").string();
  ToolRun run = run_tool({"image", "--root", (dir / "app").string(), "--main", "app.exe", "-o", img,
                          "--exclude", "*.PDB", "--exclude-from", (dir / "patterns.txt").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  // What stays is app.exe with 200 bytes and lib/x.dll with 1.
  EXPECT_EQ(contains(run.out, ": 2 files, 201 bytes packed into "), "") << run.out;
  // 1000 for app.pdb, 20 for x.lib, 300 for a.o and 22 for 'bad:name' make 1342.
  EXPECT_EQ(contains(run.out, "; 4 files, 1342 bytes left out\n"), "") << run.out;
  ToolRun list = run_tool({"list", img});
  EXPECT_EQ(contains(list.out, "2 entries, 201 bytes unpacked"), "") << list.out;

  fs::create_directories(dir / "refused");
  // A bare wildcard, a pattern that would also take app.pdb, and one anchored at the root: the
  // main program is protected against the three alike, and the message quotes the pattern as it
  // was typed.
  for (std::string pattern : {"*.exe", "app.*", "/app.exe"}) {
    ToolRun main = run_tool({"image", "--root", (dir / "app").string(), "--main", "app.exe", "-o",
                             (dir / "refused/x.img").string(), "--exclude", pattern});
    EXPECT_EQ(main.status, 1) << pattern;
    EXPECT_EQ(main.err,
              "onefile-pack: error: the main program 'app.exe' cannot be left out, but "
              "the exclude pattern '" +
                  pattern + "' matches it\n");
  }
  ToolRun bad = run_tool({"image", "--root", (dir / "app").string(), "--main", "app.exe", "-o",
                          (dir / "refused/x.img").string(), "--exclude", "../up"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(contains(bad.err, "the exclude pattern '../up' has a '.' or '..' component"), "");
  // Covers the four refused runs together, since they share this output folder.
  EXPECT_TRUE(list_tree(dir / "refused").empty());
}

// ---- what changed between two builds ----

TEST(CliDiff, TwoBuildsOfOneFolderWithAFileChangedAddedAndRemoved) {
  TempDir dir;
  write_bytes(dir / "stub.exe", to_string(fake_stub()));
  write_bytes(dir / "app/app.exe", pe_lookalike());
  write_bytes(dir / "app/data/kept.txt", "kept");
  write_bytes(dir / "app/data/changed.txt", "before");
  write_bytes(dir / "app/old.dll", "going");
  auto build = [&](const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> args = {"build",
                                     "--root",
                                     (dir / "app").string(),
                                     "--main",
                                     "app.exe",
                                     "-o",
                                     (dir / name).string(),
                                     "--stub",
                                     (dir / "stub.exe").string(),
                                     "--quiet",
                                     "--level",
                                     "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 0) << run.err;
  };
  const std::vector<std::string> fixed = {"--template", "{CACHE_DIR}\\{PRODUCT}"};
  build("old.exe", fixed);
  write_bytes(dir / "app/data/changed.txt", "after, longer");
  fs::remove(dir / "app/old.dll");
  write_bytes(dir / "app/New.dll", "arrived");
  build("new.exe", fixed);
  build("default.exe", {});

  std::string old_exe = (dir / "old.exe").string(), new_exe = (dir / "new.exe").string();
  ToolRun diff = run_tool({"diff", old_exe, new_exe});
  EXPECT_EQ(diff.status, 0) << diff.err;
  const std::string lines =
      "added   'New.dll': 7 bytes, checksum 31521182\n"
      "removed 'old.dll': 5 bytes, checksum e1dbf968\n"
      "changed 'data\\changed.txt': 6 -> 13 bytes, checksum d83b5dae -> 89ce3af8\n"
      "1 added, 1 removed, 1 changed, 2 unchanged\n";
  EXPECT_EQ(diff.out, lines +
                          "first start of the new build where the old one is unpacked: writes 2 "
                          "files, 20 bytes\n");
  ToolRun other_folder = run_tool({"diff", old_exe, (dir / "default.exe").string()});
  EXPECT_EQ(other_folder.out,
            lines + "application id: none -> '/app/app.exe' (derived)\n" +
                "first start of the new build: writes all its 4 files, " +
                std::to_string(pe_lookalike().size() + 24) +
                " bytes into a folder of its own (the directory templates name different "
                "folders)\n");
  ToolRun json = run_tool({"diff", "--json", old_exe, new_exe});
  EXPECT_EQ(contains(json.out,
                     "\"added\": [\n    {\"name\": \"New.dll\", \"new_size\": 7, "
                     "\"new_checksum\": 827462018}\n  ]"),
            "")
      << json.out;
  EXPECT_EQ(contains(json.out, "\"first_start_writes\": {\"files\": 2, \"bytes\": 20}"), "");
  // Tables made by someone else: names come out escaped, bare images share one folder.
  write_bytes(dir / "a.img", to_string(handmade_image({{"a.exe", "abc"}})));
  write_bytes(dir / "b.img",
              to_string(handmade_image({{"a.exe", "abc"}, {"evil\x1B[2J\xE2\x80\xAE.dll", "x"}})));
  ToolRun hostile = run_tool({"diff", (dir / "a.img").string(), (dir / "b.img").string()});
  EXPECT_EQ(hostile.status, 0) << hostile.err;
  EXPECT_EQ(hostile.out.find('\x1B'), std::string::npos) << hostile.out;
  EXPECT_EQ(contains(hostile.out, "added   'evil\\x1B[2J"), "");
  EXPECT_EQ(contains(hostile.out, "where the old one is unpacked: writes 1 file, 1 byte\n"), "");
  ToolRun broken = run_tool({"diff", old_exe, (dir / "stub.exe").string()});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(contains(broken.err, "carries no payload"), "");
}

// An upgrade under the default template: the new build takes the old build's folder over, so
// the first start writes only the changed, added and renamed files, keeps the rest, and removes
// what the new table does not hold. Another stub and another application are named.
TEST(CliDiff, AnUpgradeUnderTheDefaultTemplateTakesTheOldFolderOver) {
  TempDir dir;
  std::vector<uint8_t> console_stub = fake_stub(), window_stub = console_stub;
  const size_t subsystem = 0x44 + 20 + 68;  // in the optional header of the fake stub
  ASSERT_TRUE(window_stub[subsystem] == 2 || window_stub[subsystem] == 3);
  console_stub[subsystem] = 3;
  window_stub[subsystem] = 2;
  write_bytes(dir / "console.exe", to_string(console_stub));
  write_bytes(dir / "window.exe", to_string(window_stub));
  write_bytes(dir / "app/app.exe", pe_lookalike());
  write_bytes(dir / "app/data/kept.txt", "kept");
  write_bytes(dir / "app/data/changed.txt", "before");
  write_bytes(dir / "app/old.dll", "going");
  write_bytes(dir / "app/docs/readme.txt", "read me");
  auto build = [&](const std::string& name, const std::string& stub,
                   std::vector<std::string> extra) {
    std::vector<std::string> args = {"build",
                                     "--root",
                                     (dir / "app").string(),
                                     "--main",
                                     "app.exe",
                                     "-o",
                                     (dir / name).string(),
                                     "--stub",
                                     (dir / stub).string(),
                                     "--quiet",
                                     "--level",
                                     "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 0) << run.err;
  };
  // The folder goes by the product given (else the output's name), the take-over by the id.
  const std::vector<std::string> named = {"--product", "App", "--app-id", "example.app"};
  build("v1.exe", "console.exe", named);
  write_bytes(dir / "app/data/changed.txt", "after, longer");
  fs::remove(dir / "app/old.dll");
  write_bytes(dir / "app/New.dll", "arrived");
  fs::rename(dir / "app/docs/readme.txt", dir / "app/docs/guide.txt");
  build("v2.exe", "console.exe", named);
  build("v2-window.exe", "window.exe", named);
  build("other.exe", "console.exe", {"--product", "App", "--company", "Someone Else"});

  const std::string v1 = (dir / "v1.exe").string();
  ToolRun diff = run_tool({"diff", v1, (dir / "v2.exe").string()});
  EXPECT_EQ(diff.status, 0) << diff.err;
  const uint64_t all = pe_lookalike().size() + 4 + 13 + 7 + 7;
  const std::string lines =
      "added   'New.dll': 7 bytes, checksum 31521182\n"
      "removed 'old.dll': 5 bytes, checksum e1dbf968\n"
      "renamed 'docs\\readme.txt' -> 'docs\\guide.txt': 7 bytes, checksum ";
  EXPECT_EQ(diff.out.substr(0, lines.size()), lines) << diff.out;
  const std::string take_over =
      "changed 'data\\changed.txt': 6 -> 13 bytes, checksum d83b5dae -> 89ce3af8\n"
      "1 added, 1 removed, 1 renamed, 1 changed, 2 unchanged\n"
      "application id: 'example.app' (given) -> 'example.app' (given)\n"
      "first start of the new build where the old one was started: takes the old build's folder "
      "over under its own name, writes 3 files, 27 bytes (changed and added), keeps 2 as they "
      "are, removes 2; while the old build runs it writes all its 5 files, " +
      std::to_string(all) + " bytes into a folder of its own\n";
  EXPECT_EQ(contains(diff.out, take_over), "");
  EXPECT_EQ(diff.out.find("different applications"), std::string::npos) << diff.out;
  EXPECT_EQ(diff.out.find("launcher:"), std::string::npos) << diff.out;

  ToolRun json = run_tool({"diff", "--json", v1, (dir / "v2.exe").string()});
  EXPECT_EQ(contains(json.out,
                     "\"first_start\": {\"mode\": \"take_over\", \"keeps\": 2, "
                     "\"removes\": 2}"),
            "");
  EXPECT_EQ(contains(json.out, "\"first_start_writes\": {\"files\": 3, \"bytes\": 27}"), "");
  EXPECT_EQ(contains(json.out, "\"old_name\": \"docs\\\\readme.txt\""), "");

  ToolRun window = run_tool({"diff", v1, (dir / "v2-window.exe").string()});
  EXPECT_EQ(contains(window.out, "launcher: the console stub -> the window (GUI) stub\n"), "")
      << window.out;
  EXPECT_EQ(contains(window.out, "takes the old build's folder over"), "");

  ToolRun other = run_tool({"diff", v1, (dir / "other.exe").string()});
  // Another company gives another application id by default, which is what the launcher goes by.
  EXPECT_EQ(contains(other.out, "different applications: the application ids differ: "), "")
      << other.out;
  EXPECT_EQ(contains(other.out, "first start of the new build: writes all its 5 files, " +
                                    std::to_string(all) + " bytes into a folder of its own"),
            "");
  // What is not an executable is named as such, not taken for a lack of memory.
  ToolRun folder = run_tool({"diff", v1, (dir / "app").string()});
  EXPECT_EQ(folder.status, 1);
  EXPECT_EQ(contains(folder.err, "app': a folder, not an executable or an image"), "");
}

}  // namespace
