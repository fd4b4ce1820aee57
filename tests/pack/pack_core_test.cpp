// The packing library on the host: the name rules, the settings check, the folder walk, and
// reading images back (list, verify, extract, and finding the image in a packed executable).
#include "pack_core.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "image/descriptor.h"
#include "image/image_format.h"
#include "image/image_writer.h"
#include "integrity/checksum.h"
#include "pack/pack_test_support.h"

namespace {

using namespace packtest;

// The count is of copies, not bytes: repeating the two-byte "\xC3\xA9" 255 times gives 510 bytes.
// A count of 0 gives the empty string.
std::string repeat(const std::string& unit, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += unit;
  return text;
}

// ---- names ----

struct NameCase {
  std::string name;
  std::string problem;  // a fragment of the reason; "" when the name is fine
};

// Each case goes through name_problem, which answers with a reason in words, or with "" for a name
// it accepts. The length limits are counted in UTF-16 units although the names are UTF-8, so
// several cases sit exactly on a limit in units while their byte length is far from it.
TEST(NameProblem, AcceptsWhatWindowsAcceptsAndNamesTheReasonOtherwise) {
  // Three bytes in UTF-8, so a check that counted bytes would measure it wrongly.
  const std::string snowman = "\xE2\x98\x83";    // one UTF-16 unit
  // Four bytes in UTF-8 and a surrogate pair in UTF-16, so counting code points would come out at
  // half the real length.
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  // The longest accepted names add up as 15 * (255 + 1) + 255 = 4095 and 16 * (127 * 2 + 1) + 7 *
  // 2 + 1 = 4095. One unit more is refused, as 4096 letters or as 2048 emoji. Components have
  // their own limit of 255: 255 times the two-byte é passes, 128 emoji make 256 units and fail.
  // Some literals are split in two because a hex escape swallows every hex digit after it: "\x01b"
  // would be the single character 0x1B.
  const NameCase cases[] = {
      {"app.exe", ""},
      {"sub\\deeper\\lib.dll", ""},
      {"with space\\a.b.c", ""},
      {".hidden", ""},
      {"..dots", ""},
      {"a..b", ""},
      {"\xC3\xBCnic\xC3\xB6"
       "de\\" +
           snowman,
       ""},
      {"CONSOLE.txt", ""},
      {"NULL", ""},
      {"COM10", ""},
      {"LPT", ""},
      {"xCOM1", ""},
      {repeat(repeat("a", 255) + "\\", 15) + repeat("a", 255), ""},          // 4095 units
      {repeat(repeat(emoji, 127) + "\\", 16) + repeat(emoji, 7) + "a", ""},  // 4095 units
      {repeat("\xC3\xA9", 255), ""},
      {"COM\xC2\xB9\xC2\xB9", ""},
      {"", "is empty"},
      {repeat("a", 4096), "4096 UTF-16 units long"},
      {repeat(emoji, 2048), "4096 UTF-16 units long"},
      {"\\abs.txt", "is absolute"},
      {"/abs.txt", "is absolute"},
      {"C:\\x.txt", "names a drive"},
      {"c:x.txt", "names a drive"},
      {"a\\\\b", "empty component"},
      {"a\\", "empty component"},
      {".\\a", "'.' component"},
      {"a\\..\\b", "'..' component"},
      {"..", "'..' component"},
      {"file.txt:stream", "alternate data stream"},
      {"a<b", "'<'"},
      {"a>b", "'>'"},
      {"a\"b", "'\"'"},
      {"a/b", "'/'"},
      {"a|b", "'|'"},
      {"a?b", "'?'"},
      {"a*b", "'*'"},
      {std::string("a\x01"
                   "b"),
       "control character 0x01"},
      {std::string("a\x1F"), "control character 0x1F"},
      {"name.", "ending in a dot or a space"},
      {"dir.\\x", "ending in a dot or a space"},
      {"name ", "ending in a dot or a space"},
      {"CON", "reserved device name 'CON'"},
      {"sub\\prn.txt", "reserved device name 'prn'"},
      {"Aux.tar.gz", "reserved device name 'Aux'"},
      {"nul .txt", "reserved device name 'nul'"},
      {"com1", "reserved device name"},
      {"COM9.dll", "reserved device name"},
      {"lpt5.x", "reserved device name"},
      {"LPT\xC2\xB9", "reserved device name"},
      {"COM0", "reserved device name 'COM0'"},
      {"sub\\lpt0.txt", "reserved device name 'lpt0'"},
      {"com\xC2\xB2.log", "reserved device name"},
      {"LPT\xC2\xB3", "reserved device name"},
      {"a\\" + repeat("b", 256) + "\\c", "a component of 256 UTF-16 units, more than the 255"},
      {repeat(emoji, 128), "a component of 256 UTF-16 units"},
      {"conin$", "reserved device name"},
      {"\xFF"
       "abc",
       "not valid UTF-8"},
      {"\xC0\xAF", "not valid UTF-8"},      // overlong '/'
      {"\xED\xA0\x80", "not valid UTF-8"},  // an encoded surrogate
      {"\xE2\x98", "not valid UTF-8"},      // cut short
  };
  for (const NameCase& c : cases) {
    std::string problem = pack::name_problem(c.name);
    // Empty expectations need their own branch: find("") matches at position 0 in every string, so
    // the search below would accept a name that was wrongly refused.
    if (c.problem.empty()) {
      // Names here run to thousands of bytes; forty are enough to recognise the case in a failure
      // message.
      EXPECT_EQ(problem, "") << c.name.substr(0, 40);
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos)
          << c.name.substr(0, 40) << " gave: " << problem;
    }
  }
}

// name_clashes takes the whole list and returns one message per clash. Two things count as a clash
// once case is ignored: two names for the same file, and a file whose name is also a folder on
// another name's path.
TEST(NameClashes, FindsNamesThatMeetOnACaseBlindFileSystem) {
  // The same file name in two folders is fine, and so are two spellings of one folder, sub and
  // SUB, as long as the files in it differ.
  EXPECT_TRUE(pack::name_clashes({"a.dll", "b.dll", "sub\\a.dll", "SUB\\b.dll"}).empty());
  // ASSERT_EQ returns from the enclosing function, here just the lambda, so a wrong count skips
  // the access to clashes[0] but the calls below still run.
  auto one = [](std::vector<std::string> names, const std::string& fragment) {
    std::vector<std::string> clashes = pack::name_clashes(names);
    ASSERT_EQ(clashes.size(), 1u) << names.front();
    EXPECT_NE(clashes[0].find(fragment), std::string::npos) << clashes[0];
  };
  // The message quotes both names in their own spelling, not in the folded form used for the
  // comparison.
  one({"App.exe", "lib.dll", "APP.EXE"}, "'App.exe' and 'APP.EXE' are the same file");
  one({"d\\\xC3\xA9t\xC3\xA9.txt", "D\\\xC3\x89T\xC3\x89.TXT"}, "same file");  // é / É
  one({"\xD0\xB4\xD0\xB0.txt", "\xD0\x94\xD0\x90.txt"}, "same file");          // да / ДА
  // The folder is not listed by itself. It exists because a file lies in it, so folders have to be
  // derived from the paths.
  one({"plugins", "Plugins\\x.dll"}, "'plugins' is a file and also a folder of 'Plugins\\x.dll'");
  // Names that sort between a file and its contents byte by byte do not hide the clash.
  one({"a\\c\\d", "a!b", "A", "a b\\x"}, "'A' is a file and also a folder of 'a\\c\\d'");
  // Here the clash sits one level down: the second path uses Y.DLL as a folder, which is the file
  // y.dll of the first.
  one({"x\\y.dll", "x\\Y.DLL\\z"}, "'x\\y.dll' is a file and also a folder of 'x\\Y.DLL\\z'");
  // A shared beginning is no clash. '!' (0x21) and '-' (0x2D) sort before the backslash (0x5C) and
  // 'b' after it, so these names surround the place where contents of a folder 'a' would sort, yet
  // none of them lies in such a folder.
  EXPECT_TRUE(pack::name_clashes({"a", "a!b", "a-b\\x", "ab\\x"}).empty());
}

// The shape that made the check quadratic: many names, each a long chain of short folders.
TEST(NameClashes, DeepChainsOfShortFolders) {
  // 2044 folders of two characters make 4088 units. The seven characters of the tail bring each
  // name to 4095, the longest that name_problem accepts.
  std::string chain = repeat("a\\", 2044);
  std::vector<std::string> names;
  for (int i = 0; i < 512; ++i) {
    // Room for 'a', six digits and the terminating zero. The numbers stay below 512, so snprintf
    // does not cut the tail short.
    char tail[8];
    std::snprintf(tail, sizeof tail, "a%06d", i);
    names.push_back(chain + tail);
  }
  // Guards the arithmetic above: if the chain or the tail changes, the test stops here rather than
  // go on with names of another length.
  ASSERT_EQ(pack::utf8_to_utf16(names[0]).size(), 4095u);
  // 512 names of 2045 components each are more than a million components, differing just in the
  // last one. No time is measured, so a slow check would show merely as a long run.
  EXPECT_TRUE(pack::name_clashes(names).empty());

  // This name has 1001 components, and every chain passes through that folder. It therefore
  // collides with all the other names at once, yet a single message is expected for it, not one
  // for each.
  names.push_back(repeat("A\\", 1000) + "A");  // a file where the others have a folder
  // Differs from names[7] in the case of one letter of the last component, so the whole chain has
  // to match before the two are found to be the same file.
  names.push_back(chain + "A000007");
  std::vector<std::string> clashes = pack::name_clashes(names);
  // The order matters to the checks below: the file that is also a folder is reported first, the
  // repeated file second.
  ASSERT_EQ(clashes.size(), 2u);
  EXPECT_NE(clashes[0].find("is a file and also a folder of"), std::string::npos) << clashes[0];
  EXPECT_NE(clashes[1].find("are the same file on Windows"), std::string::npos) << clashes[1];
}

// ---- settings ----

struct SettingsCase {
  const char* what;
  // Applied to a fresh set of defaults, so a case spells out just what it changes.
  std::function<void(pack::Settings*)> change;
  std::string problem;  // "" when the settings are fine
};

TEST(CheckSettings, TemplateScansCleanlyAndEverySettingFitsItsField) {
  const std::string long_key(1024, 'K');
  const SettingsCase cases[] = {
      {"defaults", [](pack::Settings*) {}, ""},
      {"every key, any case",
       [](pack::Settings* s) {
         s->directory_template =
             "{temp}{PROGRAM}{Program_Base}{PROGRAM_DIR}{PID}{HOME}{CACHE_DIR}{COMPANY}{PRODUCT}"
             "{VERSION}{FILE_VERSION}{PRODUCT_VERSION}{RANDOM}{TIME_US}{TIME}";
       },
       ""},
      {"template of 2047 units",
       [](pack::Settings* s) { s->directory_template = "{TEMP}\\" + std::string(2040, 'x'); }, ""},
      {"company of 255 units", [](pack::Settings* s) { s->company = std::string(255, 'c'); }, ""},
      {"unknown key", [](pack::Settings* s) { s->directory_template = "{CACHE_DIR}\\{NOPE}"; },
       "unknown key '{NOPE}'"},
      {"empty key", [](pack::Settings* s) { s->directory_template = "{TEMP}\\{}x"; }, "empty key"},
      {"stray close", [](pack::Settings* s) { s->directory_template = "{TEMP}\\a}b"; },
       "stray '}'"},
      {"restarted key", [](pack::Settings* s) { s->directory_template = "{XX{HOME}\\a"; },
       "stray '{'"},
      {"key left open", [](pack::Settings* s) { s->directory_template = "{TEMP}\\abc{HOME"; },
       "left open"},
      {"key too long",
       [&](pack::Settings* s) { s->directory_template = "{TEMP}\\{" + long_key + "}"; },
       "longer than 1023"},
      {"empty template", [](pack::Settings* s) { s->directory_template = ""; }, "is empty"},
      // Paths the launcher would take literally, against what the packer meant.
      {"relative folder", [](pack::Settings* s) { s->directory_template = "MyApp"; },
       "is relative: it would unpack below whatever folder the user starts the program from; "
       "start with {CACHE_DIR}, {HOME} or {TEMP}"},
      {"relative to a key that is no folder",
       [](pack::Settings* s) { s->directory_template = "{PRODUCT}\\{CACHE_DIR}"; }, "is relative"},
      {"Windows' variable",
       [](pack::Settings* s) { s->directory_template = "%LOCALAPPDATA%\\MyApp"; },
       "names a variable as %VAR%, which the launcher does not expand: start with {CACHE_DIR}, "
       "{HOME} or {TEMP}"},
      {"a shell's variable", [](pack::Settings* s) { s->directory_template = "$HOME/MyApp"; },
       "names a variable as $VAR, which the launcher does not expand: start with {CACHE_DIR}"},
      {"a shell's variable around a key",
       [](pack::Settings* s) { s->directory_template = "${HOME}\\MyApp"; }, "as $VAR"},
      {"out of the cache",
       [](pack::Settings* s) { s->directory_template = "{CACHE_DIR}\\..\\..\\x"; },
       "has a '..' component, which leaves the folder it names; name the folder itself and start "
       "with {CACHE_DIR}, {HOME} or {TEMP}"},
      {"out of the cache with slashes",
       [](pack::Settings* s) { s->directory_template = "{HOME}/x/../../y"; }, "'..' component"},
      {"angle brackets", [](pack::Settings* s) { s->directory_template = "{CACHE_DIR}\\a<b>"; },
       "contains '<', which Windows refuses in a path"},
      {"a colon after the start",
       [](pack::Settings* s) { s->directory_template = "{CACHE_DIR}\\a:b"; }, "contains ':'"},
      {"a bar on a drive", [](pack::Settings* s) { s->directory_template = "C:\\x|y"; },
       "contains '|'"},
      {"a control character", [](pack::Settings* s) { s->directory_template = "{TEMP}\\a\tb"; },
       "contains a control character"},
      {"a drive", [](pack::Settings* s) { s->directory_template = "D:/Apps/{PRODUCT}"; }, ""},
      {"a share", [](pack::Settings* s) { s->directory_template = "\\\\host\\share\\x"; }, ""},
      {"beside the program",
       [](pack::Settings* s) { s->directory_template = "{PROGRAM_BASE}.data\\x"; }, ""},
      {"dots, percent and dollar inside names",
       [](pack::Settings* s) {
         s->directory_template = "{CACHE_DIR}\\a..b\\100%\\$1\\{PRODUCT}..x";
       },
       ""},
      // Folder names Windows would not keep as written, and a user's folder itself.
      {"a folder name ending in a dot",
       [](pack::Settings* s) { s->directory_template = "{CACHE_DIR}\\MyApp.\\x"; },
       "has the folder name 'MyApp.' ending in a dot or a space, which Windows drops"},
      {"a key's folder ending in a space",
       [](pack::Settings* s) { s->directory_template = "{CACHE_DIR}\\{PRODUCT} "; },
       "has the folder name '{\u2026} ' ending in a dot or a space"},
      {"a device's name", [](pack::Settings* s) { s->directory_template = "{HOME}\\CON\\x"; },
       "has the folder name 'CON', which Windows keeps for a device"},
      {"a device's name before a key",
       [](pack::Settings* s) { s->directory_template = "{HOME}/nul.{VERSION}"; },
       "has the folder name 'nul.{\u2026}', which Windows keeps for a device"},
      {"a device's name on a drive", [](pack::Settings* s) { s->directory_template = "C:\\Com1"; },
       "'Com1', which Windows keeps"},
      {"the cache itself", [](pack::Settings* s) { s->directory_template = "{CACHE_DIR}"; },
       "names {CACHE_DIR} itself: the package's files would lie among everything else there; "
       "add a folder of the application's own ({CACHE_DIR}\\MyApp)"},
      {"the home folder itself", [](pack::Settings* s) { s->directory_template = "{home}\\.\\"; },
       "names {home} itself"},
      {"the temporary folder itself", [](pack::Settings* s) { s->directory_template = "{TEMP}/"; },
       "names {TEMP} itself"},
      // The keys whose values are known at packing time count with those values.
      {"a product that Windows refuses in a path",
       [](pack::Settings* s) {
         s->directory_template = "{CACHE_DIR}\\{Company}\\{PRODUCT}";
         s->company = "Example";
         s->product = "Tool: <beta>";
       },
       "the directory template '{CACHE_DIR}\\{Company}\\{PRODUCT}' contains ':', which Windows "
       "refuses in a path (with {Company} as 'Example', {PRODUCT} as 'Tool: <beta>')"},
      {"a version with a control character",
       [](pack::Settings* s) {
         s->directory_template = "{CACHE_DIR}\\App\\{VERSION}";
         s->version = "1.2\x1b[31m";
       },
       "contains a control character, which Windows refuses in a path (with {VERSION} as "
       "'1.2\\x1B[31m')"},
      {"a company that leaves the folder",
       [](pack::Settings* s) {
         s->directory_template = "{CACHE_DIR}\\{COMPANY}\\x";
         s->company = "..";
       },
       "has a '..' component"},
      {"a product ending in a dot",
       [](pack::Settings* s) {
         s->directory_template = "{HOME}\\Apps\\{PRODUCT}";
         s->product = "Acme Inc.";
       },
       "has the folder name 'Acme Inc.' ending in a dot or a space"},
      {"an empty company that leaves the cache itself",
       [](pack::Settings* s) {
         s->directory_template = "{CACHE_DIR}\\{COMPANY}";
         s->company = "";
       },
       "names {CACHE_DIR} itself"},
      {"values that make a sound path",
       [](pack::Settings* s) {
         s->directory_template = "{CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION}";
         s->company = "";
         s->product = "Node.js 100% $HOME";
         s->version = "20.1.0";
       },
       ""},
      {"'.' folders and names like devices'",
       [](pack::Settings* s) {
         s->directory_template = "{TEMP}\\.\\CONSOLE\\COM10\\nul_\\{CACHE_DIR}";
       },
       ""},
      {"template of 2048 units",
       [](pack::Settings* s) { s->directory_template = "{TEMP}\\" + std::string(2041, 'x'); },
       "the directory template"},
      {"company of 256 units", [](pack::Settings* s) { s->company = std::string(256, 'c'); },
       "the company"},
      {"product too long", [](pack::Settings* s) { s->product = std::string(300, 'p'); },
       "the product"},
      {"version too long", [](pack::Settings* s) { s->version = std::string(256, '1'); },
       "the version"},
      {"file version too long", [](pack::Settings* s) { s->file_version = std::string(256, '1'); },
       "the file version"},
      {"product version too long",
       [](pack::Settings* s) { s->product_version = std::string(256, '1'); },
       "the product version"},
      {"company not UTF-8", [](pack::Settings* s) { s->company = "Bad\xFF"; }, "not valid UTF-8"},
  };
  for (const SettingsCase& c : cases) {
    pack::Settings settings = pack::default_settings();
    c.change(&settings);
    if (c.problem.empty()) {
      EXPECT_NO_THROW(pack::check_settings(settings)) << c.what;
      continue;
    }
    try {
      pack::check_settings(settings);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const pack::PackError& error) {
      EXPECT_NE(std::string(error.what()).find(c.problem), std::string::npos)
          << c.what << " gave: " << error.what();
    }
  }
}

// The expected values are written out here, so a change to the defaults, such as a new version in
// the directory and in the three version fields, has to be made in this test too.
TEST(DefaultSettings, AreThoseTheStubCarries) {
  pack::Settings settings = pack::default_settings();
  EXPECT_EQ(settings.directory_template, "{CACHE_DIR}\\Tessaryn\\Runtime\\Pallidor\\1.5.0");
  EXPECT_EQ(settings.company, "Corvane, LLC");
  EXPECT_EQ(settings.product, "Pallidor");
  EXPECT_EQ(settings.version, "1.5.0.0");
  EXPECT_EQ(settings.file_version, "1.5.0.0");
  EXPECT_EQ(settings.product_version, "1.5.0.0");
}

// ---- the folder walk ----

std::vector<std::string> names_of(const std::vector<pack::InputFile>& files) {
  std::vector<std::string> names;
  for (const pack::InputFile& file : files) names.push_back(file.name);
  return names;
}

// collect_folder puts the main program first and sorts the rest by the bytes of their names: 'B'
// (0x42) before 'a' (0x61), then "a b" (space, 0x20), "a.dll" ('.', 0x2E) and "a\b" (backslash,
// 0x5C), and last the UTF-8 name that starts with 0xC3.
TEST(CollectFolder, MainFirstThenByteOrderWithBackslashesAndNoEmptyFolders) {
  TempDir dir;
  for (const char* name :
       {"z.dll", "bin/app.exe", "B.dll", "a/b/c.txt", "a.dll", "\xC3\xA4.txt", "a b/x"}) {
    // Every file holds its own relative path, which lets the last check tell whether an entry
    // points to the right source.
    write_bytes(dir / name, name);
  }
  // Replaces the text just written with something that passes for an executable; with the text,
  // the list of warnings would not be empty.
  write_bytes(dir / "bin/app.exe", pe_lookalike());
  // Folders without files leave no trace in the result, since it is a list of files.
  fs::create_directories(dir / "empty/folder");
  std::vector<std::string> warnings;
  std::vector<pack::InputFile> files = pack::collect_folder(dir.path(), "bin/app.exe", &warnings);
  EXPECT_EQ(names_of(files), (std::vector<std::string>{"bin\\app.exe", "B.dll", "a b\\x", "a.dll",
                                                       "a\\b\\c.txt", "z.dll", "\xC3\xA4.txt"}));
  EXPECT_TRUE(warnings.empty());
  // Entry 4 is "a\b\c.txt". Its name was converted to backslashes, while its source must still
  // open the file on the host.
  EXPECT_EQ(read_bytes(files[4].source), "a/b/c.txt");
}

// The caller may write the main program with either separator, and the name in the result is the
// one found on disk, not the one asked for.
TEST(CollectFolder, FindsTheMainProgramWhateverItsCaseAndSeparator) {
  TempDir dir;
  write_bytes(dir / "Bin/App.exe", pe_lookalike());
  write_bytes(dir / "other.dll", "x");
  EXPECT_EQ(pack::collect_folder(dir.path(), "Bin\\App.exe").front().name, "Bin\\App.exe");
  // Only reachable where the file system ignores case; elsewhere the file is missing.
  if (fs::exists(dir / "bin/app.EXE")) {
    // The request differs from the disk in case, and the entry still has to carry the spelling of
    // the disk.
    EXPECT_EQ(pack::collect_folder(dir.path(), "bin/app.EXE").front().name, "Bin\\App.exe");
  }
}

// The check looks at the content and not at the extension, as mz.exe is warned about too. It is a
// warning and no error: collect_folder returns normally, and the caller decides what to do with
// the message.
TEST(CollectFolder, WarnsWhenTheMainProgramIsNoWindowsExecutable) {
  TempDir dir;
  write_bytes(dir / "run.bat", "@echo off\r\n");
  std::string mz_only = pe_lookalike();
  // One changed byte makes the lookalike fail the check, which shows that the beginning of the
  // file alone does not satisfy it.
  mz_only[0x41] = 'X';
  write_bytes(dir / "mz.exe", mz_only);
  for (const char* main : {"run.bat", "mz.exe"}) {
    // A new list for each program, so that the count of 1 belongs to this call.
    std::vector<std::string> warnings;
    pack::collect_folder(dir.path(), main, &warnings);
    ASSERT_EQ(warnings.size(), 1u) << main;
    EXPECT_NE(warnings[0].find("does not look like a Windows executable"), std::string::npos);
  }
}

// ---- images ----

// A small application folder and its image from the packer itself.
struct Packed {
  // The paths in files lead into this folder. Tests read the sources again to compare contents, so
  // they need the object for as long as they do so.
  TempDir dir;
  std::vector<pack::InputFile> files;
  std::vector<uint8_t> image;

  // The inputs go into the subfolder app, and that alone is collected. Tests can then extract to a
  // sibling folder without changing what was packed. The four files cover content that does not
  // compress, content that compresses well and no content at all.
  Packed() {
    write_bytes(dir / "app/app.exe", pe_lookalike() + noise(5000, 1));
    // VerifyNamesEveryDamage makes the same noise again to find these bytes in the image, so size
    // and seed must stay equal in both places. 300000 bytes are also more than two Zstandard
    // blocks of 128 KiB.
    write_bytes(dir / "app/lib/b.dll", noise(300000, 2));
    write_bytes(dir / "app/empty.txt", "");
    // 5000 bytes. VerifyNamesEveryDamage changes this size by one through its lowest byte alone,
    // so a new length must not carry or borrow there.
    write_bytes(dir / "app/z.txt", repeat("text ", 1000));
    files = pack::collect_folder(dir / "app", "app.exe");
    pack::CompressionOptions options;
    options.level = 3;
    options.threads = 1;
    image = pack::build_image(files, options);
  }
};

// A round trip through the three readers: list_image reads the table, verify_image decodes the
// stream against it, and extract_image writes the files. The expected values come from the source
// files, not from the image.
TEST(Image, ListsVerifiesAndExtractsWhatWasPacked) {
  Packed packed;
  pack::ImageListing listing = pack::list_image(packed.image);
  // list_image reports a bad table in this field instead of throwing, so it has to be looked at
  // before the entries are relied on.
  EXPECT_EQ(listing.table_problem, "");
  EXPECT_EQ(listing.image_size, packed.image.size());
  ASSERT_EQ(listing.entries.size(), 4u);
  // The same order as packed.files, the main program first; the loop depends on it to pair entry i
  // with source i.
  const char* names[] = {"app.exe", "empty.txt", "lib\\b.dll", "z.txt"};
  for (size_t i = 0; i < 4; ++i) {
    const pack::ListedEntry& entry = listing.entries[i];
    std::string content = read_bytes(packed.files[i].source);
    EXPECT_EQ(entry.name, names[i]);
    EXPECT_EQ(entry.size, content.size());
    // A stored checksum of 0 means that there is none, which verify_image reports as a problem.
    // nonzero_checksum keeps real content away from that value.
    EXPECT_EQ(entry.checksum, nonzero_checksum(buffer_checksum(content.data(), content.size())));
    // The table has no separate count of entries; the flag on the fourth marks where it ends.
    EXPECT_EQ(entry.flags, i == 3 ? ENTRY_FLAG_LAST : 0u);
  }
  // An empty list is the good result: verify_image returns its findings as text and does not throw
  // for them.
  EXPECT_EQ(pack::verify_image(packed.image), std::vector<std::string>{});

  // Beside app and not yet there, since extracting into an existing folder is refused below.
  fs::path out = packed.dir / "out";
  EXPECT_EQ(pack::extract_image(packed.image, out), std::vector<std::string>{});
  EXPECT_EQ(list_tree(out),
            (std::vector<std::string>{"app.exe", "empty.txt", "lib", "lib/b.dll", "z.txt"}));
  for (const pack::InputFile& file : packed.files) {
    std::string relative = file.name;
    // Names in the image are separated by backslashes, which would be ordinary characters of a
    // file name on a host that separates with slashes.
    std::replace(relative.begin(), relative.end(), '\\', '/');
    EXPECT_EQ(read_bytes(out / relative), read_bytes(file.source)) << file.name;
  }
  // Extracting never merges into what is already there.
  EXPECT_THROW(pack::extract_image(packed.image, out), pack::PackError);
}

// The image is taken by value, so the caller's copy stays intact and each damage starts from the
// good image. at() throws when the offset lies outside it.
std::vector<uint8_t> patched(std::vector<uint8_t> image, size_t at, uint8_t value) {
  image.at(at) = value;
  return image;
}

// Returns the offset of the first match. A vector has no value of its own for "not found", so npos
// is borrowed from std::string.
size_t find_bytes(const std::vector<uint8_t>& haystack, const std::string& needle) {
  std::vector<uint8_t> bytes = to_vector(needle);
  auto found = std::search(haystack.begin(), haystack.end(), bytes.begin(), bytes.end());
  return found == haystack.end() ? std::string::npos
                                 : static_cast<size_t>(found - haystack.begin());
}

TEST(Image, VerifyNamesEveryDamage) {
  Packed packed;
  const std::vector<uint8_t>& good = packed.image;
  pack::ImageListing listing = pack::list_image(good);
  // table_offset counts from the start of the table, while patches need an offset in the whole
  // image, where the header comes first.
  auto entry_offset = [&](size_t i) {
    return PAYLOAD_HEADER_SIZE + listing.entries[i].table_offset;
  };
  // The middle of the noise in b.dll fills blocks stored as they are, so one flipped byte
  // there decodes into wrong content of that entry alone.
  size_t raw_content = find_bytes(good, noise(300000, 2).substr(150000, 64));
  // If other compression settings no longer stored the noise as it is, the search would find
  // nothing. The test then stops here instead of patching at npos.
  ASSERT_NE(raw_content, std::string::npos);
  // The image is laid out as header, table, stream and end marker, with nothing between table and
  // stream.
  size_t stream_start = PAYLOAD_HEADER_SIZE + listing.table_size;
  // 5000 is 0x1388, so one more (0x1389) and one less (0x1387) differ in the lowest byte alone.
  // That is why patching a single byte is enough to change the size.
  uint64_t z_size = listing.entries[3].size;

  struct Damage {
    const char* what;
    std::vector<uint8_t> image;
    std::string problem;
  };
  // Within an entry the flags start at byte 0, the checksum at 4 and the size at 8, lowest byte
  // first. Flipping bits with XOR guarantees that the byte really changes, whatever it held. The
  // second byte of the stream belongs to the magic number that opens a Zstandard frame, so nothing
  // after it can be decoded. Faults that patching one byte cannot produce, such as bad names or an
  // empty table, come from images built by hand.
  const Damage damages[] = {
      {"checksum in the table", patched(good, entry_offset(2) + 4, good[entry_offset(2) + 4] ^ 1),
       "entry 'lib\\b.dll': checksum"},
      {"content in the stream", patched(good, raw_content, good[raw_content] ^ 0x40),
       "entry 'lib\\b.dll': checksum"},
      {"last size one more", patched(good, entry_offset(3) + 8, static_cast<uint8_t>(z_size + 1)),
       "entry 'z.txt': the stream ends after"},
      {"last size one less", patched(good, entry_offset(3) + 8, static_cast<uint8_t>(z_size - 1)),
       "more bytes than the table's sizes"},
      {"no last flag", patched(good, entry_offset(3), 0), "no entry is marked as the last"},
      {"last flag too early", patched(good, entry_offset(0), ENTRY_FLAG_LAST),
       "bytes of the table follow its last entry"},
      {"unknown flag", patched(good, entry_offset(1), 8), "malformed"},
      {"stream garbage", patched(good, stream_start + 1, good[stream_start + 1] ^ 0xFF),
       "cannot be decoded"},
      {"end marker", patched(good, good.size() - 8, good[good.size() - 8] ^ 1), "end marker"},
      {"table size", patched(good, 7, 0x7F), "header is invalid"},
      {"no checksum",
       handmade_image({{"a.exe", "a"}}, [](std::vector<TableEntry>* e) { (*e)[0].checksum = 0; }),
       "entry 'a.exe': no checksum"},
      {"extra string",
       handmade_image({{"a.exe", "a"}},
                      [](std::vector<TableEntry>* e) {
                        (*e)[0].flags |= ENTRY_FLAG_AUX_STRING;
                        (*e)[0].aux_string.assign(1, u'x');
                      }),
       "flag 2"},
      {"name leaving the folder", handmade_image({{"a.exe", "a"}, {"..\\evil.dll", "b"}}),
       "entry '..\\evil.dll': the name has a '..' component"},
      {"names clashing", handmade_image({{"a.exe", "a"}, {"A.EXE", "b"}}), "same file"},
      {"empty table", assemble_image({}, {}), "the table is empty"},
  };
  for (const Damage& damage : damages) {
    std::vector<std::string> problems = pack::verify_image(damage.image);
    // One damage can lead to several messages, so it is enough that one of them names the cause.
    bool named = std::any_of(problems.begin(), problems.end(), [&](const std::string& p) {
      return p.find(damage.problem) != std::string::npos;
    });
    // Collected for the failure message, to show what was reported in place of the expected text.
    std::string all;
    for (const std::string& p : problems) all += "\n  " + p;
    EXPECT_TRUE(named) << damage.what << ": expected '" << damage.problem << "' in:" << all;
  }
}

TEST(Image, ExtractRefusesNamesThatCouldLeaveTheFolderAndWritesNothing) {
  // The first piece is harmless and the second is refused. An extraction that checked each name
  // just before writing it would leave a.exe behind and fail the last check. Slashes are covered
  // as well as backslashes, because both separate folders on Windows.
  const std::vector<Piece> refused[] = {
      {{"a.exe", "a"}, {"..\\evil.dll", "b"}}, {{"a.exe", "a"}, {"sub\\..\\..\\evil.dll", "b"}},
      {{"a.exe", "a"}, {"C:\\evil.dll", "b"}}, {{"a.exe", "a"}, {"\\evil.dll", "b"}},
      {{"a.exe", "a"}, {"/evil.dll", "b"}},    {{"a.exe", "a"}, {"sub/../../evil.dll", "b"}},
      {{"a.exe", "a"}, {"aux.dll", "b"}},
  };
  for (const std::vector<Piece>& pieces : refused) {
    TempDir dir;
    try {
      // Two levels below the temporary folder, so a file that climbed out of the destination with
      // ".." would land in "out" and still be seen by list_tree.
      pack::extract_image(handmade_image(pieces), dir / "out/inner");
      ADD_FAILURE() << pieces[1].name << ": unpacked";
    } catch (const pack::PackError& error) {
      // The message has to quote the offending name, so that the user knows which entry is to
      // blame.
      EXPECT_NE(std::string(error.what()).find(pieces[1].name), std::string::npos) << error.what();
    }
    // Not even the destination folder may have been created.
    EXPECT_TRUE(list_tree(dir.path()).empty()) << pieces[1].name;
  }
}

// Paths the destination cannot hold are found before the first file is written, not when
// the extraction reaches them.
TEST(Image, ExtractRefusesPathsTheDestinationCannotHoldAndWritesNothing) {
  // 20 * 201 + 75 = 4095 units, which the name rules allow. Any destination in front of it takes
  // the path past the 4096 bytes that Linux permits.
  const std::string deep = repeat(repeat("d", 200) + "\\", 20) + repeat("f", 75);  // 4095
  // 200 units are within the limit of 255 for a component, but the 400 bytes are more than the 255
  // common file systems on Linux accept for one name.
  const std::string wide_component = repeat("\xC3\xA9", 200);                      // 400 bytes
  struct Case {
    std::vector<Piece> pieces;
    std::string problem;
  };
  const Case cases[] = {
      {{{"a.exe", "a"}, {deep, "b"}}, "its path in the destination would be"},
      {{{"a.exe", "a"}, {"sub\\" + wide_component + "\\x", "b"}},
       "a component of the name is 400 bytes long"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    try {
      pack::extract_image(handmade_image(c.pieces), dir / "out");
      ADD_FAILURE() << c.problem << ": unpacked";
    } catch (const pack::PackError& error) {
      EXPECT_NE(std::string(error.what()).find(c.problem), std::string::npos) << error.what();
    }
    EXPECT_TRUE(list_tree(dir.path()).empty()) << c.problem;
  }
}

// Sizes from someone else are believed only as far as the stream and the disk can back them.
TEST(Image, DeclaredSizesBeyondTheStreamOrTheDiskAreRefusedBeforeAnything) {
  // 45 KB of stream cannot hold 2^40 bytes: no Zstandard block gives more than 128 KiB for
  // fewer than 4 bytes.
  std::vector<uint8_t> huge = assemble_image(serialize_table([] {
                                               TableEntry entry;
                                               entry.flags = ENTRY_FLAG_LAST;
                                               // Any value but 0 would do. With 0 the missing
                                               // checksum could be reported too, and the check
                                               // below compares the complete list of problems.
                                               entry.checksum = 1;
                                               // 2^40 is the 1099511627776 of the expected message.
                                               entry.size = uint64_t{1} << 40;
                                               entry.name = u"a.exe";
                                               return std::vector<TableEntry>{entry};
                                             }()),
                                             std::vector<uint8_t>(45000, 0));
  // The bound is worked out from the length of the stream: 45000 / 4 = 11250 blocks of 131072
  // bytes each are 1474560000. The list holds this one message, so verify_image stops there and
  // does not go on to complain about the zeros that stand in for a stream.
  EXPECT_EQ(pack::verify_image(huge),
            std::vector<std::string>{"the entries declare 1099511627776 bytes, more than a stream "
                                     "of 45000 bytes can hold (at most 1474560000)"});

  // Sizes whose sum does not fit 64 bits are an error, not a small wrapped total.
  std::vector<uint8_t> wrapped = handmade_image({{"a.exe", "a"}, {"b.dll", "b"}}, [](auto* e) {
    (*e)[0].size = uint64_t{1} << 63;
    (*e)[1].size = uint64_t{1} << 63;
  });
  // 2^63 + 2^63 is 2^64, which would wrap to 0 in 64 bits and slip under any limit. list_image
  // keeps the entries and puts the problem in table_problem, which format_listing and verify_image
  // then pass on in their own words.
  pack::ImageListing listing = pack::list_image(wrapped);
  EXPECT_EQ(listing.table_problem,
            "the entries' sizes add up to more than 18446744073709551615 bytes");
  std::string text =
      pack::format_listing(pack::image_from_file_bytes(wrapped, "x.img"), listing, false);
  EXPECT_NE(text.find("2 entries, more than 18446744073709551615 bytes unpacked\n"),
            std::string::npos)
      << text;
  std::vector<std::string> problems = pack::verify_image(wrapped);
  ASSERT_FALSE(problems.empty());
  EXPECT_EQ(problems[0], "table: " + listing.table_problem);

  // A stream long enough to back more than the disk has free.
  TempDir dir;
  // Measured on the temporary folder because the destination below lies in it, and so on the same
  // disk.
  uint64_t free = fs::space(dir.path()).available;
  // The extra 16 GiB keep the size out of reach even if some space is freed while the test runs.
  uint64_t declared = free + (uint64_t{16} << 30);
  // The stream has to be long enough to pass the bound on declared sizes, or that check would
  // refuse the image before the disk is considered. It gets 4 bytes for each whole block of 128
  // KiB (declared >> 17) and 4 more for the remainder; a declared 1 TiB takes 32 MiB and 4 bytes.
  std::vector<uint8_t> beyond_disk =
      assemble_image(serialize_table([&] {
                       TableEntry entry;
                       entry.flags = ENTRY_FLAG_LAST;
                       entry.checksum = 1;
                       entry.size = declared;
                       entry.name = u"a.exe";
                       return std::vector<TableEntry>{entry};
                     }()),
                     std::vector<uint8_t>((declared >> 17) * 4 + 4, 0));
  // Each image is stopped by a different check: the bound of the stream, the sum in the table, and
  // the free space.
  const std::pair<std::string, std::vector<uint8_t>> refused[] = {
      {"more than a stream of 45000 bytes can hold", huge},
      {"the table cannot be read: the entries' sizes add up to more than", wrapped},
      {"the files need " + std::to_string(declared) + " bytes, but only ", beyond_disk},
  };
  for (const auto& [problem, image] : refused) {
    try {
      // All three share one destination, which has to be still missing after each attempt.
      pack::extract_image(image, dir / "out");
      ADD_FAILURE() << problem << ": unpacked";
    } catch (const pack::PackError& error) {
      EXPECT_NE(std::string(error.what()).find(problem), std::string::npos) << error.what();
    }
    EXPECT_TRUE(list_tree(dir.path()).empty()) << problem;
  }
}

// Damaged content is treated differently from bad names or sizes: extract_image does not throw, it
// writes the file and returns the problem, so a caller has to look at the result.
TEST(Image, ExtractWritesDamagedFilesForInspectionAndReportsThem) {
  std::vector<uint8_t> image =
      handmade_image({{"a.exe", "abc"}, {"b.dll", "def"}},
                     [](std::vector<TableEntry>* e) { (*e)[1].checksum ^= 1; });
  TempDir dir;
  std::vector<std::string> problems = pack::extract_image(image, dir / "out");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("entry 'b.dll': checksum"), std::string::npos) << problems[0];
  EXPECT_EQ(read_bytes(dir / "out/b.dll"), "def");
}

// ---- packing in pieces ----

// Files larger than a read piece, an empty one between them, and several compression jobs at
// the fastest level: the image read and compressed piece by piece, with its table and sizes
// written again at the end, is the image of one pass over the whole contents.
TEST(PackingInPieces, ImageIsTheImageOfOnePassOverTheContents) {
  TempDir dir;
  // Grows to at least 2.5 MiB. Each round takes its noise from the current length, so the text has
  // compressible words with varying bytes between them.
  std::string text;
  while (text.size() < (5u << 20) / 2) text += "load module export table " + noise(40, text.size());
  // Together more than 6 MiB, which is enough for several frames of 1 MiB further down. The extra
  // 3 bytes in z.bin keep its parts off round boundaries.
  const std::vector<Piece> pieces = {{"app.exe", pe_lookalike() + text},
                                     {"empty.txt", ""},
                                     {"z.bin", noise((1u << 20) + 3, 7) + text}};
  for (const Piece& piece : pieces) write_bytes(dir / ("app/" + piece.name), piece.content);
  std::string all;
  // table_of also joins the contents in table order into all. The stream is the compression of
  // exactly these bytes, without anything between the files.
  const std::vector<TableEntry> entries = table_of(pieces, &all);

  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 1);
  // A single call knows the size of its input and would record it in the frame header. The flag is
  // switched off here because the single frame of the packer is expected to go without it.
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(context, ZSTD_c_dictIDFlag, 0);
  // With workers Zstandard cuts the input into jobs, which gives other bytes than its mode without
  // workers, but the same bytes for any number of them. One worker here can therefore stand
  // against two threads below.
  ZSTD_CCtx_setParameter(context, ZSTD_c_nbWorkers, 1);
  // ZSTD_compressBound gives the worst case, so the compression cannot run out of room.
  std::vector<uint8_t> stream(ZSTD_compressBound(all.size()));
  size_t stream_size =
      ZSTD_compress2(context, stream.data(), stream.size(), all.data(), all.size());
  ZSTD_freeCCtx(context);
  // Zstandard returns errors as very large sizes, so this has to come before the resize.
  ASSERT_FALSE(ZSTD_isError(stream_size));
  stream.resize(stream_size);
  std::vector<uint8_t> expected = assemble_image(serialize_table(entries), stream);

  std::vector<pack::InputFile> files = pack::collect_folder(dir / "app", "app.exe");
  pack::CompressionOptions options;
  options.level = 1;
  options.threads = 2;
  options.single_frame = true;
  {
    pack::FileSink out(dir / "app.img", dir / "app.img");
    pack::write_image(files, options, &out);
    // The file is read back right after this block, so everything must have been written out by
    // then.
    out.close();
  }
  EXPECT_TRUE(to_vector(read_bytes(dir / "app.img")) == expected);
  EXPECT_TRUE(pack::build_image(files, options) == expected);

  // In frames of 1 MiB: each frame is the one-shot frame of its part of the contents, whatever
  // the number of threads, and the index lists them.
  std::vector<uint64_t> sizes;
  for (const TableEntry& entry : entries) sizes.push_back(entry.size);
  std::vector<uint8_t> framed;
  std::vector<IndexedFrame> index;
  uint64_t at = 0;
  // plan_frames turns the file sizes into the content size of each frame. The frames lie one after
  // another in all, and at follows their starts.
  for (uint64_t size : plan_frames(sizes, 1 << 20)) {
    std::vector<uint8_t> frame(ZSTD_compressBound(size));
    ZSTD_CCtx* one = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(one, ZSTD_c_compressionLevel, 1);
    // Unlike the single frame above, the content size stays in the header here, and no workers are
    // set. Each frame is compressed by itself, so its bytes do not depend on how many threads
    // share the work.
    ZSTD_CCtx_setParameter(one, ZSTD_c_dictIDFlag, 0);
    size_t length = ZSTD_compress2(one, frame.data(), frame.size(), all.data() + at, size);
    ZSTD_freeCCtx(one);
    ASSERT_FALSE(ZSTD_isError(length));
    // Just the first length bytes were filled; the rest of the buffer is spare room from the
    // bound.
    framed.insert(framed.end(), frame.begin(), frame.begin() + length);
    // The compressed length comes first, then the content length.
    index.push_back({static_cast<uint32_t>(length), static_cast<uint32_t>(size)});
    at += size;
  }
  // Ensures that there are more frames than the three threads used below, so that at least one
  // thread has to take a second frame.
  ASSERT_GE(index.size(), 4u);
  // The index can be made once all lengths are known, and it goes behind the last frame as a part
  // of the stream.
  std::vector<uint8_t> table = seek_table_frame(index);
  framed.insert(framed.end(), table.begin(), table.end());
  expected = assemble_image(serialize_table(entries), framed);
  options.single_frame = false;
  options.frame_size = 1 << 20;
  for (int threads : {1, 2, 3}) {
    SCOPED_TRACE(threads);
    options.threads = threads;
    // Equality for every thread count shows that frames are written in their order and not in the
    // order in which they are finished.
    EXPECT_TRUE(pack::build_image(files, options) == expected);
  }
}

// The optional header's checksum as the platform defines it, word by word over the whole file.
uint32_t whole_file_pe_checksum(const std::vector<uint8_t>& file, size_t checksum_offset) {
  uint64_t sum = 0;
  for (size_t at = 0; at < file.size(); at += 2) {
    // The checksum cannot cover itself, so its four bytes are left out as two words. This relies
    // on an even offset; with an odd one neither comparison would match.
    if (at == checksum_offset || at == checksum_offset + 2) continue;
    // Words are little-endian. In a file of odd length the last byte counts as a word whose high
    // byte is zero.
    sum += file[at] | (at + 1 < file.size() ? file[at + 1] << 8 : 0);
    // The carry is added back at the low end: 0xFFFF + 0x0002 = 0x10001 becomes 0x0001 + 1 =
    // 0x0002.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  // The length of the file is added after folding, so the result can be larger than 16 bits.
  return static_cast<uint32_t>(sum + file.size());
}

TEST(PackingInPieces, ExecutableCopiesTheImageFileAndChecksumsTheWholeFile) {
  TempDir dir;
  // Not a valid image, which embedding allows; its odd length ends in the section's padding.
  std::vector<uint8_t> image = to_vector(noise((3u << 20) + 1, 11));
  write_bytes(dir / "app.img", to_string(image));
  pack::Settings settings = pack::default_settings();
  settings.product = "Demo";

  // Planning needs the length of the image and not its content. The bytes follow later from the
  // source, which is why the image never has to be in memory for this path.
  pack::ExecutableHead head = pack::plan_executable(fake_stub(), image.size(), settings);
  pack::FileSource source(dir / "app.img");
  // Returns the number of bytes written, which must agree with the size fixed in advance by the
  // plan.
  uint64_t written = pack::write_file_atomically(
      dir / "app.exe", [&](pack::ByteSink* out) { pack::write_executable(head, &source, out); });
  std::vector<uint8_t> executable = to_vector(read_bytes(dir / "app.exe"));
  EXPECT_EQ(written, executable.size());
  EXPECT_EQ(executable.size(), head.file_size);
  // The streamed file has to match, byte for byte, the one embed_image builds in memory.
  EXPECT_TRUE(executable == pack::embed_image(fake_stub(), image, settings));
  // No temporary file may remain beside the finished output.
  EXPECT_EQ(list_tree(dir.path()), (std::vector<std::string>{"app.exe", "app.img"}));

  // Put together byte by byte, lowest first. The last byte is widened before the shift because a
  // value from 0x80 up, moved 24 places as an int, would run into the sign bit.
  uint32_t stored = executable[head.checksum_offset] | executable[head.checksum_offset + 1] << 8 |
                    executable[head.checksum_offset + 2] << 16 |
                    static_cast<uint32_t>(executable[head.checksum_offset + 3]) << 24;
  EXPECT_EQ(stored, whole_file_pe_checksum(executable, head.checksum_offset));
  pack::LoadedImage loaded = pack::image_from_file_bytes(executable, "app.exe");
  // The padding after the odd length must not come back as part of the image.
  EXPECT_TRUE(loaded.bytes == image);
  EXPECT_EQ(loaded.settings.product, "Demo");
}

// An output that fails half-way leaves neither the output nor its temporary file behind.
TEST(PackingInPieces, AFailedWriteLeavesNothing) {
  TempDir dir;
  EXPECT_THROW(pack::write_file_atomically(dir / "out.exe",
                                           [](pack::ByteSink* out) {
                                             const uint8_t bytes[3] = {1, 2, 3};
                                             out->write(bytes, sizeof bytes);
                                             // Thrown after three bytes have gone out, so there is
                                             // something to clean up. The error still has to reach
                                             // the caller, as EXPECT_THROW checks.
                                             throw pack::PackError("stopped");
                                           }),
               pack::PackError);
  EXPECT_TRUE(list_tree(dir.path()).empty());
}

// ---- packed executables ----

TEST(PackedExecutable, YieldsTheAttachedImageAndSettings) {
  Packed packed;
  pack::Settings settings = pack::default_settings();
  // A character outside ASCII shows that the text survives the way into the executable and back.
  settings.company = "\xC3\x84rger & Co";
  settings.directory_template = "{TEMP}\\x";
  std::vector<uint8_t> executable = pack::embed_image(fake_stub(), packed.image, settings);
  pack::LoadedImage loaded = pack::image_from_file_bytes(executable, "app.exe");
  EXPECT_TRUE(loaded.from_executable);
  EXPECT_EQ(loaded.bytes, packed.image);
  EXPECT_EQ(loaded.settings.company, settings.company);
  EXPECT_EQ(loaded.settings.directory_template, settings.directory_template);
  // Was not changed above, so the default has to come back beside the two new values.
  EXPECT_EQ(loaded.settings.product, "Pallidor");
  // The address of the image in memory differs from its position in the file. If the two were
  // equal here, a reader that mixed them up would go unnoticed.
  EXPECT_NE(loaded.image_rva, loaded.file_offset);
  EXPECT_EQ(pack::verify_image(loaded.bytes), std::vector<std::string>{});

  // A bare image stays a bare image.
  pack::LoadedImage bare = pack::image_from_file_bytes(packed.image, "app.img");
  EXPECT_FALSE(bare.from_executable);
  EXPECT_EQ(bare.bytes, packed.image);
}

TEST(PackedExecutable, RefusesExecutablesWithoutAUsablePayload) {
  std::vector<uint8_t> stub = fake_stub();
  // Turns both outcomes into text. "accepted" contains none of the fragments searched for below,
  // so a missing exception fails the check.
  auto refusal = [](const std::vector<uint8_t>& bytes) {
    try {
      pack::image_from_file_bytes(bytes, "x.exe");
    } catch (const pack::PackError& error) {
      return std::string(error.what());
    }
    return std::string("accepted");
  };
  // The stub has a descriptor but nothing attached to it, which is told apart from a file without
  // any descriptor, tried next.
  EXPECT_NE(refusal(stub).find("carries no payload"), std::string::npos);

  std::vector<uint8_t> foreign = stub;
  foreign[find_bytes(foreign, "onefile:payload")] = 'X';
  EXPECT_NE(refusal(foreign).find("not made by this tool"), std::string::npos);

  std::vector<uint8_t> executable =
      pack::embed_image(stub, handmade_image({{"a.exe", "a"}}), pack::default_settings());
  // The marker text opens the descriptor, so adding the offset of the member gives the place of
  // the field in the file, not the address stored in it.
  size_t rva = find_bytes(executable, "onefile:payload") + offsetof(PayloadDescriptor, image_rva);
  // The third byte of a little-endian number carries bits 16 to 23, so this flip moves the address
  // by 0x100000, or 1 MiB.
  executable[rva + 2] ^= 0x10;  // now points past every section
  EXPECT_NE(refusal(executable).find("does not lie within the file's sections"), std::string::npos);
}

// Alignments size the copy of the stub; only what the executable format allows is taken.
TEST(EmbedImage, RefusesStubAlignmentsTheFormatDoesNotAllow) {
  struct Case {
    uint32_t file_alignment;
    uint32_t section_alignment;
    bool accepted;
  };
  // The file alignment must be a power of two from 0x200 to 0x10000, which rules out 0, 0x100,
  // 0x300 and 0x20000. The section alignment must be a power of two no smaller than it, which
  // rules out 0x100 and 0x1800. Below a page of 0x1000 the two must be equal, so 0x200 with 0x200
  // passes and 0x200 with 0x800 does not.
  const Case cases[] = {
      {0x200, 0x1000, true},       {0x10000, 0x10000, true},  {0x200, 0x200, true},
      {0x40000000, 0x1000, false}, {0x20000, 0x20000, false}, {0x100, 0x1000, false},
      {0x300, 0x1000, false},      {0x200, 0x100, false},     {0x200, 0x800, false},
      {0x200, 0x1800, false},      {0, 0x1000, false},        {0x200, 0, false},
  };
  std::vector<uint8_t> image = handmade_image({{"a.exe", "a"}});
  for (const Case& c : cases) {
    std::vector<uint8_t> stub = fake_stub();
    // The file header of 20 bytes starts at 0x44 in the stub, so the optional header begins at
    // 0x58. A change to the layout of fake_stub has to be followed here.
    const size_t optional = 0x44 + 20;
    for (int i = 0; i < 4; ++i) {
      // Section alignment lies at offset 32 of the optional header and file alignment at 36, both
      // little-endian: 0x1000 is stored as 00 10 00 00.
      stub[optional + 32 + i] = static_cast<uint8_t>(c.section_alignment >> (8 * i));
      stub[optional + 36 + i] = static_cast<uint8_t>(c.file_alignment >> (8 * i));
    }
    std::string what = std::to_string(c.file_alignment) + "/" + std::to_string(c.section_alignment);
    if (c.accepted) {
      EXPECT_NO_THROW(pack::embed_image(stub, image, pack::default_settings())) << what;
      continue;
    }
    try {
      pack::embed_image(stub, image, pack::default_settings());
      ADD_FAILURE() << what << ": accepted";
    } catch (const pack::PackError& error) {
      EXPECT_NE(std::string(error.what()).find("outside what the format allows"), std::string::npos)
          << what << ": " << error.what();
    }
  }
}

// A JSON string of text from someone else: valid JSON, and nothing in it that a terminal would
// take as a command, even where the text is not UTF-8 (a DLL name in an import table is bytes).
TEST(JsonText, EscapesWhatAParserOrATerminalWouldMisread) {
  const struct {
    const char* what;
    std::string text;
    std::string json;
  } cases[] = {
      {"plain and other scripts", "lib/\xC3\xBC\xE2\x98\x83.dll",
       "\"lib/\xC3\xBC\xE2\x98\x83.dll\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"C0, NUL and DEL", std::string("\x1B[2J\n\0\x7F", 7), "\"\\u001b[2J\\u000a\\u0000\\u007f\""},
      {"C1 control as UTF-8",
       "\xC2\x9B"
       "2J",
       "\"\\u009b2J\""},
      {"text reordered", "x\xE2\x80\xAEy", "\"x\\u202ey\""},
      {"a lone C1 byte",
       "\x9B"
       "2J.dll",
       "\"\\\\x9B2J.dll\""},
      {"an encoded surrogate", "\xED\xA0\x80t", "\"\\\\xED\\\\xA0\\\\x80t\""},
      {"a sequence cut short", "ab\xE2\x80", "\"ab\\\\xE2\\\\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pack::json_text(c.text), c.json) << c.what;
  }
}

// Text from the file never reaches a terminal as control characters.
TEST(Listing, EscapesControlCharactersInNamesAndSettings) {
  // Printed raw, the carriage return and the erase sequence would wipe the start of the line and
  // leave what looks like an entry called readme.txt.
  const std::string evil = "evil.dll\r\x1B[K    0    5 00000001 readme.txt";
  std::vector<uint8_t> image = handmade_image({{"a.exe", "abc"},
                                               {evil, ""},
                                               {"c1\xC2\x9B"
                                                "2J\x7F",
                                                ""},
                                               // U+202E, U+2066, U+200F and U+061C reorder text.
                                               {"report\xE2\x80\xAE"
                                                "fdp.exe \xE2\x81\xA6"
                                                "x\xE2\x80\x8F\xD8\x9C",
                                                ""}});
  pack::Settings settings = pack::default_settings();
  // Settings are printed as well as names. This sequence would set the window title of many
  // terminals.
  settings.company = "\x1B]0;owned\x07";
  pack::LoadedImage loaded =
      pack::image_from_file_bytes(pack::embed_image(fake_stub(), image, settings), "x.exe");
  pack::ImageListing listing = pack::list_image(loaded.bytes);

  std::string text = pack::format_listing(loaded, listing, false);
  // The cast matters where char is signed: the bytes of UTF-8 characters would be negative there
  // and fail the comparison.
  for (char c : text) EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n') << int(c);
  // The loop above cannot catch U+009B, because both of its UTF-8 bytes are larger than 0x20. It
  // is a control character all the same, so it is searched for separately.
  EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos);
  EXPECT_NE(text.find(" evil.dll\\x0D\\x1B[K    0    5 00000001 readme.txt\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find(" c1\\u009B2J\\x7F\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" report\\u202Efdp.exe \\u2066x\\u200F\\u061C\n"), std::string::npos) << text;
  EXPECT_NE(text.find("company: \\x1B]0;owned\\x07\n"), std::string::npos) << text;

  std::string json = pack::format_listing(loaded, listing, true);
  for (char c : json) EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n') << int(c);
  EXPECT_NE(json.find("\"name\": \"evil.dll\\u000d\\u001b[K    0    5 00000001 readme.txt\""),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"name\": \"c1\\u009b2J\\u007f\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"name\": \"report\\u202efdp.exe \\u2066x\\u200f\\u061c\""),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"company\": \"\\u001b]0;owned\\u0007\""), std::string::npos) << json;

  // Messages quote names the same way.
  std::vector<std::string> problems = pack::verify_image(image);
  // Without this an empty list would let the loop below pass without having checked anything.
  ASSERT_FALSE(problems.empty());
  for (const std::string& problem : problems) {
    for (char c : problem) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << problem;
  }
  // A byte that is not valid UTF-8 is escaped by itself, while the valid snowman behind it stays
  // readable.
  EXPECT_EQ(pack::in_quotes("a\tb\xFF\xE2\x98\x83"), "'a\\x09b\\xFF\xE2\x98\x83'");
}

TEST(Listing, ShowsSizesAndOneLinePerEntryAndValidJsonStrings) {
  std::vector<uint8_t> image = handmade_image({{"a.exe", "abc"}, {"sub\\q\"uote.dll", ""}});
  pack::LoadedImage loaded = pack::image_from_file_bytes(image, "x.img");
  pack::ImageListing listing = pack::list_image(image);
  std::string text = pack::format_listing(loaded, listing, false);
  EXPECT_NE(text.find("table_size: " + std::to_string(listing.table_size) + "\n"),
            std::string::npos);
  EXPECT_NE(text.find("stream_size: " + std::to_string(listing.stream_size) + "\n"),
            std::string::npos);
  // The columns are flags, size, checksum in hexadecimal and name. 352441c2 is the CRC-32 of
  // "abc".
  EXPECT_NE(text.find("    0    3 352441c2 a.exe\n"), std::string::npos) << text;
  // The 4 is the flag of the last entry. An empty file has a CRC-32 of 0, which would mean that no
  // checksum is stored, so 1 takes its place. Backslash and quote are printed as they are in the
  // text form.
  EXPECT_NE(text.find("    4    0 00000001 sub\\q\"uote.dll\n"), std::string::npos) << text;
  std::string json = pack::format_listing(loaded, listing, true);
  // Numbers are decimal in JSON, and the backslash and the quote in the name must be escaped to
  // keep the string valid.
  EXPECT_NE(
      json.find("{\"flags\": 4, \"size\": 0, \"checksum\": 1, \"name\": \"sub\\\\q\\\"uote.dll\"}"),
      std::string::npos)
      << json;
  // An empty table_problem in the listing becomes null, so a reader of the JSON can tell "no
  // problem" without comparing texts.
  EXPECT_NE(json.find("\"table_problem\": null"), std::string::npos);
}

}  // namespace
