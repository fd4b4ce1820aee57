// Which application a packed executable is: the id that tells its builds from any other's, and
// whether the packer gave it or the tool derived it from the main program; and the names the
// launcher shows, which come from what the packer said, never from an interpreter's version
// information that every application built on it shares.
#include <gtest/gtest.h>

#include "executable/resources.h"
#include "executable/version_info.h"
#include "image/descriptor.h"
#include "pack/pack_test_support.h"
#include "pack/tool_run.h"

namespace {

using namespace packtest;

const std::string DERIVED_WARNING =
    "builds of this package will take each other's folders over only when started from the "
    "same path: give --app-id\n";

std::string line_of(const std::string& text, const std::string& key) {
  size_t at = text.find("\n" + key);
  if (at == std::string::npos) return "<absent>";
  at += 1 + key.size();
  return text.substr(at, text.find('\n', at) - at);
}

// An interpreter's program: its version information names the interpreter, not the
// application that runs on it.
std::string interpreter() {
  pack::VersionInfo info;
  info.has_fixed = true;
  info.file_version = 0x0016000B00000000ull;
  info.strings = {{"CompanyName", "Node.js"},
                  {"ProductName", "Node.js"},
                  {"FileDescription", "Node.js JavaScript Runtime"}};
  pack::Resource version = {
      {pack::RESOURCE_VERSION, u""}, {1, u""}, 1033, 0, pack::encode_version_info(info)};
  return to_string(pack::with_resources(fake_stub(), {version}));
}

TEST(CliIdentity, TheIdIsGivenOrDerivedAndListSaysWhich) {
  TempDir dir;
  write_bytes(dir / "app/node.exe", interpreter());
  write_bytes(dir / "stub.exe", to_string(fake_stub()));
  const struct {
    std::vector<std::string> options;
    bool given;
    std::string id;
  } cases[] = {
      {{}, false, "Node.js/Node.js/node.exe"},
      {{"--app-id", "com.example.tool"}, true, "com.example.tool"},
      {{"--company", "Example", "--product", "Tool"}, true, "Example/Tool/node.exe"},
      {{"--company", "Example"}, false, "Example/Node.js/node.exe"},
      {{"--product", "Tool"}, false, "Node.js/Tool/node.exe"},
  };
  for (const auto& c : cases) {
    std::string exe = (dir / "tool.exe").string();
    std::vector<std::string> args = {
        "build", "--root", (dir / "app").string(),      "--main",  "node.exe", "-o",
        exe,     "--stub", (dir / "stub.exe").string(), "--quiet", "--level",  "1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ToolRun build = run_tool(args);
    ASSERT_EQ(build.status, 0) << build.err;
    std::string label = c.options.empty() ? "(defaults)" : c.options[0];
    if (c.given) {
      EXPECT_EQ(build.err, "") << label;
    } else {
      EXPECT_EQ(build.err,
                "onefile-pack: warning: the application id is derived from the main "
                "program ('" +
                    c.id + "'); " + DERIVED_WARNING)
          << label;
    }
    ToolRun list = run_tool({"list", exe});
    EXPECT_EQ(line_of(list.out, "application id: "),
              c.id + " (" +
                  (c.given ? std::string("given on the command line")
                           : "derived from the company, the product and the main program's name; "
                             "another application could share it: give --app-id") +
                  ")")
        << label;
    ToolRun json = run_tool({"list", "--json", exe});
    EXPECT_EQ(contains(json.out, "\"application_id\": \"" + c.id + "\", \"identity\": \"" +
                                     (c.given ? "given" : "derived") + "\""),
              "")
        << label;
  }
  // A folder of its own that names no build is taken over by no other build: no id, no warning.
  std::string fixed = (dir / "fixed.exe").string();
  ToolRun build = run_tool({"build", "--root", (dir / "app").string(), "--main", "node.exe", "-o",
                            fixed, "--stub", (dir / "stub.exe").string(), "--quiet", "--template",
                            "{CACHE_DIR}\\Tool"});
  EXPECT_EQ(build.err, "");
  EXPECT_EQ(line_of(run_tool({"list", fixed}).out, "application id: "),
            "none (the directory template names no build folder)");

  // An executable packed before the tool recorded where the id came from: the same settings
  // block, an older version number.
  std::string old = read_bytes(dir / "tool.exe");
  std::string marker("onefile:payload\0", 16);
  size_t at = old.find(marker);
  ASSERT_NE(at, std::string::npos);
  old[at + 16] = 3;
  write_bytes(dir / "old.exe", old);
  ToolRun listed = run_tool({"list", (dir / "old.exe").string()});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(line_of(listed.out, "application id: "),
            "Node.js/Tool/node.exe (not recorded whether given or derived: packed by an older "
            "tool)");
  EXPECT_EQ(
      contains(run_tool({"list", "--json", (dir / "old.exe").string()}).out, "\"identity\": null"),
      "");
}

TEST(CliIdentity, NamesShownComeFromTheProductGivenOrTheOutputNeverFromTheInterpreter) {
  TempDir dir;
  write_bytes(dir / "app/node.exe", interpreter());
  write_bytes(dir / "stub.exe", to_string(fake_stub()));
  const struct {
    std::vector<std::string> options;
    std::string output, name;
  } cases[] = {
      {{}, "mytool.exe", "mytool"},
      {{"--product", "My Tool"}, "mytool.exe", "My Tool"},
      {{}, "Report Maker.EXE", "Report Maker"},
  };
  for (const auto& c : cases) {
    std::string exe = (dir / c.output).string();
    std::vector<std::string> args = {
        "build",    "--root",    (dir / "app").string(),      "--main",  "node.exe", "-o",
        exe,        "--stub",    (dir / "stub.exe").string(), "--quiet", "--level",  "1",
        "--app-id", "names-test"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ASSERT_EQ(run_tool(args).status, 0) << c.name;
    ToolRun list = run_tool({"list", exe});
    EXPECT_EQ(line_of(list.out, "display name: "), c.name);
    EXPECT_EQ(line_of(list.out, "progress text: "),
              "Preparing " + c.name + " for its first start\u2026");
    EXPECT_EQ(line_of(list.out, "template: ").rfind("{CACHE_DIR}\\onefile\\" + c.name + "-", 0), 0u)
        << line_of(list.out, "template: ");
    EXPECT_EQ(list.out.find("Preparing Node.js"), std::string::npos) << c.name;
    fs::remove(exe);
  }
}

// Two builds whose ids were derived are no proof of one application: diff says so instead of
// presenting the second as an update of the first.
TEST(CliIdentity, DiffShowsTheIdsAndDoesNotTakeADerivedOneForProof) {
  TempDir dir;
  write_bytes(dir / "stub.exe", to_string(fake_stub()));
  // Two developers' tools around one interpreter, packed with the defaults.
  write_bytes(dir / "a/node.exe", interpreter());
  write_bytes(dir / "a/tool.js", "console.log('a')");
  write_bytes(dir / "b/node.exe", interpreter());
  write_bytes(dir / "b/tool.js", "console.log('b')");
  auto build = [&](const std::string& root, const std::string& output,
                   std::vector<std::string> options) {
    fs::create_directories(dir / output);
    std::vector<std::string> args = {"build",
                                     "--root",
                                     (dir / root).string(),
                                     "--main",
                                     "node.exe",
                                     "-o",
                                     (dir / output / "tool.exe").string(),
                                     "--stub",
                                     (dir / "stub.exe").string(),
                                     "--quiet",
                                     "--level",
                                     "1"};
    args.insert(args.end(), options.begin(), options.end());
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return (dir / output / "tool.exe").string();
  };
  std::string a = build("a", "out-a", {}), b = build("b", "out-b", {});
  ToolRun diff = run_tool({"diff", a, b});
  EXPECT_EQ(diff.status, 0) << diff.err;
  EXPECT_EQ(contains(diff.out,
                     "application id: 'Node.js/Node.js/node.exe' (derived) -> "
                     "'Node.js/Node.js/node.exe' (derived)\n"
                     "one application? the id was derived, not given, in both builds: another "
                     "application with the same main program and version information has it "
                     "too, so one id does not prove one application (give --app-id)\n"),
            "")
      << diff.out;
  EXPECT_EQ(contains(diff.out,
                     "first start of the new build where the old one was started, if "
                     "both are builds of one application: takes the old build's folder "
                     "over"),
            "");
  ToolRun json = run_tool({"diff", "--json", a, b});
  EXPECT_EQ(contains(json.out,
                     "\"application_ids\": {\"old\": {\"id\": \"Node.js/Node.js/node.exe\", "
                     "\"identity\": \"derived\"}, \"new\": {\"id\": "
                     "\"Node.js/Node.js/node.exe\", \"identity\": \"derived\"}}"),
            "");
  EXPECT_EQ(contains(json.out, "\"identity_note\": \"the id was derived"), "");

  // Given ids: two applications are told apart, and two builds of one carry no doubt.
  std::string a1 = build("a", "given-a1", {"--app-id", "com.example.a"});
  std::string a2 = build("a", "given-a2", {"--app-id", "com.example.a"});
  std::string b1 = build("b", "given-b1", {"--app-id", "com.example.b"});
  ToolRun same = run_tool({"diff", a1, a2});
  EXPECT_EQ(same.out.find("one application"), std::string::npos) << same.out;
  EXPECT_EQ(contains(same.out,
                     "application id: 'com.example.a' (given) -> 'com.example.a' "
                     "(given)\n"),
            "");
  ToolRun apart = run_tool({"diff", a1, b1});
  EXPECT_EQ(contains(apart.out,
                     "different applications: the application ids differ: "
                     "'com.example.a' and 'com.example.b'\n"),
            "");
  EXPECT_EQ(contains(apart.out, "into a folder of its own"), "");
  ToolRun half = run_tool({"diff", a, a1});
  EXPECT_EQ(half.out.find("one application?"), std::string::npos) << half.out;
}

}  // namespace

namespace {

using namespace packtest;

TEST(CliIdentity, VersionInformationKeepsTheProgramsDescriptionAndCopyrightUnlessGiven) {
  TempDir dir;
  pack::VersionInfo info;
  info.has_fixed = true;
  info.strings = {{"ProductName", "Ledger"},
                  {"FileDescription", "Ledger bookkeeping"},
                  {"LegalCopyright", "(c) Ledger authors"}};
  pack::Resource version = {
      {pack::RESOURCE_VERSION, u""}, {1, u""}, 1033, 0, pack::encode_version_info(info)};
  write_bytes(dir / "app/ledger.exe", to_string(pack::with_resources(fake_stub(), {version})));
  write_bytes(dir / "app/plain.exe", pe_lookalike());
  write_bytes(dir / "stub.exe", to_string(fake_stub()));
  const struct {
    const char* main;
    std::vector<std::string> options;
    std::string description, copyright;
  } cases[] = {
      {"ledger.exe", {}, "Ledger bookkeeping", "(c) Ledger authors"},
      {"ledger.exe", {"--description", "Books", "--copyright", "(c) Us"}, "Books", "(c) Us"},
      {"plain.exe", {}, "plain", "<absent>"},
  };
  for (const auto& c : cases) {
    std::string exe = (dir / "out.exe").string();
    std::vector<std::string> args = {
        "build", "--root", (dir / "app").string(),      "--main",   c.main, "-o",
        exe,     "--stub", (dir / "stub.exe").string(), "--app-id", "t",    "--quiet"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ToolRun build = run_tool(args);
    ASSERT_EQ(build.status, 0) << build.err;
    std::string listed = run_tool({"list", exe}).out;
    EXPECT_EQ(line_of(listed, "  FileDescription: "), c.description) << c.main;
    EXPECT_EQ(line_of(listed, "  LegalCopyright: "), c.copyright) << c.main;
  }
}

// build's own version option is --app-version; --version is the tool's, and its old use as
// build's option still works for one release, with a warning.
TEST(CliIdentity, TheVersionOptionIsAppVersionAndTheOldSpellingWarns) {
  TempDir dir;
  write_bytes(dir / "app/app.exe", pe_lookalike());
  write_bytes(dir / "stub.exe", to_string(fake_stub()));
  std::string exe = (dir / "out.exe").string();
  const std::vector<std::string> base = {"build",
                                         "--root",
                                         (dir / "app").string(),
                                         "--main",
                                         "app.exe",
                                         "-o",
                                         exe,
                                         "--stub",
                                         (dir / "stub.exe").string(),
                                         "--app-id",
                                         "t",
                                         "--quiet",
                                         "--template",
                                         "{CACHE_DIR}\\App\\{VERSION}"};
  const struct {
    std::vector<std::string> options;
    int status;
    std::string version, err;
  } cases[] = {
      {{"--app-version", "2.5"}, 0, "2.5", ""},
      {{"--version", "2.6"},
       0,
       "2.6",
       "onefile-pack: warning: --version V is now --app-version V (--version alone is the tool's "
       "own); the old spelling goes in the next release\n"},
      {{"--app-version", "2.5", "--version", "2.6"}, 2, "", "exclude each other"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.options.begin(), c.options.end());
    fs::remove(exe);
    ToolRun build = run_tool(args);
    EXPECT_EQ(build.status, c.status) << c.options[0] << ": " << build.err;
    if (c.status != 0) {
      EXPECT_EQ(contains(build.err, c.err), "");
      EXPECT_FALSE(fs::exists(exe));
      continue;
    }
    EXPECT_EQ(build.err, c.err);
    EXPECT_EQ(line_of(run_tool({"list", exe}).out, "version: "), c.version);
  }
  for (const std::vector<std::string>& ask : {std::vector<std::string>{"build", "--version"},
                                              {"build", "--version", "--quiet"},
                                              {"build", "--version", "-o", exe}}) {
    ToolRun version = run_tool(ask);
    EXPECT_EQ(version.status, 0) << ask.size();
    EXPECT_EQ(version.out.rfind("onefile-pack ", 0), 0u) << version.out;
    EXPECT_EQ(version.out, run_tool({"--version"}).out);
  }
}

TEST(CliIdentity, ATextTooLongForItsFieldNamesTheOptionThatGaveIt) {
  TempDir dir;
  write_bytes(dir / "app/app.exe", pe_lookalike());
  write_bytes(dir / "stub.exe", to_string(fake_stub()));
  const struct {
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      // The product is the display name too, inside the default progress text.
      {{"--product", std::string(240, 'p')}, "--product 'ppp"},
      {{"--product", std::string(240, 'p')},
       "UTF-16 units long; the stub holds at most 224 (it "
       "is also the display name, inside the progress "
       "text)"},
      {{"--product", std::string(256, 'p'), "--progress-text", "Wait"}, "--product 'ppp"},
      {{"--app-id", std::string(256, 'i')}, "--app-id 'iii"},
      {{"--progress-text", std::string(256, 't')}, "--progress-text 'ttt"},
      {{"--app-version", "1.\xFF"}, "--app-version is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"build",
                                     "--root",
                                     (dir / "app").string(),
                                     "--main",
                                     "app.exe",
                                     "-o",
                                     (dir / "out.exe").string(),
                                     "--stub",
                                     (dir / "stub.exe").string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ToolRun build = run_tool(args);
    EXPECT_EQ(build.status, 1) << c.message;
    EXPECT_EQ(contains(build.err, c.message), "");
    EXPECT_EQ(build.err.find("description"), std::string::npos) << build.err;
    EXPECT_FALSE(fs::exists(dir / "out.exe"));
  }
}

TEST(CliIdentity, EveryBadNameOfTheFolderInOneRun) {
  TempDir dir;
  write_bytes(dir / "app/app.exe", pe_lookalike());
  for (const char* name : {"a?.txt", "CON.log", "x.txt ", "sub/b|c.dat"}) {
    write_bytes(dir / "app" / name, "x");
  }
  write_bytes(dir / "app/Lib.dll", "1");
  write_bytes(dir / "app/LIB.DLL", "2");
  ToolRun run = run_tool({"image", "--root", (dir / "app").string(), "--main", "app.exe", "-o",
                          (dir / "out.img").string()});
  EXPECT_EQ(run.status, 1);
  for (const char* fragment :
       {"a?.txt' contains '?'", "reserved device name 'CON'", "ending in a dot or a space",
        "'|', which Windows forbids", "are the same file on Windows"}) {
    EXPECT_EQ(contains(run.err, fragment), "");
  }
  size_t lines = 0;
  for (size_t at = run.err.find("onefile-pack: error: "); at != std::string::npos;
       at = run.err.find("onefile-pack: error: ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 5u) << run.err;
  // In the order of the paths, whatever order the folder lists them in.
  size_t previous = 0;
  for (const char* fragment :
       {"are the same file on Windows", "reserved device name 'CON'", "a?.txt' contains '?'",
        "'|', which Windows forbids", "ending in a dot or a space"}) {
    size_t at = run.err.find(fragment);
    EXPECT_LT(previous, at) << fragment << "\n" << run.err;
    previous = at;
  }
  EXPECT_FALSE(fs::exists(dir / "out.img"));
}

TEST(CliIdentity, HelpOfACommandIsThatCommandsHelp) {
  for (const char* command :
       {"build", "image", "embed", "list", "verify", "extract", "check", "diff", "notices"}) {
    ToolRun help = run_tool({"help", command});
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_EQ(help.out.rfind(std::string("Usage: onefile-pack ") + command + " ", 0), 0u)
        << help.out;
    EXPECT_EQ(help.out, run_tool({command, "--help"}).out) << command;
  }
  ToolRun unknown = run_tool({"help", "pack"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(contains(unknown.err, "unknown command 'pack'"), "");
}

}  // namespace
