// What the tool writes never destroys what the user has: the output is never one of the
// inputs, never a device or a folder, never '-'; its temporary files go when the tool is
// interrupted, and those of a run that was killed go with the next build of that output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "pack/pack_test_support.h"
#include "pack/tool_run.h"

extern char** environ;

namespace {

using namespace packtest;

// An application folder and a stub beside it.
struct Workshop {
  TempDir dir;
  fs::path app = dir / "app";
  std::string stub = (dir / "stub.exe").string();
  Workshop() {
    write_bytes(app / "app.exe", pe_lookalike());
    write_bytes(app / "lib.dll", "library");
    write_bytes(dir / "stub.exe", to_string(fake_stub()));
    write_bytes(dir / "app.ico", "not an icon, never read");
  }
  std::vector<std::string> build(const std::string& output, const std::string& level = "1") const {
    return {"build",  "--root", app.string(), "--main", "app.exe",  "-o",      output,
            "--stub", stub,     "--level",    level,    "--app-id", "workshop"};
  }
};

TEST(CliOutput, AnOutputThatIsAnInputADeviceOrAFolderIsRefusedAndNothingChanges) {
  struct Case {
    const char* what;
    std::function<std::vector<std::string>(const Workshop&)> args;
    int status;
    std::string problem;
  };
  const Case cases[] = {
      {"the main program", [](const Workshop& w) { return w.build((w.app / "app.exe").string()); },
       1, "the output is the main program"},
      {"another file of the package",
       [](const Workshop& w) { return w.build((w.app / "lib.dll").string()); }, 1,
       "the output is the package's file 'lib.dll'"},
      {"the root", [](const Workshop& w) { return w.build(w.app.string()); }, 1,
       "the output is a folder"},
      {"the stub", [](const Workshop& w) { return w.build(w.stub); }, 1,
       "which this command reads"},
      {"the icon",
       [](const Workshop& w) {
         std::vector<std::string> args = w.build((w.dir / "app.ico").string());
         args.insert(args.end(), {"--icon", (w.dir / "app.ico").string()});
         return args;
       },
       1, "which this command reads"},
      {"a pipe",
       [](const Workshop& w) {
         mkfifo((w.dir / "pipe").c_str(), 0600);
         return w.build((w.dir / "pipe").string());
       },
       1, "exists and is not a regular file"},
      {"a device", [](const Workshop& w) { return w.build("/dev/null"); }, 1,
       "exists and is not a regular file"},
      {"standard output", [](const Workshop& w) { return w.build("-"); }, 2, "-o - would write"},
      {"no name", [](const Workshop& w) { return w.build(""); }, 2,
       "-o needs the name of the file to write"},
      {"a folder that does not exist",
       [](const Workshop& w) { return w.build((w.dir / "dist/app.exe").string()); }, 1,
       "/dist' does not exist; make it first: nothing written"},
      {"below a file",
       [](const Workshop& w) { return w.build((w.app / "lib.dll/app.exe").string()); }, 1,
       "/lib.dll' is not a folder; make it first: nothing written"},
      {"the image of embed",
       [](const Workshop& w) {
         write_bytes(w.dir / "app.img", "image");
         return std::vector<std::string>{
             "embed",  "--image", (w.dir / "app.img").string(), "-o", (w.dir / "app.img").string(),
             "--stub", w.stub};
       },
       1, "which this command reads"},
      {"the image's own folder file",
       [](const Workshop& w) {
         return std::vector<std::string>{"image",
                                         "--root",
                                         w.app.string(),
                                         "--main",
                                         "app.exe",
                                         "-o",
                                         (w.app / "lib.dll").string()};
       },
       1, "the output is the package's file 'lib.dll'"},
  };
  for (const Case& c : cases) {
    Workshop workshop;
    std::vector<std::string> args = c.args(workshop);
    std::vector<std::string> before = list_tree(workshop.dir.path());
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.err;
    EXPECT_EQ(contains(run.err, c.problem), "") << c.what;
    EXPECT_EQ(list_tree(workshop.dir.path()), before) << c.what;
    EXPECT_EQ(read_bytes(workshop.app / "app.exe"), pe_lookalike()) << c.what;
    EXPECT_EQ(read_bytes(workshop.app / "lib.dll"), "library") << c.what;
    EXPECT_EQ(read_bytes(workshop.stub), to_string(fake_stub())) << c.what;
    EXPECT_FALSE(fs::exists("-")) << c.what;
  }
  struct stat device = {};
  ASSERT_EQ(stat("/dev/null", &device), 0);
  EXPECT_TRUE(S_ISCHR(device.st_mode));
}

// Names from the command line reach the terminal only escaped: in the summary, in warnings and
// in the errors of every kind of failure.
TEST(CliOutput, MessagesShowNamesWithoutRawControlOrBidirectionalCharacters) {
  const std::string odd = "q\x1b[2J\xe2\x80\xaex";  // an escape sequence and a right-to-left mark
  const std::string shown = "q\\x1B[2J\\u202Ex";
  const struct {
    const char* what;
    std::function<std::vector<std::string>(const Workshop&)> args;
    bool ok;
  } cases[] = {
      {"the summary of build",
       [&](const Workshop& w) { return w.build((w.dir / (odd + ".exe")).string()); }, true},
      {"the summary of image",
       [&](const Workshop& w) {
         return std::vector<std::string>{"image",
                                         "--root",
                                         w.app.string(),
                                         "--main",
                                         "app.exe",
                                         "-o",
                                         (w.dir / (odd + ".img")).string()};
       },
       true},
      {"a file that cannot be opened",
       [&](const Workshop&) {
         return std::vector<std::string>{"list", odd};
       },
       false},
      {"a folder that does not exist",
       [&](const Workshop& w) { return w.build((w.dir / odd / "app.exe").string()); }, false},
      {"a usage error",
       [&](const Workshop& w) {
         std::vector<std::string> args = w.build((w.dir / "x.exe").string());
         args.insert(args.end(), {"--execution-level", odd});
         return args;
       },
       false},
  };
  for (const auto& c : cases) {
    Workshop workshop;
    ToolRun run = run_tool(c.args(workshop));
    EXPECT_EQ(run.status == 0, c.ok) << c.what << "\n" << run.err;
    const std::string& text = c.ok ? run.out : run.err;
    EXPECT_EQ(contains(text, shown), "") << c.what;
    for (const std::string& raw : {std::string("\x1b"), std::string("\xe2\x80\xae")}) {
      EXPECT_EQ((run.out + run.err).find(raw), std::string::npos) << c.what << ": " << text;
    }
  }
  // One file is one file.
  Workshop workshop;
  std::vector<std::string> args = workshop.build((workshop.dir / "one.exe").string());
  args.insert(args.end(), {"--exclude", "lib.dll"});
  ToolRun one = run_tool(args);
  EXPECT_EQ(contains(one.out, "one.exe: 1 file, " + std::to_string(pe_lookalike().size()) +
                                  " bytes packed into "),
            "");
}

TEST(CliOutput, AnEarlierOutputInsideTheFolderIsLeftOutOfTheNextBuild) {
  Workshop workshop;
  std::string output = (workshop.app / "packed.exe").string();
  for (int round = 0; round < 2; ++round) {
    ToolRun run = run_tool(workshop.build(output));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(contains(run.err,
                       "the output lies inside the folder being packed; it is left out "
                       "of the package"),
              "");
    // The count and the bytes are the folder's own, not the output's that replaced a file.
    EXPECT_EQ(contains(run.out,
                       ": 2 files, " + std::to_string(pe_lookalike().size() + 7) + " bytes packed"),
              "")
        << round;
    ToolRun list = run_tool({"list", output});
    EXPECT_EQ(contains(list.out, " lib.dll\n"), "");
    EXPECT_EQ(list.out.find(" packed.exe\n", list.out.find("flags size")), std::string::npos)
        << list.out;
  }
}

pid_t start_tool(const std::vector<std::string>& args) {
  std::vector<std::string> words = {ONEFILE_PACK_TOOL};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::vector<std::string> beside_output(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Slow enough to be caught while writing: text at the highest level on one thread.
TEST(CliOutput, AnInterruptedBuildLeavesNoTemporaryFile) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    Workshop workshop;
    std::string text;
    for (uint32_t i = 0; text.size() < (24u << 20); ++i)
      text += "entry " + std::to_string(i) + "\n";
    write_bytes(workshop.app / "data.txt", text);
    fs::create_directories(workshop.dir / "out");
    std::vector<std::string> args = workshop.build((workshop.dir / "out/app.exe").string(), "22");
    args.insert(args.end(), {"--threads", "1", "--quiet"});
    pid_t tool = start_tool(args);
    bool writing = false;
    for (int i = 0; i < 6000 && !writing; ++i) {
      writing = !beside_output(workshop.dir / "out").empty();
      if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(writing) << "the tool never started to write";
    kill(tool, signal_number);
    int status = 0;
    ASSERT_EQ(waitpid(tool, &status, 0), tool);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    EXPECT_EQ(beside_output(workshop.dir / "out"), std::vector<std::string>()) << signal_number;
  }
}

TEST(CliOutput, ABuildClearsTheTemporaryFilesOfItsOutputThatAKilledRunLeft) {
  Workshop workshop;
  // A process that has ended: its id names no writer any more.
  pid_t ended = fork();
  if (ended == 0) _exit(0);
  waitpid(ended, nullptr, 0);
  const std::string gone = std::to_string(ended), alive = std::to_string(getpid());
  fs::path out = workshop.dir / "out";
  const std::vector<std::pair<std::string, bool>> files = {
      {"app.exe.image-partial-" + gone + "-12345", true},
      {"app.exe.partial-" + gone + "-7", true},
      // Its writer still runs.
      {"app.exe.image-partial-" + alive + "-12345", false},
      // Not of the form this tool writes, or not of this output.
      {"app.exe.image-partial-12345", false},
      {"app.exe.image-partial-" + gone + "-1.bak", false},
      {"other.exe.image-partial-" + gone + "-1", false},
      {"app.exe.old", false},
  };
  for (const auto& [name, removed] : files) write_bytes(out / name, "partial");
  fs::create_directories(out / ("app.exe.partial-" + gone + "-8"));
  ToolRun run = run_tool(workshop.build((out / "app.exe").string()));
  EXPECT_EQ(run.status, 0) << run.err;
  for (const auto& [name, removed] : files) {
    EXPECT_EQ(fs::exists(out / name), !removed) << name;
    EXPECT_EQ(run.err.find(name) != std::string::npos, removed) << name << ": " << run.err;
  }
  EXPECT_TRUE(fs::is_directory(out / ("app.exe.partial-" + gone + "-8")));
  EXPECT_TRUE(fs::exists(out / "app.exe"));
}

}  // namespace

namespace {

using namespace packtest;

// The tool copied into a folder of its own with both stubs beside it, as a release lays it
// out: the window stub and the console stub tell themselves apart by their subsystem.
struct ToolWithStubs {
  TempDir dir;
  std::string tool = (dir / "bin/onefile-pack").string();
  ToolWithStubs() {
    fs::create_directories(dir / "bin");
    fs::copy_file(ONEFILE_PACK_TOOL, tool);
    std::vector<uint8_t> window = fake_stub(), console = fake_stub();
    size_t pe = console[0x3C] | console[0x3D] << 8;
    console[pe + 24 + 68] = 3;
    write_bytes(dir / "bin/onefile-stub.exe", to_string(window));
    write_bytes(dir / "bin/onefile-stub-console.exe", to_string(console));
  }
};

TEST(CliStub, TheStubFollowsTheMainProgramUnlessTheCommandLineSaysOtherwise) {
  ToolWithStubs kit;
  std::string console_program = pe_lookalike();
  console_program[0x44 + 20 + 68] = 3;
  const struct {
    const char* main;
    std::vector<std::string> options;
    bool console;
    std::string why;
    std::string listed;
  } cases[] = {
      {"gui.exe",
       {},
       false,
       "window stub (the main program is a window program)",
       "main program: a window program; the stub follows it"},
      {"cli.exe",
       {},
       true,
       "console stub (the main program is a console program)",
       "main program: a console program; the stub follows it"},
      {"cli.exe",
       {"--gui"},
       false,
       "window stub (--gui)",
       "main program: a console program; the stub was chosen on the command line"},
      {"gui.exe",
       {"--console"},
       true,
       "console stub (--console)",
       "main program: a window program; the stub was chosen on the command line"},
      // list reads only the headers of a main program larger than they are.
      {"big.exe",
       {},
       true,
       "console stub (the main program is a console program)",
       "main program: a console program; the stub follows it"},
  };
  for (const auto& c : cases) {
    for (const char* command : {"build", "embed"}) {
      TempDir dir;
      write_bytes(dir / "app/gui.exe", pe_lookalike());
      write_bytes(dir / "app/cli.exe", console_program);
      write_bytes(dir / "app/big.exe", console_program + noise(300 << 10, 7));
      std::string exe = (dir / "out.exe").string(), img = (dir / "app.img").string();
      std::vector<std::string> args = {kit.tool,   "build",    "--root", (dir / "app").string(),
                                       "--main",   c.main,     "-o",     exe,
                                       "--app-id", "stub-test"};
      if (std::string(command) == "embed") {
        ToolRun image = run_tool(
            {"image", "--root", (dir / "app").string(), "--main", c.main, "-o", img, "--quiet"});
        ASSERT_EQ(image.status, 0) << image.err;
        args = {kit.tool, "embed", "--image", img, "-o", exe, "--app-id", "stub-test"};
      }
      args.insert(args.end(), c.options.begin(), c.options.end());
      ToolRun run = run_command(args);
      ASSERT_EQ(run.status, 0) << c.main << " " << command << "\n" << run.err;
      EXPECT_EQ(contains(run.out, "; " + c.why + "\n"), "") << command;
      ToolRun list = run_tool({"list", exe});
      EXPECT_EQ(contains(list.out, c.console ? "\nstub: console (" : "\nstub: GUI ("), "")
          << c.main << " " << command;
      EXPECT_EQ(contains(list.out, "\n" + c.listed + "\n"), "") << c.main << " " << command;
      ToolRun json = run_tool({"list", "--json", exe});
      EXPECT_EQ(
          contains(json.out, std::string("\"stub\": \"") + (c.console ? "console" : "gui") +
                                 "\", \"main_program\": \"" +
                                 (c.main == std::string("gui.exe") ? "gui" : "console") + "\""),
          "");
    }
  }
  TempDir dir;
  // An image that names no program gets the window stub, and the summary does not call it one.
  write_bytes(dir / "junk.img", "not an image");
  ToolRun junk = run_command({kit.tool, "embed", "--image", (dir / "junk.img").string(), "-o",
                              (dir / "junk.exe").string(), "--app-id", "t", "--allow-invalid"});
  EXPECT_EQ(junk.status, 0) << junk.err;
  EXPECT_EQ(contains(junk.out, "; window stub (no console program was read as the main program)"),
            "");
  write_bytes(dir / "app/gui.exe", pe_lookalike());
  // Laid out as scripts/build.sh lays out build/bin: the stubs' notices beside them.
  ToolRun missing = run_command({kit.tool, "notices"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(contains(missing.err, "onefile-stub-notices.txt': no such file"), "");
  write_bytes(kit.dir / "bin/onefile-stub-notices.txt", "the notices\n");
  ToolRun notices = run_command({kit.tool, "notices"});
  EXPECT_EQ(notices.status, 0) << notices.err;
  EXPECT_EQ(notices.out, "the notices\n");
  for (const std::vector<std::string>& clash :
       {std::vector<std::string>{"--console", "--gui"}, {"--gui", "--stub", "x.exe"}}) {
    std::vector<std::string> args = {kit.tool, "build",   "--root", (dir / "app").string(),
                                     "--main", "gui.exe", "-o",     (dir / "out.exe").string()};
    args.insert(args.end(), clash.begin(), clash.end());
    ToolRun run = run_command(args);
    EXPECT_EQ(run.status, 2) << clash[1];
    EXPECT_EQ(contains(run.err, "exclude each other"), "");
  }
}

}  // namespace
