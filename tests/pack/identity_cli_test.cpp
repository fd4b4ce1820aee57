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
  EXPECT_EQ(same.out.find("one application?"), std::string::npos) << same.out;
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
