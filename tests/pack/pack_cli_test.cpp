// The onefile-pack program as users run it: exit status 0 / 1 / 2, messages that name the
// file and the reason, nothing left behind on failure, and the same bytes for the same input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "executable/resources.h"
#include "image/seek_table.h"
#include "pack/pack_test_support.h"
#include "pack/tool_run.h"
#include "pack_core.h"
#include "readback/xxh64.h"
#include "version.h"

namespace {

using namespace packtest;

// Each ask is run on its own and must exit 0, print its usage text to standard output and keep
// standard error empty. The last ask puts an unknown option before --help, so help has to be
// looked for before the options are judged.
TEST(Cli, HelpOnTheToolAndOnEveryCommand) {
  const std::vector<std::vector<std::string>> asks = {{"--help"},
                                                      {"-h"},
                                                      {"help"},
                                                      {"build", "--help"},
                                                      {"image", "-h"},
                                                      {"embed", "--help"},
                                                      {"list", "--help"},
                                                      {"verify", "--help"},
                                                      {"extract", "--help"},
                                                      {"check", "--help"},
                                                      {"diff", "-h"},
                                                      // Help wins over anything else on the line.
                                                      {"build", "--bogus", "--help"}};
  // Each row holds at least one argument, so ask[0] can serve as the label in the failure
  // messages.
  for (const std::vector<std::string>& ask : asks) {
    ToolRun run = run_tool(ask);
    EXPECT_EQ(run.status, 0) << ask[0];
    // Searching backwards from position 0 can match only at position 0, so this tests that the
    // output starts with the usage line. A match further down would not count.
    EXPECT_EQ(run.out.rfind("Usage: onefile-pack", 0), 0u) << ask[0] << ": " << run.out;
    EXPECT_EQ(run.err, "") << ask[0];
  }
  // The help of build is fetched once more for its wording. contains gives its verdict as a
  // string, and the empty string is the passing one throughout these tests. In the last check a
  // missing "Examples:" would make find return npos, which is less than nothing, so it fails as
  // well.
  ToolRun build = run_tool({"build", "--help"});
  EXPECT_EQ(contains(build.out, "115 MiB"), "");
  EXPECT_EQ(contains(build.out, "--console"), "");
  EXPECT_EQ(contains(build.out, "{CACHE_DIR}\\onefile\\NAME-DIGEST"), "");
  EXPECT_EQ(contains(build.out, "--execution-level L"), "");
  // The three commonest commands, each with what it does.
  EXPECT_EQ(contains(build.out,
                     "\nExamples:\n  onefile-pack build --root dist --main app.exe -o "
                     "MyApp.exe --app-id com.example.myapp\n"),
            "");
  EXPECT_EQ(contains(build.out, "--exclude '*.pdb' --strict\n"), "");
  EXPECT_EQ(contains(build.out, "  onefile-pack diff MyApp-1.0.exe MyApp.exe\n"), "");
  // Right under the usage line, where a newcomer looks first.
  EXPECT_LT(build.out.find("Examples:"), build.out.find("  --root DIR"));
}

// A mistake in the arguments themselves exits 2, while bad input behind well-formed arguments
// exits 1 in the tests below. Scripts can tell the two apart, so moving a check from one stage to
// the other changes behaviour these tests pin down.
TEST(Cli, UsageErrorsExitTwoAndWriteNothing) {
  TempDir dir;
  // The folder and its main program are good, so the arguments are the only thing wrong in the
  // build and image rows.
  write_bytes(dir / "app/a.exe", pe_lookalike());
  std::string root = (dir / "app").string(), out = (dir / "out/x.exe").string();
  // The output folder exists from the start, so a tool that began writing too early would succeed
  // in leaving something in it. With the folder missing, the final check could pass for the wrong
  // reason.
  fs::create_directories(dir / "out");
  // Each row pairs an argument list with a fragment of the message it must cause. The fragments
  // keep to the part that names the option or the rule, so the rest of the wording may change. The
  // --frames rows give sizes that are refused, such as 63K, where 64K is accepted further down.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "no command given"},
      {{"pack"}, "unknown command 'pack'"},
      {{"build", "--root", root, "-o", out}, "--main is required"},
      {{"build", "--root", root, "--main", "a.exe"}, "--output is required"},
      {{"build", "--main", "a.exe", "-o", out}, "--root is required"},
      {{"build", "--root", root, "--main", "a.exe", "-o", out, "--frobnicate"},
       "unknown option '--frobnicate'"},
      {{"build", "--root", root, "--main", "a.exe", "-o", out, "-x"}, "unknown option '-x'"},
      {{"build", "--root", root, "--main", "a.exe", "-o", out, "extra"}, "unexpected argument"},
      {{"build", "--root", root, "--main", "a.exe", "-o", out, "--level", "abc"},
       "--level must be a whole number from 1 to 22"},
      {{"build", "--root", root, "--main", "a.exe", "-o", out, "--level=23"}, "--level must be"},
      {{"build", "--root", root, "--main", "a.exe", "-o", out, "--level", "0"}, "--level must be"},
      {{"build", "--root", root, "--main", "a.exe", "-o", out, "--threads", "0"},
       "--threads must be"},
      {{"build", "--root", root, "--main", "a.exe", "-o", out, "--long=yes"}, "takes no value"},
      {{"build", "--root", root, "--main", "a.exe", "-o", out, "--frames", "63K"},
       "--frames must be"},
      {{"build", "--root", root, "--main", "a.exe", "-o", out, "--frames", "33M"},
       "--frames must be"},
      {{"build", "--root", root, "--main", "a.exe", "-o", out, "--frames", "8"},
       "--frames must be"},
      {{"image", "--root", root, "--main", "a.exe", "-o", out, "--frames", "one"},
       "--frames must be"},
      {{"build", "--root", root, "--main", "a.exe", "-o", out, "--root", root}, "given twice"},
      {{"build", "--root", root, "--main", "a.exe", "-o", out, "--output", out}, "given twice"},
      {{"build", "--root", root, "--main", "a.exe", "-o", out, "--stub", "s", "--console"},
       "exclude each other"},
      {{"build", "--root", root, "--main", "a.exe", "-o"}, "-o needs a value"},
      {{"image", "--root", root, "--main", "a.exe", "-o", out, "--template", "x"},
       "unknown option '--template'"},
      {{"embed", "-o", out}, "--image is required"},
      {{"list"}, "expected FILE"},
      {{"list", "a", "b"}, "expected FILE"},
      // Found before the file is read: it does not exist.
      {{"list", (dir / "missing.img").string(), "--strict"}, "go with --check"},
      {{"list", (dir / "missing.img").string(), "--check", "--assume-present", "a/b.dll"},
       "--assume-present 'a/b.dll' is not a file name"},
      {{"list", (dir / "missing.img").string(), "--check", "--dll-dir", "../x"},
       "--dll-dir '../x' leaves the package"},
      {{"verify", "--json", "x"}, "unknown option '--json'"},
      {{"extract", "x"}, "expected FILE and DIR"},
  };
  // The output folder is shared by all the rows and is looked at once, after the loop. A file left
  // by one row would therefore show up there without telling which row wrote it.
  for (const auto& [args, fragment] : cases) {
    ToolRun run = run_tool(args);
    // The first row has no arguments at all, and args[0] on an empty vector would be undefined
    // behaviour, so it gets a label of its own.
    std::string line = args.empty() ? "(none)" : args[0];
    EXPECT_EQ(run.status, 2) << line << " " << fragment << "\n" << run.err;
    EXPECT_EQ(contains(run.err, "onefile-pack: error: "), "") << line;
    EXPECT_EQ(contains(run.err, fragment), "") << line;
    // The error goes to standard error alone. Anything on standard output would end up in the data
    // of a caller who pipes it.
    EXPECT_EQ(run.out, "") << line;
  }
  // An empty listing also rules out leftovers under a temporary name, which a check for x.exe
  // alone would overlook.
  EXPECT_TRUE(list_tree(dir / "out").empty());
}

// ---- every check before writing: each failure names its reason and leaves nothing ----

struct BadInput {
  // A label for the failure messages only; it takes no part in the run.
  const char* what;
  // May be left empty as {}, and the loop tests it before calling. It runs after app.exe and
  // lib.dll are written, so it can link to them or clash with their names.
  std::function<void(const fs::path& app)> setup;  // the folder starts with app.exe and lib.dll
  // These go last on the command line. A row that brings its own --root or --stub here keeps the
  // loop from adding the usual one.
  std::vector<std::string> extra;                  // more arguments; "build" uses the stub
  std::string problem;
  // The rows are filled in by position, so one that sets build must also write out main, even when
  // it is the default "app.exe".
  std::string main = "app.exe";
  // False runs image, which is given no stub. True runs build, as the rows about templates,
  // version texts and stubs need.
  bool build = false;
};

TEST(Cli, BadInputsExitOneNameTheReasonAndWriteNothing) {
  // Makes a setup step that adds one file. The returned lambda captures name by value because it
  // runs much later, in the loop, when the parameter of this call is long gone.
  auto file = [](const std::string& name) {
    return [name](const fs::path& app) { write_bytes(app / name, "x"); };
  };
  // The file names are legal on the system that runs the test but not on Windows, so the folder
  // can hold them and the tool has to object. LIB.DLL beside lib.dll needs a file system that
  // tells letter case apart. The long values sit just over their limits: "{TEMP}\" has 7
  // characters, and with 2041 more makes 2048 against the 2047 allowed, while the key has 1024
  // against 1023 and the company 256 against 255.
  const BadInput cases[] = {
      {"reserved name", file("sub/CON.txt"), {}, "reserved device name 'CON'"},
      {"reserved name with extension", file("lpt3.log"), {}, "reserved device name 'lpt3'"},
      {"letter case clash", file("LIB.DLL"), {}, "are the same file on Windows"},
      {"file and folder clash", file("App.exe/inner.txt"), {}, "is a file and also a folder"},
      {"trailing dot", file("data./x.bin"), {}, "ending in a dot or a space"},
      {"trailing space", file("x.bin "), {}, "ending in a dot or a space"},
      {"colon", file("notes.txt:hidden"), {}, "alternate data stream"},
      {"drive letter", file("x:y"), {}, "names a drive"},
      {"forbidden character", file("what?.txt"), {}, "'?', which Windows forbids"},
      {"backslash inside a name", file("a\\b"), {}, "'\\', which Windows forbids"},
      {"control character", file("bell\a"), {}, "control character 0x07"},
      {"not UTF-8", file("\xFF\xFE.dll"), {}, "not valid UTF-8"},
      {"symbolic link",
       [](const fs::path& app) { fs::create_symlink(app / "lib.dll", app / "link.dll"); },
       {},
       "link.dll': a symbolic link"},
      {"fifo",
       [](const fs::path& app) { mkfifo((app / "pipe").c_str(), 0600); },
       {},
       "pipe': not a regular file"},
      {"main missing", {}, {}, "the main program does not exist", "nothere.exe"},
      {"main is a folder",
       [](const fs::path& app) { fs::create_directories(app / "bin"); },
       {},
       "the main program is not a regular file",
       "bin"},
      {"main leaves the folder",
       {},
       {},
       "the main program '../app.exe' has a '..' component",
       "../app.exe"},
      {"main absolute", {}, {}, "is absolute", "/app.exe"},
      {"main a link",
       [](const fs::path& app) { fs::create_symlink(app / "app.exe", app / "run.exe"); },
       {},
       "the main program is a symbolic link",
       "run.exe"},
      {"root missing",
       {},
       {"--root", "/nonexistent/folder"},
       "'/nonexistent/folder': no such folder"},
      {"unknown key",
       {},
       {"--template", "{CACHE_DIR}\\{VENDOR}"},
       "unknown key '{VENDOR}'",
       "app.exe",
       true},
      {"empty key", {}, {"--template", "{TEMP}\\{}"}, "empty key", "app.exe", true},
      {"relative template",
       {},
       {"--template", "MyApp"},
       "is relative: it would unpack below whatever folder the user starts the program from; "
       "start with {CACHE_DIR}, {HOME} or {TEMP}",
       "app.exe",
       true},
      {"variable of Windows",
       {},
       {"--template", "%LOCALAPPDATA%\\MyApp"},
       "as %VAR%, which the launcher does not expand: start with {CACHE_DIR}",
       "app.exe",
       true},
      {"stray close", {}, {"--template", "{TEMP}}"}, "stray '}'", "app.exe", true},
      {"stray open", {}, {"--template", "{{TEMP}"}, "stray '{'", "app.exe", true},
      {"key left open", {}, {"--template", "{TEMP}\\{PRODUCT"}, "left open", "app.exe", true},
      {"key too long",
       {},
       {"--template", "{" + std::string(1024, 'K') + "}"},
       "longer than 1023",
       "app.exe",
       true},
      {"template too long",
       {},
       {"--template", "{TEMP}\\" + std::string(2041, 'x')},
       "at most 2047",
       "app.exe",
       true},
      {"company too long",
       {},
       {"--company", std::string(256, 'c')},
       "at most 255",
       "app.exe",
       true},
      {"version not UTF-8", {}, {"--version", "1.\xFF"}, "not valid UTF-8", "app.exe", true},
      {"stub missing",
       {},
       {"--stub", "/nonexistent/stub.exe"},
       "/nonexistent/stub.exe",
       "app.exe",
       true},
  };
  // Each row gets a temporary folder of its own, so a link, a pipe or an odd name from one setup
  // can't cause the failure of the next.
  for (const BadInput& c : cases) {
    TempDir dir;
    fs::path app = dir / "app";
    write_bytes(app / "app.exe", pe_lookalike());
    write_bytes(app / "lib.dll", "lib");
    // A usable stub is there for each row, so a build row fails for its own reason and not for
    // want of a stub.
    write_bytes(dir / "stub.exe", to_string(fake_stub()));
    fs::create_directories(dir / "out");
    // Calling an empty std::function throws std::bad_function_call, and many rows have no setup.
    if (c.setup) c.setup(app);
    std::vector<std::string> args = {c.build ? "build" : "image", "--main", c.main, "-o",
                                     (dir / "out/result").string()};
    // Giving --root twice is a usage error with status 2, as the test above shows. The usual root
    // is therefore added only when the row has none, or the status 1 expected here could not come
    // out.
    bool own_root = std::find(c.extra.begin(), c.extra.end(), "--root") != c.extra.end();
    if (!own_root) args.insert(args.end(), {"--root", app.string()});
    // The same care for --stub: the row about a missing stub has to be the only one to name it.
    // The usual stub is added for build alone.
    bool own_stub = std::find(c.extra.begin(), c.extra.end(), "--stub") != c.extra.end();
    if (c.build && !own_stub) args.insert(args.end(), {"--stub", (dir / "stub.exe").string()});
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 1) << c.what << "\n" << run.err;
    // The error must be the very first thing on standard error, so a warning printed ahead of it
    // would fail the row too.
    EXPECT_EQ(run.err.rfind("onefile-pack: error: ", 0), 0u) << c.what << ": " << run.err;
    EXPECT_EQ(contains(run.err, c.problem), "") << c.what;
    // Each row looks at its own output folder, so a leftover is reported under the label of the
    // row that caused it.
    EXPECT_TRUE(list_tree(dir / "out").empty()) << c.what;
  }
}

// The stub given here is an ordinary program image and not a launcher. The same bytes are good
// enough as the main program, so the complaint can only be about their use as a stub.
TEST(Cli, AStubThatIsNotOursFailsAfterCompressingAndLeavesNothing) {
  TempDir dir;
  write_bytes(dir / "app/app.exe", pe_lookalike());
  write_bytes(dir / "stub.exe", pe_lookalike());
  fs::create_directories(dir / "out");
  ToolRun run = run_tool({"build", "--root", (dir / "app").string(), "--main", "app.exe", "-o",
                          (dir / "out/x.exe").string(), "--stub", (dir / "stub.exe").string()});
  EXPECT_EQ(run.status, 1);
  // The closing quote in the fragment ties it to the end of a quoted path, so the message has to
  // name the stub file and not just mention the word.
  EXPECT_EQ(contains(run.err, "stub.exe'"), "");
  EXPECT_TRUE(list_tree(dir / "out").empty());
}

// A package whose main program Windows would never start is not written at all.
TEST(Cli, TheMainProgramMustBeAWindowsProgram) {
  // Returns a copy of the program image with one byte replaced. Each row starts from the good
  // image again, so it differs from a working program in just the field it is about.
  auto edited = [](size_t at, uint8_t value) {
    std::string bytes = pe_lookalike();
    bytes[at] = static_cast<char>(value);
    return bytes;
  };
  // Offsets of the PE headers in this image. The COFF header follows the 4-byte signature at 0x40,
  // so it starts at 0x44, and it is 20 bytes long, which puts the optional header at 0x58. The
  // subsystem is 68 bytes into that, at 0x9C.
  const size_t coff = 0x44, optional = coff + 20;
  // The fields are little-endian, so one byte often does. Setting byte 19 of the COFF header to
  // 0x20 gives the characteristics the value 0x2000 in their high byte, the DLL flag. The ARM row
  // needs both bytes of the machine field, 0xC4 and 0x01, for 0x01C4. The image cut at 0x60 keeps
  // just 8 bytes of the optional header that starts at 0x58.
  const struct {
    const char* what;
    std::string bytes;
    std::string problem;  // "" when it is packed
  } cases[] = {
      {"a window program", pe_lookalike(), ""},
      {"a console program", edited(optional + 68, 3), ""},
      {"a batch file", "@echo off\r\n", "is not a Windows program (no MZ and PE headers)"},
      {"a text file", "Read me first.\n", "is not a Windows program"},
      {"a DLL", edited(coff + 19, 0x20), "is a DLL, not a program"},
      {"a driver", edited(optional + 68, 1),
       "is not a program of the window or the console subsystem (subsystem 1, a driver)"},
      {"a boot program", edited(optional + 68, 10),
       "is not a program of the window or the console subsystem (subsystem 10)"},
      {"a program for ARM (32-bit)", edited(coff, 0xC4).replace(coff + 1, 1, "\x01"),
       "is built for ARM (32-bit)"},
      {"a program cut short", pe_lookalike().substr(0, 0x60),
       "cannot be read as a Windows program: the optional header is cut short"},
  };
  // Each program goes through all three commands, which must agree on whether it can be a main
  // program and, when it can't, give the same reason.
  for (const auto& c : cases) {
    // check writes nothing, and says so by saying nothing of it.
    for (const std::string command : {"image", "build", "check"}) {
      // A new folder for each run, so that the existence of "out" tells about this command and not
      // about the one before it.
      TempDir dir;
      write_bytes(dir / "app/main.exe", c.bytes);
      write_bytes(dir / "stub.exe", to_string(fake_stub()));
      std::vector<std::string> args = {command, "--root", (dir / "app").string(), "--main",
                                       "main.exe"};
      // check produces no file and so is given no output. For the other two, "out" is the output
      // file itself and not a folder.
      if (command != "check") args.insert(args.end(), {"-o", (dir / "out").string(), "--quiet"});
      if (command == "build") {
        args.insert(args.end(), {"--stub", (dir / "stub.exe").string(), "--app-id", "t"});
      }
      ToolRun run = run_tool(args);
      // An empty problem means that the program is accepted. Then the output must exist after
      // image and build and must not exist after check.
      if (c.problem.empty()) {
        EXPECT_EQ(run.status, 0) << c.what << " " << command << "\n" << run.err;
        EXPECT_EQ(fs::exists(dir / "out"), command != "check") << c.what;
        continue;
      }
      EXPECT_EQ(run.status, 1) << c.what << " " << command;
      EXPECT_EQ(contains(run.err, "main.exe': the main program " + c.problem), "") << c.what;
      // One reason, not a warning about the same program before it.
      EXPECT_EQ(run.err.find("warning"), std::string::npos) << c.what << ": " << run.err;
      // Both sides are booleans: the phrase "nothing written" has to appear for image and build,
      // and has to be missing for check, where it would suggest that something might have been
      // written.
      EXPECT_EQ(run.err.find("nothing written") != std::string::npos, command != "check")
          << c.what << " " << command << ": " << run.err;
      EXPECT_FALSE(fs::exists(dir / "out")) << c.what << " " << command;
    }
  }
}

// ---- reproducibility ----

// Text-like content, enough for more than one compression job at a fast level (which the
// single-threaded mode of the library would lay out differently).
std::string words(size_t length, uint32_t seed) {
  // The words are repetitive enough to compress well, while the short runs of noise added below
  // keep the text from being wholly regular.
  static const char* const vocabulary[] = {"load ",    "module ", "export ", "table ", "0x1F00 ",
                                           "section ", "import ", "\n",      "data ",  "reloc "};
  std::string text;
  // The whole text follows from the seed, so the same call gives the same bytes in each run, which
  // a test that compares outputs relies on.
  uint32_t state = seed;
  while (text.size() < length) {
    // A linear congruential generator whose 32-bit unsigned arithmetic wraps by definition, so no
    // modulo is needed.
    state = state * 1664525 + 1013904223;
    // The shift binds tighter than &, so the index is bits 28 to 30 of the state, a number from 0
    // to 7. High bits are used because the low bits of such a generator repeat after short
    // periods.
    text += vocabulary[state >> 28 & 7];
    // The low 8 bits of this generator run through all 256 values before they repeat, so this
    // holds once in 256 steps and puts 64 bytes of noise between long stretches of words.
    if ((state & 0xFF) == 0) text += noise(64, state);
  }
  // The last word or noise run can overshoot, so the text is cut to the length asked for, in the
  // middle of a word if need be.
  text.resize(length);
  return text;
}

// Packing must depend on nothing but the contents, the relative names and the options. The test
// varies the thread count, the place of the folder and a file time, and compares whole files byte
// for byte. Anything that lets a clock, a path or the order in which threads finish into the
// output breaks it.
TEST(Cli, SameFolderAndOptionsGiveTheSameBytesWhateverTheThreadsOrThePlace) {
  TempDir dir;
  fs::path first = dir / "first", second = dir / "elsewhere/second";
  write_bytes(first / "app.exe", pe_lookalike() + words(200000, 1));
  // 10 MiB, large enough that several threads have separate parts to work on. With little data a
  // run with three threads could do the same work as a run with one, and the comparison would
  // prove nothing.
  write_bytes(first / "big.dat", words(10u << 20, 2));
  write_bytes(first / "sub/z.dll", noise(300000, 3));
  // An empty file has a place in the table but adds no bytes to the stream, and sorts before
  // z.dll, which was written first.
  write_bytes(first / "sub/a.dll", "");
  fs::create_directories(second.parent_path());
  fs::copy(first, second, fs::copy_options::recursive);
  // The copy gets a time 50 hours in the past, so a modification time that found its way into the
  // image would make the copied folder's image differ.
  fs::last_write_time(second / "big.dat",
                      fs::file_time_type::clock::now() - std::chrono::hours(50));
  write_bytes(dir / "stub.exe", to_string(fake_stub()));

  // Packs one folder into an image and returns its bytes. The level is fixed at 3 for all of them,
  // since another level may well give other bytes; only what the caller passes in options varies.
  auto image = [&](const fs::path& root, const std::string& name,
                   std::vector<std::string> options) {
    std::vector<std::string> args = {"image",   "--root", root.string(),         "--main",
                                     "app.exe", "-o",     (dir / name).string(), "--quiet",
                                     "--level", "3"};
    args.insert(args.end(), options.begin(), options.end());
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return read_bytes(dir / name);
  };
  // One thread gives the reference. The runs after it use three threads, the tool's own choice,
  // and two threads on the copied folder.
  std::string reference = image(first, "one.img", {"--threads", "1"});
  EXPECT_EQ(image(first, "three.img", {"--threads", "3"}), reference);
  EXPECT_EQ(image(first, "all.img", {}), reference);
  EXPECT_EQ(image(second, "moved.img", {"--threads", "2"}), reference);

  // The output's name is part of its version information; the folder it goes to is not.
  auto build = [&](const std::string& folder, const std::string& threads) {
    // The builds go to different folders but share the file name app-packed.exe. A different name
    // would be a legitimate reason for different bytes.
    fs::create_directories(dir / folder);
    std::string name = folder + "/app-packed.exe";
    ToolRun run = run_tool({"build", "--root", first.string(), "--main", "app.exe", "-o",
                            (dir / name).string(), "--stub", (dir / "stub.exe").string(), "--quiet",
                            "--threads", threads, "--product", "Demo", "--level", "3"});
    EXPECT_EQ(run.status, 0) << run.err;
    return read_bytes(dir / name);
  };
  // The folder and the thread count change together from the first build to the second, and
  // neither may leave a trace in the result.
  std::string built = build("a", "1");
  EXPECT_EQ(build("b", "4"), built);

  // Packing from the folder, through an image file read back in pieces, gives what attaching
  // the same image from memory gives, down to the folder named after the image's digest.
  fs::create_directories(dir / "c");
  // No --level or --threads here: the contents of one.img are compressed already. It was made from
  // the same folder at level 3, and the product, the stub and the output name match those of the
  // builds, so the bytes must match as well.
  ToolRun embed = run_tool({"embed", "--image", (dir / "one.img").string(), "-o",
                            (dir / "c/app-packed.exe").string(), "--stub",
                            (dir / "stub.exe").string(), "--quiet", "--product", "Demo"});
  EXPECT_EQ(embed.status, 0) << embed.err;
  EXPECT_EQ(read_bytes(dir / "c/app-packed.exe"), built);
}

// The tool's memory does not grow with the application: under a data limit of 96 MiB it packs
// a folder of 256 MiB (a sparse file, so no disk is spent), which a tool holding the contents
// could not even read, and the result holds every byte.
TEST(Cli, PacksAFolderLargerThanTheMemoryItMayUse) {
  TempDir dir;
  write_bytes(dir / "app/app.exe", pe_lookalike());
  write_bytes(dir / "app/big.dat", "");
  // Growing the empty file to 256u << 20 = 268435456 bytes fills it with zeros that read as data
  // but need not be stored.
  fs::resize_file(dir / "app/big.dat", 256u << 20);
  write_bytes(dir / "stub.exe", to_string(fake_stub()));
  // The command that goes in front of the tool's own. 96 MiB is 96 * 1048576 = 100663296 bytes,
  // and "--" ends prlimit's options so that it doesn't take the tool's for its own. The runs below
  // use level 1 and one thread, as the compressor's own memory grows with both.
  const std::vector<std::string> limited = {"/usr/bin/prlimit", "--data=100663296", "--"};
  std::string exe = (dir / "out.exe").string(), img = (dir / "out.img").string();
  ToolRun build =
      run_tool({"build", "--root", (dir / "app").string(), "--main", "app.exe", "-o", exe, "--stub",
                (dir / "stub.exe").string(), "--level", "1", "--threads", "1", "--quiet"},
               limited);
  EXPECT_EQ(build.status, 0) << build.err;
  // image is held to the same limit separately, since it writes a different kind of file and could
  // keep the contents in memory even if build did not.
  ToolRun image = run_tool({"image", "--root", (dir / "app").string(), "--main", "app.exe", "-o",
                            img, "--level", "1", "--threads", "1", "--quiet"},
                           limited);
  EXPECT_EQ(image.status, 0) << image.err;
  // The full listing also shows that no temporary file is left behind, which matters most for a
  // tool that has to go through the disk instead of memory.
  EXPECT_EQ(list_tree(dir.path()), (std::vector<std::string>{"app", "app/app.exe", "app/big.dat",
                                                             "out.exe", "out.img", "stub.exe"}));
  // Reading back runs without the limit, as this test is about packing. verify covers the
  // contents, and list must show the full size of big.dat, 268435456, with spaces around it so
  // that it is a column and not part of a longer number.
  for (const std::string& file : {exe, img}) {
    ToolRun verify = run_tool({"verify", file, "--quiet"});
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_EQ(contains(run_tool({"list", file}).out, " 268435456 "), "") << file;
  }
}

// ---- list, verify and extract ----

TEST(Cli, ListVerifyAndExtractAnImageAndAPackedExecutable) {
  TempDir dir;
  // The program image is 200 bytes, so the file has 1200, the size looked for in the listing
  // below.
  write_bytes(dir / "app/app.exe", pe_lookalike() + noise(1000, 1));
  write_bytes(dir / "app/lib/b.dll", noise(300000, 2));
  // The name is the UTF-8 form of a letter outside ASCII, so it has to survive packing, listing
  // and extraction unchanged.
  write_bytes(dir / "app/\xC3\xA4.txt", "umlaut");
  write_bytes(dir / "stub.exe", to_string(fake_stub()));
  // The two carriers of the same image: alone in a file, and attached to the stub. Each check in
  // the loop has to hold for both.
  std::string img = (dir / "app.img").string(), exe = (dir / "app.exe").string();
  // Frames of 64 KiB: b.dll spans four and ends in a fifth.
  ASSERT_EQ(run_tool({"image", "--root", (dir / "app").string(), "--main", "app.exe", "-o", img,
                      "--quiet", "--frames", "64K"})
                .status,
            0);
  ASSERT_EQ(run_tool({"embed", "--image", img, "-o", exe, "--stub", (dir / "stub.exe").string(),
                      "--company", "ACME"})
                .status,
            0);

  // The same commands run on the bare image and on the executable, so reading must find the image
  // by itself in both.
  for (const std::string& file : {img, exe}) {
    ToolRun list = run_tool({"list", file});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(contains(list.out, "table_size: "), "");
    EXPECT_EQ(contains(list.out, "stream_size: "), "");
    // Parts of a table line are compared with their padding, so a change of the column widths
    // shows up here.
    EXPECT_EQ(contains(list.out, "    0   1200 "), "");
    EXPECT_EQ(contains(list.out, " app.exe\n"), "");
    EXPECT_EQ(contains(list.out, " lib\\b.dll\n"), "");
    // The 6 bytes of the last file start after 1200 + 300000 = 301200 bytes of content, and 301200
    // / 65536 rounds down to 4, the number in front of its size.
    EXPECT_EQ(contains(list.out, "    4      6 "), "");
    EXPECT_EQ(contains(list.out, " \xC3\xA4.txt\n"), "");
    EXPECT_EQ(contains(list.out, "frames: 6, indexed, up to 65536 bytes each"), "");
    ToolRun json = run_tool({"list", "--json", file});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(
        contains(json.out, "\"frames\": 6,\n  \"frame_size\": 65536,\n  \"frame_index\": true"),
        "");
    // The name has one backslash, JSON writes it as two, and the C++ literal doubles each of those
    // again.
    EXPECT_EQ(contains(json.out, "\"name\": \"lib\\\\b.dll\""), "");

    ToolRun verify = run_tool({"verify", file});
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_EQ(contains(verify.out, "3 entries"), "");

    // Each carrier gets a destination of its own, out-app.img and out-app.exe. With a shared one
    // the second round would meet a folder that is not empty, which extract refuses.
    fs::path out = dir / ("out-" + fs::path(file).filename().string());
    ToolRun extract = run_tool({"extract", file, out.string(), "--quiet"});
    EXPECT_EQ(extract.status, 0) << extract.err;
    // noise gives the same bytes for the same size and seed, so the expected contents can be made
    // again instead of being kept.
    EXPECT_EQ(read_bytes(out / "lib/b.dll"), noise(300000, 2));
    EXPECT_EQ(read_bytes(out / "\xC3\xA4.txt"), "umlaut");
    // The folder now holds the files of the first run, and extract must refuse rather than mix new
    // files with old ones.
    ToolRun again = run_tool({"extract", file, out.string()});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(contains(again.err, "not an empty folder"), "");
  }
  // Only the executable is looked at here, since the company and the directory template are
  // settings attached with the stub and not part of the image.
  ToolRun settings = run_tool({"list", exe});
  EXPECT_EQ(contains(settings.out, "company: ACME\n"), "");
  EXPECT_EQ(contains(settings.out, "template: {CACHE_DIR}\\onefile\\app-"), "");

  // A damaged copy: the middle of the noise in b.dll fills blocks stored as they are, so a
  // flipped byte there decodes into wrong content of that entry alone.
  for (const std::string& file : {img, exe}) {
    // Takes a fresh copy of the intact file and finds the place to damage by its contents: 64
    // bytes from offset 150000 of b.dll, about its middle. This works only while the noise is
    // stored uncompressed, which the assertion after the search makes sure of.
    std::string bytes = read_bytes(file);
    size_t at = bytes.find(noise(300000, 2).substr(150000, 64));
    ASSERT_NE(at, std::string::npos);
    // Flips a single bit, the smallest possible damage, so that the sizes and the structure still
    // hold and only the checksum can tell.
    bytes[at] ^= 0x01;
    std::string damaged = file + ".damaged";
    write_bytes(damaged, bytes);
    ToolRun verify = run_tool({"verify", damaged});
    EXPECT_EQ(verify.status, 1);
    EXPECT_EQ(contains(verify.err, "onefile-pack: error: '" + damaged +
                                       "': entry 'lib\\b.dll': "
                                       "checksum"),
              "");
    // One line break means one message. The entries before and after the damaged one must not be
    // reported with it.
    EXPECT_EQ(std::count(verify.err.begin(), verify.err.end(), '\n'), 1) << verify.err;
  }

  // An index that gives the first frame another size: the files still decode, the index is
  // the one problem.
  std::string bytes = read_bytes(img);
  // The index ends in a frame count of 4 bytes, one byte of flags and a 4-byte magic number. Going
  // back 5 bytes from the magic number thus gives the start of this footer, where the records end.
  // The search runs from the end, as the same four bytes could also occur in the compressed data.
  size_t footer = bytes.rfind(std::string("\xB1\xEA\x92\x8F", 4)) - 5;
  // There are 6 records of 8 bytes, a compressed size and then a content size of 4 bytes each.
  // Going back 6 * 8 bytes gives the first record, and 4 more leads to the low byte of its content
  // size, where the flipped bit would turn 65536 into 65537. The 6 must follow the number of
  // frames listed above.
  bytes[footer - 6 * 8 + 4] ^= 0x01;
  std::string lying = img + ".lying-index";
  write_bytes(lying, bytes);
  ToolRun verify = run_tool({"verify", lying});
  EXPECT_EQ(verify.status, 1);
  EXPECT_EQ(contains(verify.err,
                     "a frame's header does not state its index entry's content size "
                     "(entry 0 gives"),
            "");
  EXPECT_EQ(std::count(verify.err.begin(), verify.err.end(), '\n'), 1) << verify.err;
}

// Streams laid out by hand: frames, skippable frames and an index of them. What the launcher
// would not trust in the index, verify names; what it trusts decodes.
namespace crafted {

// Compresses the content into one complete frame that can be decoded by itself. As the whole input
// is given in one call, its size is known and goes into the frame header, which an index entry can
// then be compared with. The optional checksum is a 4-byte field at the end of the frame.
std::vector<uint8_t> frame(const std::string& content, bool checksum = false) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  // ZSTD_compressBound gives the largest size that the compressed content can take, so the single
  // call has room enough. The resize after it cuts the buffer to the bytes really used.
  std::vector<uint8_t> out(ZSTD_compressBound(content.size()));
  out.resize(ZSTD_compress2(context, out.data(), out.size(), content.data(), content.size()));
  ZSTD_freeCCtx(context);
  return out;
}

// A skippable frame has an 8-byte header, a magic number and a length, and then data that decoders
// pass over. With 4 bytes of data it takes 12 in all, the 12 added to the first frame's size in
// the expected message below.
std::vector<uint8_t> skippable() {
  std::vector<uint8_t> out;
  append_u32(&out, 0x184D2A51);
  // The length counts the data only and not the 8 bytes of header in front of it.
  append_u32(&out, 4);
  append_u32(&out, 0);
  return out;
}

struct Entry {
  // Normally one frame. Two of them under one entry make the case in which the index claims more
  // for a frame than the frame itself takes.
  std::vector<std::vector<uint8_t>> frames;  // what its compressed size covers
  // Written to the index exactly as given and not compared with the frames, so a test can state a
  // wrong size on purpose.
  uint32_t content;
  uint32_t checksum = 0;  // written when the index carries checksums
};

// Builds an image whose stream and index are laid out by the caller. The pieces supply the table
// of files, while the stream comes from the frames in index alone, so these must decode to the
// pieces' contents, in order, for the files to check out. The index follows the frames in a
// skippable frame of its own, which a decoder that reads in order passes over.
std::vector<uint8_t> image(const std::vector<Piece>& pieces, const std::vector<Entry>& index,
                           bool checksums) {
  std::string all;
  std::vector<TableEntry> entries = table_of(pieces, &all);
  std::vector<uint8_t> stream, records;
  for (const Entry& entry : index) {
    // The compressed size of an entry is measured as the growth of the stream, so it covers
    // whatever frames the entry lists, one or several.
    size_t before = stream.size();
    for (const auto& bytes : entry.frames) stream.insert(stream.end(), bytes.begin(), bytes.end());
    append_u32(&records, static_cast<uint32_t>(stream.size() - before));
    append_u32(&records, entry.content);
    if (checksums) append_u32(&records, entry.checksum);
  }
  append_u32(&stream, SEEK_TABLE_FRAME_MAGIC);
  // The length covers the records and the footer. Two entries without checksums take 2 * 8 + 9 =
  // 25 bytes, and with checksums 2 * 12 + 9 = 33.
  append_u32(&stream, static_cast<uint32_t>(records.size() + SEEK_TABLE_FOOTER_SIZE));
  stream.insert(stream.end(), records.begin(), records.end());
  // The footer comes last, in the order count, flags, magic number, so that a reader can start
  // from the end of the stream and work out from the count and the flags where the records begin.
  append_u32(&stream, static_cast<uint32_t>(index.size()));
  // The flag and the extra field in each record must go together. It tells a reader whether a
  // record is 8 or 12 bytes long.
  stream.push_back(checksums ? SEEK_TABLE_CHECKSUM_FLAG : 0);
  append_u32(&stream, SEEK_TABLE_FOOTER_MAGIC);
  return assemble_image(serialize_table(entries), stream);
}

// The conversion to 32 bits drops the upper half of the 64-bit hash, and the remaining low half is
// the form in which frames and index records carry it.
uint32_t low_xxh64(const std::string& content) {
  return static_cast<uint32_t>(
      pack::xxh64(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
}

}  // namespace crafted

// The index only speeds up access, so a bad one does not stop the files from being decoded, but
// verify still has to fail. Each bad row must produce exactly one message, about the index and not
// about the files.
TEST(Cli, VerifyFailsAnIndexTheLauncherWouldNotTrustAndDecodesTheRest) {
  TempDir dir;
  const std::string a = noise(70000, 7), b = noise(50000, 8);
  const std::vector<Piece> pieces = {{"app.exe", a}, {"b.dll", b}};
  // The frames are made once and reused, so the rows differ in how the index describes them and
  // not in the compressed bytes.
  const auto fa = crafted::frame(a), fb = crafted::frame(b), empty = crafted::frame("");
  using crafted::Entry;
  // In the accepted rows an entry covers a single frame, even if that frame is skippable or empty
  // and holds 0 bytes. In the refused ones an entry also covers something that follows its frame,
  // or the entry for b carries the checksum of a.
  const struct {
    const char* what;
    std::vector<Entry> index;
    bool checksums;
    std::string problem;  // "" when verify passes
  } cases[] = {
      {"one whole frame per entry", {{{fa}, 70000}, {{fb}, 50000}}, false, ""},
      {"a skippable frame with an entry of its own",
       {{{fa}, 70000}, {{crafted::skippable()}, 0}, {{fb}, 50000}},
       false,
       ""},
      {"an empty frame with an entry of its own",
       {{{fa}, 70000}, {{empty}, 0}, {{fb}, 50000}},
       false,
       ""},
      {"an entry that also covers a skippable frame",
       {{{fa, crafted::skippable()}, 70000}, {{fb}, 50000}},
       false,
       "the stream's frame index is not used (the launcher reads the stream in order): an index "
       "entry's compressed size is not its frame's own (entry 0 gives " +
           std::to_string(fa.size() + 12) + " compressed bytes, its frame takes " +
           std::to_string(fa.size()) + " (the entry also covers what follows the frame))"},
      {"an entry that also covers an empty frame",
       {{{fa}, 70000}, {{fb, empty}, 50000}},
       false,
       "an index entry's compressed size is not its frame's own (entry 1 gives"},
      {"checksums that match",
       {{{fa}, 70000, crafted::low_xxh64(a)}, {{fb}, 50000, crafted::low_xxh64(b)}},
       true,
       ""},
      {"a checksum that does not",
       {{{fa}, 70000, crafted::low_xxh64(a)}, {{fb}, 50000, crafted::low_xxh64(a)}},
       true,
       "the stream's frame index gives frame 1 the checksum "},
  };
  for (const auto& c : cases) {
    // Adds the row's label to each failure inside the loop body, so the single checks need not
    // repeat it.
    SCOPED_TRACE(c.what);
    std::string file = (dir / "crafted.img").string();
    write_bytes(file, to_string(crafted::image(pieces, c.index, c.checksums)));
    ToolRun verify = run_tool({"verify", file});
    if (c.problem.empty()) {
      EXPECT_EQ(verify.status, 0) << verify.err;
      ToolRun list = run_tool({"list", file});
      EXPECT_EQ(contains(list.out, ", indexed, "), "") << list.out;  // the index is used
    } else {
      EXPECT_EQ(verify.status, 1);
      EXPECT_EQ(contains(verify.err, c.problem), "");
      // The files themselves decode: the index is the one problem.
      EXPECT_EQ(std::count(verify.err.begin(), verify.err.end(), '\n'), 1) << verify.err;
    }
  }

  // Many tiny frames: the index is not used, and the stream read in order decodes.
  std::string tiny_content = noise(4000, 9);
  // 4000 bytes in pieces of 8 give 500 frames, the number in the expected message. Each record is
  // correct by itself, so the only thing wrong is how many there are for so little content.
  std::vector<Entry> tiny;
  for (size_t at = 0; at < tiny_content.size(); at += 8) {
    tiny.push_back({{crafted::frame(tiny_content.substr(at, 8))}, 8});
  }
  std::string file = (dir / "tiny.img").string();
  write_bytes(file, to_string(crafted::image({{"app.exe", tiny_content}}, tiny, false)));
  ToolRun verify = run_tool({"verify", file});
  // The status is 1 even though the contents decode, and the line count below shows that the index
  // is the single complaint.
  EXPECT_EQ(verify.status, 1);
  EXPECT_EQ(contains(verify.err,
                     "the index lists implausibly many frames for its content (500 "
                     "frames)"),
            "");
  EXPECT_EQ(std::count(verify.err.begin(), verify.err.end(), '\n'), 1) << verify.err;
}

// The checksum an index carries is the low half of the content's 64-bit xxHash, which is also
// what a frame with a content checksum ends in: the frames are the oracle.
TEST(Cli, IndexChecksumsAreTheFramesOwn) {
  // xxHash takes the input in blocks of 32 bytes and the rest in steps of 8, 4 and 1. The sizes
  // lie on and beside those limits, so each of these paths is taken, as is the one for empty
  // input.
  for (size_t size : {0, 1, 3, 4, 7, 8, 31, 32, 33, 100, 1000, 70000}) {
    std::string content = noise(size, static_cast<uint32_t>(size));
    std::vector<uint8_t> frame = crafted::frame(content, true);
    // The last 4 bytes of the frame are its checksum in little-endian order. The top byte is
    // converted before the shift because a uint8_t is promoted to int, and a value from 0x80 up
    // shifted by 24 would not fit into a signed one.
    uint32_t own = frame[frame.size() - 4] | frame[frame.size() - 3] << 8 |
                   frame[frame.size() - 2] << 16 |
                   static_cast<uint32_t>(frame[frame.size() - 1]) << 24;
    EXPECT_EQ(crafted::low_xxh64(content), own) << size;
  }
}

// The image inside stays intact and only the settings are changed, so this shows that verify reads
// the launcher's settings as well as the packed files.
TEST(Cli, VerifyChecksTheSettingsOfAPackedExecutable) {
  TempDir dir;
  write_bytes(dir / "app/app.exe", pe_lookalike());
  write_bytes(dir / "stub.exe", to_string(fake_stub()));
  std::string exe = (dir / "x.exe").string();
  ASSERT_EQ(run_tool({"build", "--root", (dir / "app").string(), "--main", "app.exe", "-o", exe,
                      "--stub", (dir / "stub.exe").string(), "--quiet"})
                .status,
            0);
  std::string bytes = read_bytes(exe);
  // The template is stored as UTF-16, so each letter is followed by a zero byte and "{CACHE" takes
  // 6 * 2 = 12 bytes. The explicit length is needed because a plain literal would end at the first
  // zero.
  size_t at = bytes.find(std::string("{\0C\0A\0C\0H\0E\0", 12));
  ASSERT_NE(at, std::string::npos);
  // Byte 0 is the brace and byte 2 the letter after it, so {CACHE_DIR} becomes {XACHE_DIR}. The
  // length stays the same and nothing after it moves.
  bytes[at + 2] = 'X';
  write_bytes(exe, bytes);
  ToolRun verify = run_tool({"verify", exe});
  EXPECT_EQ(verify.status, 1);
  EXPECT_EQ(contains(verify.err, "settings: the directory template"), "");
  EXPECT_EQ(contains(verify.err, "unknown key '{XACHE_DIR}'"), "");
}

// Files of several kinds are put in place of an image, and the message has to tell them apart:
// something that isn't an image, a launcher without a payload, a program that the tool did not
// make, and a table that breaks the rules.
TEST(Cli, ReadingFilesThatHoldNoImageFails) {
  TempDir dir;
  write_bytes(dir / "short.bin", "tiny");
  write_bytes(dir / "stub.exe", to_string(fake_stub()));
  write_bytes(dir / "program.exe", pe_lookalike());
  // The good image is the partner in the diff rows, so the other file is the only one that can be
  // at fault.
  write_bytes(dir / "good.img", to_string(handmade_image({{"a.exe", "abc"}})));
  // Two entries of 2^63 bytes: a table that breaks the launcher's rules.
  write_bytes(dir / "wrapped.img",
              to_string(handmade_image({{"a.exe", "a"}, {"b.dll", "b"}}, [](auto* e) {
                (*e)[0].size = (*e)[1].size = uint64_t{1} << 63;
              })));
  std::string good = (dir / "good.img").string(), short_bin = (dir / "short.bin").string(),
              wrapped = (dir / "wrapped.img").string();
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  };
  // The diff rows give the same pair in both orders, so the message has to follow the file at
  // fault and not its position. For the malformed table the wording must also say whether it is
  // the old or the new one.
  const Case cases[] = {
      {{"list", (dir / "short.bin").string()}, "short.bin': the image header is invalid"},
      {{"verify", (dir / "short.bin").string()}, "the image header is invalid"},
      {{"list", (dir / "stub.exe").string()}, "stub.exe': a launcher stub that carries no payload"},
      {{"verify", (dir / "program.exe").string()}, "not made by this tool"},
      {{"extract", (dir / "stub.exe").string(), (dir / "x").string()}, "carries no payload"},
      {{"list", (dir / "missing.img").string()}, "missing.img"},
      // diff names the file at fault, old or new.
      {{"diff", short_bin, good}, "short.bin': the image header is invalid"},
      {{"diff", good, short_bin}, "short.bin': the image header is invalid"},
      {{"diff", wrapped, good}, "wrapped.img': the old table is malformed"},
      {{"diff", good, wrapped}, "wrapped.img': the new table is malformed"},
  };
  for (const Case& c : cases) {
    ToolRun run = run_tool(c.args);
    EXPECT_EQ(run.status, 1) << c.args[0] << " " << c.problem;
    EXPECT_EQ(contains(run.err, c.problem), "") << c.args[0];
  }
  // extract must find the missing payload before it creates the destination folder.
  EXPECT_FALSE(fs::exists(dir / "x"));
}

// Files made by someone else: what the user sees stays free of control characters, and
// nothing is written when the checks fail.
TEST(Cli, HostileFilesAreReadWithoutRawControlCharactersAndRefusedBeforeWriting) {
  TempDir dir;
  // Accepts line breaks, which the tool's own output needs, and refuses the other bytes below
  // 0x20. Without the conversion to unsigned char, the bytes of a UTF-8 sequence could be negative
  // where char is signed and would be taken for control characters.
  auto no_controls = [](const std::string& text) {
    for (char c : text) {
      if (static_cast<unsigned char>(c) < 0x20 && c != '\n') return false;
    }
    return true;
  };

  // The name holds a carriage return and the terminal sequence that clears the rest of the line,
  // followed by text that looks like a table line. Printed raw, it would replace its own entry on
  // the screen with one for readme.txt.
  std::string evil = (dir / "evil.img").string();
  write_bytes(evil,
              to_string(handmade_image(
                  {{"a.exe", "abc"}, {"evil.dll\r\x1B[K    0    5 00000001 readme.txt", "x"}})));
  ToolRun list = run_tool({"list", evil});
  // Listing still succeeds, so a user can look into such a file, but the two control characters
  // must appear as \x0D and \x1B.
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(no_controls(list.out)) << list.out;
  EXPECT_EQ(contains(list.out, " evil.dll\\x0D\\x1B[K    0    5 00000001 readme.txt\n"), "");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"verify", evil}, {"extract", evil, (dir / "out").string()}}) {
    // verify and extract refuse the name, and their message has to quote it in the same escaped
    // form, since the error text reaches a terminal too.
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_TRUE(no_controls(run.err)) << args[0] << ": " << run.err;
    EXPECT_EQ(contains(run.err, "'evil.dll\\x0D\\x1B[K "), "") << args[0];
  }

  // 512 names of 4095 units, each a chain of one-letter folders: checked quickly (the check
  // once took quadratic time), and too long for this destination before anything is written.
  std::vector<Piece> deep;
  for (int i = 0; i < 512; ++i) {
    std::string name;
    // 2044 times "a\" makes 4088 units, and the 7 of the tail bring the name to 4095.
    for (int k = 0; k < 2044; ++k) name += "a\\";
    char tail[8];
    // "a" and six digits are 7 characters, which with the closing zero fill the 8 bytes of tail
    // exactly. The number makes the names different from one another.
    std::snprintf(tail, sizeof tail, "a%06d", i);
    deep.push_back({name + tail, ""});
  }
  std::string chains = (dir / "chains.img").string();
  write_bytes(chains, to_string(handmade_image(deep)));
  ToolRun verify = run_tool({"verify", chains});
  // A failure here could print up to 512 names of 4095 units, so the message is cut to 500
  // characters.
  EXPECT_EQ(verify.status, 0) << verify.err.substr(0, 500);
  EXPECT_EQ(contains(verify.out, "512 entries, 0 bytes unpacked, every checksum matches"), "");
  ToolRun extract = run_tool({"extract", chains, (dir / "out").string()});
  // The names are valid in the image but too long once the destination is put in front of them, so
  // it is extract that refuses and not verify.
  EXPECT_EQ(extract.status, 1);
  EXPECT_EQ(contains(extract.err, "its path in the destination would be"), "");

  // One entry of 2^40 bytes in a 45 KB file, and two of 2^63 whose sum wraps.
  std::string huge = (dir / "huge.img").string();
  // The callback changes the table after the contents are in place, so the image declares 2^40 =
  // 1099511627776 bytes while its stream holds only 45000. A tool that trusted the number would
  // try to reserve or write a terabyte.
  write_bytes(huge, to_string(handmade_image({{"a.exe", std::string(45000, 'x')}},
                                             [](auto* e) { (*e)[0].size = uint64_t{1} << 40; })));
  verify = run_tool({"verify", huge});
  EXPECT_EQ(verify.status, 1);
  EXPECT_EQ(contains(verify.err, "the entries declare 1099511627776 bytes, more than a stream of "),
            "");
  extract = run_tool({"extract", huge, (dir / "out").string()});
  EXPECT_EQ(extract.status, 1);
  EXPECT_EQ(contains(extract.err, "refusing to unpack into"), "");
  std::string wrapped = (dir / "wrapped.img").string();
  // 2^63 + 2^63 is 2^64, which wraps to 0 in 64 bits. A plain sum would thus report an image
  // without contents and pass a size limit.
  write_bytes(wrapped, to_string(handmade_image({{"a.exe", "a"}, {"b.dll", "b"}}, [](auto* e) {
                (*e)[0].size = (*e)[1].size = uint64_t{1} << 63;
              })));
  list = run_tool({"list", wrapped});
  // The listing is still printed in full, while the status and the message on standard error
  // report the broken table.
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(contains(list.out, "2 entries, more than 18446744073709551615 bytes unpacked"), "");
  EXPECT_EQ(contains(list.err, "the entries' sizes add up to more than 18446744073709551615"), "");
  // Three extract runs above were pointed at this folder, and none of them may have created it.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(Cli, EmbedRefusesWhatCouldNeverStartUnlessAllowed) {
  TempDir dir;
  write_bytes(dir / "junk.img", "definitely not an image");
  write_bytes(dir / "stub.exe", to_string(fake_stub()));
  std::string dll = pe_lookalike();
  // Byte 19 of the COFF header at 0x44 is the high byte of the characteristics, and 0x20 there
  // sets the DLL flag 0x2000.
  dll[0x44 + 19] = 0x20;
  write_bytes(dir / "app/lib.dll", dll);
  // The tool itself declines to make such an image, which is why the image used below is put
  // together by hand.
  ASSERT_EQ(run_tool({"image", "--root", (dir / "app").string(), "--main", "lib.dll", "-o",
                      (dir / "dll.img").string(), "--quiet"})
                .status,
            1);
  // An image of a DLL, made by hand as another tool could.
  std::vector<uint8_t> image = handmade_image({{"lib.dll", dll}});
  write_bytes(dir / "dll.img", to_string(image));
  const struct {
    const char* image;
    std::string problem;
  } refused[] = {{"junk.img", "junk.img' does not validate: the image header is invalid"},
                 {"dll.img", "dll.img': the main program 'lib.dll' is a DLL, not a program"}};
  for (const auto& c : refused) {
    ToolRun run = run_tool({"embed", "--image", (dir / c.image).string(), "-o",
                            (dir / "x.exe").string(), "--stub", (dir / "stub.exe").string()});
    EXPECT_EQ(run.status, 1) << c.image;
    // Joining the folder with an empty name yields its path with a separator at the end, so the
    // file name at the start of problem completes the quoted path.
    EXPECT_EQ(contains(run.err, "onefile-pack: error: '" + (dir / "").string() + c.problem), "");
    // The refusal has to name the option that overrides it.
    EXPECT_EQ(contains(run.err, "--allow-invalid"), "") << c.image;
    EXPECT_FALSE(fs::exists(dir / "x.exe")) << c.image;
  }
  ToolRun run =
      run_tool({"embed", "--image", (dir / "junk.img").string(), "-o", (dir / "x.exe").string(),
                "--stub", (dir / "stub.exe").string(), "--allow-invalid"});
  // With the option the same finding becomes a warning, and the executable is written.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(contains(run.err, "onefile-pack: warning: '" + (dir / "junk.img").string() +
                                  "' does not validate"),
            "");
  // The bytes are attached unchanged, so the text can be found in the executable as it was.
  EXPECT_NE(read_bytes(dir / "x.exe").find("definitely not an image"), std::string::npos);
}

}  // namespace

namespace {

// ---- the packed executable as the application's own ----

std::string line_after(const std::string& text, const std::string& key) {
  size_t at = text.find(key);
  // A marker that no test expects as a real value, so a line that is missing can be told from one
  // with an empty value, such as "company: " with nothing after it.
  if (at == std::string::npos) return "<absent>";
  at += key.size();
  // When no line break follows, find returns npos. The count is then huge, and substr stops at the
  // end of the text. Only the first match of the key counts, so a caller puts "\n" in front of a
  // key that could also occur inside another line.
  return text.substr(at, text.find('\n', at) - at);
}

// The default folder is the application's name and 16 hexadecimal digits that follow the image.
// The test shows which changes give another folder, another application or another build, and
// which don't, packing the same contents again.
TEST(Cli, DefaultFolderIsTheApplicationsAndItsBuildsOwn) {
  TempDir dir;
  write_bytes(dir / "stub.exe", to_string(fake_stub()));
  // Two applications whose main programs share a name but differ in contents. Bytes added after
  // the program image don't disturb its headers.
  write_bytes(dir / "one/App.exe", pe_lookalike() + "one");
  write_bytes(dir / "two/App.exe", pe_lookalike() + "two");
  write_bytes(dir / "two/{odd}.exe", pe_lookalike());
  std::string listed;
  // The folder is named after the output (or the product given), so every build here writes
  // App.exe but the one that shows how braces in that name are left out.
  fs::create_directories(dir / "dist");
  // Builds one of the folders and returns the template from the listing of the result. The whole
  // listing is left in listed, so a check on another line of it must come before the next call.
  // Builds with the same output name replace each other.
  auto template_of = [&](const std::string& root, const std::string& main,
                         std::vector<std::string> extra = {},
                         const std::string& output = "App.exe") {
    std::string exe = (dir / "dist" / output).string();
    std::vector<std::string> args = {"build",
                                     "--root",
                                     (dir / root).string(),
                                     "--main",
                                     main,
                                     "-o",
                                     exe,
                                     "--stub",
                                     (dir / "stub.exe").string(),
                                     "--quiet",
                                     "--level",
                                     "3",
                                     "--app-id",
                                     "default-folder-test"};
    args.insert(args.end(), extra.begin(), extra.end());
    ToolRun build = run_tool(args);
    EXPECT_EQ(build.status, 0) << build.err;
    // These builds must not cause any warning either, the templates passed in by the tests
    // included.
    EXPECT_EQ(build.err, "");
    listed = run_tool({"list", exe}).out;
    return line_after(listed, "template: ");
  };
  const std::string removed =
      "yes (the previous build's folder is taken over; older ones lose the package's files)";
  std::string one = template_of("one", "App.exe");
  // The length is checked first, so that the name is known to end in exactly 16 characters and
  // one.size() - 16 below can't run below zero. The next two checks fix the beginning and the
  // digits.
  EXPECT_EQ(one.size(), std::string("{CACHE_DIR}\\onefile\\App-").size() + 16) << one;
  EXPECT_EQ(one.rfind("{CACHE_DIR}\\onefile\\App-", 0), 0u) << one;
  EXPECT_EQ(one.find_first_not_of("0123456789abcdef", one.size() - 16), std::string::npos);
  EXPECT_EQ(line_after(listed, "build folder: "), removed);
  EXPECT_EQ(template_of("one", "App.exe"), one);  // the same image, the same folder
  // A template of one's own names the build with the same digits where it asks for them.
  EXPECT_EQ(template_of("one", "App.exe", {"--template", "{CACHE_DIR}\\MyCo\\MyApp-{build}"}),
            "{CACHE_DIR}\\MyCo\\MyApp-" + one.substr(one.size() - 16));
  EXPECT_EQ(line_after(listed, "build folder: "), removed);
  template_of("one", "App.exe", {"--keep-old-builds"});
  EXPECT_EQ(line_after(listed, "build folder: "),
            "yes (each build in a folder of its own; older builds' folders are kept)");
  ToolRun inside = run_tool({"build", "--root", (dir / "one").string(), "--main", "App.exe", "-o",
                             (dir / "bad.exe").string(), "--stub", (dir / "stub.exe").string(),
                             "--template", "{TEMP}\\{BUILD}\\x"});
  // The folder's name would end before the last part of the path, so older builds could not be
  // recognised by it. This is refused with status 1 and before anything is written.
  EXPECT_EQ(inside.status, 1);
  EXPECT_EQ(inside.err,
            "onefile-pack: error: the directory template '{TEMP}\\{BUILD}\\x' has {BUILD} before "
            "its end; it must end the last folder's name\n");
  EXPECT_FALSE(fs::exists(dir / "bad.exe"));
  // With no name in front, any 16-digit folder beside it would look like a build.
  ToolRun bare = run_tool({"build", "--root", (dir / "one").string(), "--main", "App.exe", "-o",
                           (dir / "bad.exe").string(), "--stub", (dir / "stub.exe").string(),
                           "--template", "{CACHE_DIR}\\MyApp\\{BUILD}"});
  EXPECT_EQ(bare.status, 1);
  EXPECT_EQ(bare.err,
            "onefile-pack: error: the directory template '{CACHE_DIR}\\MyApp\\{BUILD}' has "
            "{BUILD} as the whole name of its last folder; put the application's name in front of "
            "it, for example MyApp-{BUILD}\n");
  EXPECT_FALSE(fs::exists(dir / "bad.exe"));
  std::string two = template_of("two", "App.exe");
  EXPECT_NE(two, one);  // another application with the same main program name
  // Only the contents of the main program change, under the same name and in the same place, and
  // that has to be enough for a new folder.
  write_bytes(dir / "one/App.exe", pe_lookalike() + "one, rebuilt");
  EXPECT_NE(template_of("one", "App.exe"), one);  // a new build
  EXPECT_EQ(template_of("two", "{odd}.exe", {}, "{odd}.exe").rfind("{CACHE_DIR}\\onefile\\odd-", 0),
            0u);
  // The product given names the folder, with what Windows refuses in a name made '_'.
  EXPECT_EQ(template_of("one", "App.exe", {"--product", "Ace: Pro?"})
                .rfind("{CACHE_DIR}\\onefile\\Ace_ Pro_-", 0),
            0u);
  // This template does not ask for the digits, so it names one fixed folder, and the listing says
  // "no" to a build folder.
  EXPECT_EQ(template_of("one", "App.exe", {"--template", "{TEMP}\\x"}), "{TEMP}\\x");
  EXPECT_EQ(line_after(listed, "build folder: "), "no");

  // An application without version information of its own shows its name and no company.
  ToolRun list = run_tool({"list", (dir / "dist/App.exe").string()});
  // The tool's own company line is there but empty, while the version information further down
  // leaves CompanyName out altogether.
  EXPECT_EQ(line_after(list.out, "\ncompany: "), "");
  EXPECT_EQ(line_after(list.out, "\nproduct: "), "App");
  EXPECT_EQ(line_after(list.out, "\nversion: "), "0.0.0.0");
  EXPECT_EQ(line_after(list.out, "  ProductName: "), "App");
  EXPECT_EQ(line_after(list.out, "  CompanyName: "), "<absent>");
  EXPECT_EQ(line_after(list.out, "  OriginalFilename: "), "App.exe");
  EXPECT_EQ(line_after(list.out, "icon: "), "none");
}

// Pictures, texts and levels meant for the file's properties are judged before the output is
// opened. A file that can't be used or a text that is too long exits 1, and a choice that the
// option doesn't know or options that contradict each other exit 2.
TEST(Cli, WhatExplorerShowsIsCheckedBeforeAnythingIsWritten) {
  TempDir dir;
  write_bytes(dir / "app/app.exe", pe_lookalike());
  write_bytes(dir / "stub.exe", to_string(fake_stub()));
  write_bytes(dir / "not.ico", "GIF89a, a picture but no icon");
  fs::create_directories(dir / "out");
  std::string out = (dir / "out/x.exe").string();
  // A complete command that works by itself. Each case adds its options to a copy, so the added
  // ones are what makes it fail.
  std::vector<std::string> base = {
      "build", "--root", (dir / "app").string(),      "--main",   "app.exe",      "-o",
      out,     "--stub", (dir / "stub.exe").string(), "--app-id", "explorer-test"};
  struct Case {
    std::vector<std::string> extra;
    int status;
    std::string message;
  };
  // The texts of 256 and 300 characters are both over the 255 that the version information holds.
  // The icon that is refused has real contents, so it is the missing icon header that counts and
  // not a missing file.
  const Case cases[] = {
      {{"--icon", (dir / "not.ico").string()},
       1,
       "onefile-pack: error: '" + (dir / "not.ico").string() +
           "': not an icon file (no icon header)\n"},
      {{"--icon", (dir / "missing.ico").string()}, 1, "missing.ico"},
      {{"--description", std::string(256, 'd')}, 1, "--description 'ddd"},
      {{"--copyright", std::string(300, 'c')}, 1, "holds at most 255"},
      {{"--execution-level", "root"}, 2, "is none of asInvoker, highestAvailable"},
      {{"--icon", (dir / "not.ico").string(), "--no-icon"}, 2, "exclude each other"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, c.status) << c.message << "\n" << run.err;
    EXPECT_EQ(contains(run.err, c.message), "");
    // The cases share one output folder, and it must still be empty after each. The run that
    // succeeds comes after them for that reason.
    EXPECT_TRUE(list_tree(dir / "out").empty()) << c.message;
  }

  // A version number above 65535 only warns: the text stays, the numbers are zeros.
  std::vector<std::string> args = base;
  // 70000 does not fit into the 16 bits that each number of a version has, where 65535 is the
  // largest.
  args.insert(args.end(), {"--file-version", "1.70000", "--quiet"});
  ToolRun run = run_tool(args);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err,
            "onefile-pack: warning: the file version '1.70000' is not of the form a.b.c.d (one to "
            "four numbers, each at most 65535); the version information shows the text, and "
            "0.0.0.0 as its numbers\n");
  ToolRun list = run_tool({"list", out});
  // The text and the numbers are separate fields, so the text is kept as given while the numbers
  // fall back to zeros as a whole, the valid 1 included.
  EXPECT_EQ(line_after(list.out, "  FileVersion: "), "1.70000");
  EXPECT_EQ(line_after(list.out, "  file version numbers: "), "0.0.0.0");
  EXPECT_EQ(line_after(list.out, "\nversion: "), "1.70000");
}

TEST(Cli, AMainProgramWithDamagedResourcesIsPackedWithoutThemAndAWarning) {
  TempDir dir;
  // A program with a resource tree (a packed one has version information), whose root's first
  // entry then points outside the file.
  write_bytes(dir / "stub.exe", to_string(fake_stub()));
  // The stub is packed as its own main program, simply to obtain a program that has a resource
  // section to damage.
  ToolRun dressed =
      run_tool({"build", "--root", dir.path().string(), "--main", "stub.exe", "-o",
                (dir / "program.exe").string(), "--stub", (dir / "stub.exe").string(), "--quiet"});
  ASSERT_EQ(dressed.status, 0) << dressed.err;
  std::string bytes = read_bytes(dir / "program.exe");
  // Finds the section by its name in the section table. The header starts with that name, so the
  // other fields can be counted from here.
  size_t at = bytes.find(".rsrc");
  ASSERT_NE(at, std::string::npos);
  uint32_t raw = 0;
  // The field 20 bytes into a section header is the file offset of the section's data, after the
  // name of 8 bytes and three fields of 4. It is copied out because its address need not be
  // aligned for a uint32_t.
  std::memcpy(&raw, &bytes[at + 20], 4);
  // The root directory has a header of 16 bytes, and its first entry is a name of 4 bytes and an
  // offset of 4. Byte 6 is therefore the third byte of the offset, and 0x7F there adds about 8
  // MiB. The top byte, with the flag that marks a subdirectory, stays as it is.
  bytes[raw + 16 + 6] = '\x7F';
  write_bytes(dir / "app/Damaged.exe", bytes);
  ToolRun run = run_tool({"build", "--root", (dir / "app").string(), "--main", "Damaged.exe", "-o",
                          (dir / "out.exe").string(), "--stub", (dir / "stub.exe").string(),
                          "--quiet", "--level", "3", "--app-id", "damaged-test"});
  // Damaged decoration does not stop the packing; the contents of the program are packed as they
  // are.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err,
            "onefile-pack: warning: 'Damaged.exe': its resources cannot be read (a directory lies "
            "outside the file's sections); packed without its icon, version information and "
            "execution level\n");
  ToolRun list = run_tool({"list", (dir / "out.exe").string()});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(line_after(list.out, "icon: "), "none");
  // With no version information to read, the product takes its name from the main program and not
  // from out.exe.
  EXPECT_EQ(line_after(list.out, "\nproduct: "), "Damaged");
  // The damaged file itself still lists: the problem is shown, the payload read.
  ToolRun damaged = run_tool({"list", (dir / "app/Damaged.exe").string()});
  EXPECT_EQ(damaged.status, 0) << damaged.err;
  EXPECT_EQ(line_after(damaged.out, "resource problem: "),
            "the resources cannot be read: a directory lies outside the file's sections");
}

// Files from others that ask for far more work than their size: each is read within a memory
// limit the old readers needed many times over, and ends in a warning, a shown problem or a
// message that names the file.
TEST(Cli, HostileResourcesAreReadWithinBoundsAndNamed) {
  TempDir dir;
  // 256 MiB, as 256 * 1048576 = 268435456. It is ample for files of this size read once, but not
  // for their contents multiplied by the number of references to them.
  const std::vector<std::string> limited = {"/usr/bin/prlimit", "--data=268435456", "--"};
  write_bytes(dir / "stub.exe", to_string(fake_stub()));
  // The 4096 names all refer to one text of 65535 units. A reader that made a copy for each would
  // need 4096 * 65535 * 2 bytes, about 512 MiB, twice the limit set above.
  std::vector<uint8_t> names =
      stub_with_tree([](uint32_t rva) { return one_text_tree(rva, 14, 4096, 65535, 1); });
  struct Program {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string warning;
  };
  // The first program ends in a warning and is packed without its resources. The second causes
  // none, but looking through 65000 sections for each of 65000 types would take over 4 billion
  // steps.
  const Program programs[] = {
      {"4,096 names that all name one text of 65,535 units", names,
       "onefile-pack: warning: 'Main.exe': its resources cannot be read (the tree's names are too "
       "long); packed without its icon, version information and execution level\n"},
      {"65,000 named types behind 65,000 empty sections",
       stub_with_tree([](uint32_t) { return wide_root_tree(65000); }, 65000), ""},
  };
  for (const Program& program : programs) {
    // Clears the folder so that it holds the current program alone.
    fs::remove_all(dir / "app");
    write_bytes(dir / "app/Main.exe", to_string(program.bytes));
    ToolRun build = run_tool({"build", "--root", (dir / "app").string(), "--main", "Main.exe", "-o",
                              (dir / "out.exe").string(), "--stub", (dir / "stub.exe").string(),
                              "--quiet", "--level", "1", "--app-id", "hostile-test"},
                             limited);
    EXPECT_EQ(build.status, 0) << program.what << ": " << build.err;
    EXPECT_EQ(build.err, program.warning) << program.what;
  }

  // A packed file someone else made, whose resources are the first program's.
  std::string packed = (dir / "packed.exe").string();
  // Attached through the library and not the tool, with the first program itself in the place of
  // the stub, so that its oversized tree ends up in the packed file.
  write_bytes(packed, to_string(pack::embed_image(names, handmade_image({{"a.exe", "abc"}}),
                                                  pack::default_settings())));
  ToolRun list = run_tool({"list", packed}, limited);
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(line_after(list.out, "resource problem: "),
            "the resources cannot be read: the tree's names are too long");
  // The resources play no part in the contents, so the payload of the same file still verifies and
  // unpacks under the limit.
  EXPECT_EQ(run_tool({"verify", packed}, limited).status, 0);
  EXPECT_EQ(run_tool({"extract", packed, (dir / "x").string()}, limited).status, 0);

  // 8,000 icons that are one image: held once.
  std::string image = std::string("\x28\0\0\0", 4) + noise(66000, 9);
  // The icon file's header takes 6 bytes and each entry in its directory 16, so 8000 entries make
  // 6 + 128000 = 128006 bytes.
  std::vector<uint8_t> ico(6 + 16 * 8000, 0);
  pack::store_u16(&ico, 2, 1);
  pack::store_u16(&ico, 4, 8000);
  for (uint32_t i = 0; i < 8000; ++i) {
    // Each entry has the size of its image at byte 8 and its file offset at byte 12. All of them
    // give the same image, which starts right after the directory at ico.size(). Kept once for
    // each entry it would come to about 528 MB.
    pack::store_u32(&ico, 6 + 16 * i + 8, static_cast<uint32_t>(image.size()));
    pack::store_u32(&ico, 6 + 16 * i + 12, static_cast<uint32_t>(ico.size()));
  }
  write_bytes(dir / "many.ico", to_string(ico) + image);
  ToolRun icon = run_tool({"build", "--root", (dir / "app").string(), "--main", "Main.exe", "-o",
                           (dir / "icon.exe").string(), "--stub", (dir / "stub.exe").string(),
                           "--quiet", "--level", "1", "--icon", (dir / "many.ico").string()},
                          limited);
  EXPECT_EQ(icon.status, 0) << icon.err;
  // The limit is 512 KiB, so the image of 66004 bytes can't be stored more than a few times.
  EXPECT_LT(fs::file_size(dir / "icon.exe"), 512u << 10);

  // Where memory runs out all the same, the message names the command and the file.
  fs::resize_file(packed, 300u << 20);
  // The file has been grown to 300 MiB and the limit lowered to 128 MiB, which forces the
  // shortage. It must end in an ordinary error with status 1 and not in a crash.
  list = run_tool({"list", packed}, {"/usr/bin/prlimit", "--data=134217728", "--"});
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.err, "onefile-pack: error: list: not enough memory for '" + packed + "'\n");
}

// Only an active element asks for a level: the one in a comment before it does not.
TEST(Cli, AManifestsCommentedLevelIsNotTheOneAsked) {
  TempDir dir;
  // Wraps a text as a manifest resource, so the stub and the main program can carry manifests that
  // differ only in their text.
  auto manifest = [](const std::string& body) {
    return pack::Resource{{pack::RESOURCE_MANIFEST, u""}, {1, u""}, 1033, 0, to_vector(body)};
  };
  // The stub asks for a third level, which appears nowhere in the main program. The result
  // "asInvoker" can then only come from the active element of the main program and not from the
  // stub's own manifest.
  write_bytes(
      dir / "stub.exe",
      to_string(pack::with_resources(
          fake_stub(), {manifest("<requestedExecutionLevel level=\"highestAvailable\"/>")})));
  write_bytes(
      dir / "app/Main.exe",
      to_string(pack::with_resources(
          fake_stub(),
          {manifest("<assembly><!-- <requestedExecutionLevel level=\"requireAdministrator\"/> "
                    "--><trustInfo><requestedExecutionLevel level=\"asInvoker\"/>"
                    "</trustInfo></assembly>")})));
  std::string exe = (dir / "out.exe").string();
  ToolRun build = run_tool({"build", "--root", (dir / "app").string(), "--main", "Main.exe", "-o",
                            exe, "--stub", (dir / "stub.exe").string(), "--quiet"});
  ASSERT_EQ(build.status, 0) << build.err;
  EXPECT_EQ(line_after(run_tool({"list", exe}).out, "execution level: "), "asInvoker");
}

// Versions show up in three places: the tool's own answer to --version, the stubs beside the tool,
// and the launcher inside a packed executable. The last one is read from the stub, so it can
// differ from the version of the tool.
TEST(Cli, ToolVersionAndTheLauncherVersionAPackedExecutableCarries) {
  ToolRun version = run_tool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("onefile-pack ") + ONEFILE_VERSION + "\n");
  EXPECT_EQ(version.err, "");

  TempDir dir;
  // A stub beside the tool that carries another version is named by --version; one of its own
  // version, or none at all, is not.
  fs::copy_file(ONEFILE_PACK_TOOL, dir / "onefile-pack");
  // The copy is run from the temporary folder, which makes that folder the place beside the tool.
  // The stubs there can then be changed without touching the real ones.
  fs::permissions(dir / "onefile-pack", fs::perms::owner_exec, fs::perm_options::add);
  // The err text is either the complete output or a fragment of it. One that is empty or begins
  // with the program's name is compared as a whole, and the others are only searched for.
  const struct {
    std::string window, console, err;
  } beside[] = {
      {ONEFILE_VERSION, ONEFILE_VERSION, ""},
      {"0.0.1", "",
       "onefile-pack: warning: '" + (dir / "onefile-stub.exe").string() +
           "' carries launcher 0.0.1, not " ONEFILE_VERSION
           ": what it packs is not this release's launcher\n" +
           "onefile-pack: warning: '" + (dir / "onefile-stub-console.exe").string() +
           "' carries no launcher version, not " ONEFILE_VERSION
           ": what it packs is not this release's launcher\n"},
      {"", "1.\x1b[2J", "console.exe' carries launcher 1.?[2J, not"},
  };
  for (const auto& stubs : beside) {
    write_bytes(dir / "onefile-stub.exe", to_string(fake_stub(stubs.window)));
    write_bytes(dir / "onefile-stub-console.exe", to_string(fake_stub(stubs.console)));
    // An empty window version here means that there is no such stub at all, so its file is removed
    // again. An empty console version leaves a stub in place that carries no version, which is
    // reported.
    if (stubs.window.empty()) fs::remove(dir / "onefile-stub.exe");
    ToolRun copy = run_command({(dir / "onefile-pack").string(), "--version"});
    EXPECT_EQ(copy.status, 0);
    // The warnings go to standard error only, so a script that reads the version gets the same
    // text whatever stubs are there.
    EXPECT_EQ(copy.out, version.out);
    if (stubs.err.empty() || stubs.err.rfind("onefile-pack", 0) == 0) {
      EXPECT_EQ(copy.err, stubs.err) << stubs.window;
    } else {
      EXPECT_EQ(contains(copy.err, stubs.err), "");
      // A stub that does not exist must not be mentioned.
      EXPECT_EQ(copy.err.find("onefile-stub.exe"), std::string::npos) << copy.err;
    }
  }
  fs::remove(dir / "onefile-pack");
  fs::remove(dir / "onefile-stub.exe");
  fs::remove(dir / "onefile-stub-console.exe");

  write_bytes(dir / "app/app.exe", pe_lookalike());
  struct Case {
    const char* what;
    std::string block;  // the stub's version block, none when empty
    std::string text;   // as list shows it
    std::string json;
  };
  // The version block is text from a file, so characters a terminal would act on are shown as '?',
  // here the escape character and the line break. The block of 40 digits has no closing zero in
  // reach, and the reader stops after 32.
  const std::vector<Case> cases = {
      {"this build's", ONEFILE_VERSION, ONEFILE_VERSION, "\"" ONEFILE_VERSION "\""},
      {"no block (an older stub)", "", "unknown", "null"},
      {"control characters", "1.\x1b[2J\n", "1.?[2J?", "\"1.?[2J?\""},
      {"no terminator", std::string(40, '9'), std::string(32, '9'),
       "\"" + std::string(32, '9') + "\""},
  };
  for (const Case& c : cases) {
    write_bytes(dir / "stub.exe", to_string(fake_stub(c.block)));
    std::string exe = (dir / "x.exe").string();
    ToolRun build =
        run_tool({"build", "--root", (dir / "app").string(), "--main", "app.exe", "-o", exe,
                  "--stub", (dir / "stub.exe").string(), "--quiet", "--app-id", "v"});
    ASSERT_EQ(build.status, 0) << c.what;
    // A stub of another release is named; the executable still gets it, as asked.
    bool other = !c.block.empty() && c.block != ONEFILE_VERSION;
    // The warning is compared with the cleaned text and not with the raw block, so the control
    // characters and the digits beyond 32 must not reach standard error either.
    EXPECT_EQ(build.err, other ? "onefile-pack: warning: '" + (dir / "stub.exe").string() +
                                     "' carries launcher " + c.text +
                                     ", not " ONEFILE_VERSION
                                     ": the executable gets that release's launcher\n"
                               : std::string())
        << c.what;
    ToolRun list = run_tool({"list", exe});
    EXPECT_EQ(contains(list.out, "\nlauncher version: " + c.text + "\n"), "") << c.what;
    ToolRun json = run_tool({"list", "--json", exe});
    EXPECT_EQ(contains(json.out, "\"launcher_version\": " + c.json + ",\n"), "") << c.what;
  }
}

TEST(Cli, TemplatesOutsideTheUsersOwnFoldersAreWarnedAbout) {
  TempDir dir;
  write_bytes(dir / "app/app.exe", pe_lookalike());
  write_bytes(dir / "stub.exe", to_string(fake_stub()));
  // What counts is how the template starts. {home} passes in lower case, while the network path is
  // warned about although {CACHE_DIR} occurs further on in it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"{CACHE_DIR}\\Vendor\\App", false}, {"{home}\\.app", false},
      {"{TEMP}\\app-{RANDOM}", false},     {"{PROGRAM_DIR}\\app", true},
      {"C:\\ProgramData\\App", true},      {"\\\\server\\share\\{CACHE_DIR}", true},
  };
  for (const auto& [directory_template, warned] : cases) {
    std::string exe = (dir / "x.exe").string();
    ToolRun build = run_tool({"build", "--root", (dir / "app").string(), "--main", "app.exe", "-o",
                              exe, "--stub", (dir / "stub.exe").string(), "--quiet", "--template",
                              directory_template, "--app-id", "template-test"});
    // A warned template is still used, so the status is 0 in both kinds of case, and only standard
    // error tells them apart.
    EXPECT_EQ(build.status, 0) << directory_template << ": " << build.err;
    if (warned) {
      EXPECT_EQ(build.err, "onefile-pack: warning: the directory template '" + directory_template +
                               "' does not start with {CACHE_DIR}, {HOME} or {TEMP}: a folder "
                               "that other users can write to lets them replace what the "
                               "executable starts\n");
    } else {
      EXPECT_EQ(build.err, "") << directory_template;
    }
  }
}

// What the GUI stub shows on a long first start: the product's name, the default line or one
// of the packer's, or nothing at all; `list` shows each, and escapes what a terminal would obey.
TEST(Cli, TheProgressWindowsSettingsAreWrittenAndListed) {
  TempDir dir;
  write_bytes(dir / "app/app.exe", pe_lookalike());
  write_bytes(dir / "stub.exe", to_string(fake_stub()));
  const struct {
    std::vector<std::string> options;
    std::string display_name, window, text, json;
  } cases[] = {
      {{},
       "app",
       "on a first start that unpacks for over half a second",
       "Preparing app for its first start\u2026",
       "\"display_name\": \"app\", \"progress_window\": true, \"progress_text\": \"Preparing app "
       "for its first start\u2026\"}"},
      {{"--product", "Lumen", "--progress-text", "Erster Start von Lumen wird vorbereitet \u2026"},
       "Lumen",
       "on a first start that unpacks for over half a second",
       "Erster Start von Lumen wird vorbereitet \u2026",
       "\"progress_text\": \"Erster Start von Lumen wird vorbereitet \u2026\"}"},
      {{"--no-progress-window"},
       "app",
       "off",
       "Preparing app for its first start\u2026",
       "\"progress_window\": false"},
      {{"--progress-text", "\u202Eevil\x1B[2J"},
       "app",
       "on a first start that unpacks for over half a second",
       "\\u202Eevil\\x1B[2J",
       "\"progress_text\": \"\\u202eevil\\u001b[2J\"}"},
  };
  for (const auto& c : cases) {
    // The output's name is the display name where no product is given.
    std::string exe = (dir / "app.exe").string();
    std::vector<std::string> args = {
        "build", "--root", (dir / "app").string(),      "--main", "app.exe", "-o",
        exe,     "--stub", (dir / "stub.exe").string(), "--quiet"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ToolRun build = run_tool(args);
    ASSERT_EQ(build.status, 0) << build.err;
    ToolRun list = run_tool({"list", exe});
    // The keys start with a line break so that they match only at the beginning of a line.
    EXPECT_EQ(line_after(list.out, "\ndisplay name: "), c.display_name);
    EXPECT_EQ(line_after(list.out, "\nprogress window: "), c.window);
    // With the window turned off the listing still shows the default text, so the setting and the
    // text are kept apart.
    EXPECT_EQ(line_after(list.out, "\nprogress text: "), c.text);
    ToolRun json = run_tool({"list", "--json", exe});
    EXPECT_EQ(contains(json.out, c.json), "");
  }
  ToolRun both = run_tool({"build", "--root", (dir / "app").string(), "--main", "app.exe", "-o",
                           (dir / "y.exe").string(), "--stub", (dir / "stub.exe").string(),
                           "--progress-text", "x", "--no-progress-window"});
  // The two options contradict each other, which is a mistake in the command line and so exits 2,
  // before any output is made.
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(contains(both.err, "--progress-text and --no-progress-window exclude each other"), "");
  EXPECT_FALSE(fs::exists(dir / "y.exe"));
}

}  // namespace
