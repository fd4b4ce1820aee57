// Which folders are builds of the same application, which names are a removal in progress or a
// launch's temporary file: the rules that decide what a launcher may touch beside its own folder.
#include "builds/build_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Text = std::u16string;

struct SplitCase {
  Text directory;
  bool is_build;
  Text parent;
  Text prefix;
};

TEST(BuildNames, SplitsTheBuildFolder) {
  const SplitCase cases[] = {
      {u"C:\\c\\onefile\\app-0123456789abcdef", true, u"C:\\c\\onefile", u"app-"},
      {u"C:\\c\\MyCo\\MyApp-0123456789ABCDEF", true, u"C:\\c\\MyCo", u"MyApp-"},
      // The digits alone are the whole component: the application's own 16-digit folders beside
      // it would look like builds, so it names none.
      {u"C:\\c\\0123456789abcdef", false, u"", u""},
      {u"C:\\c\\app-0123456789abcde", false, u"", u""},   // 15 digits
      {u"C:\\c\\app-0123456789abcdeg", false, u"", u""},  // not hexadecimal
      {u"C:\\c\\app-0123456789abcdef\\x", false, u"", u""},
      {u"0123456789abcdef", false, u"", u""},  // no folder around it
      {u"\\0123456789abcdef", false, u"", u""},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(std::string(c.directory.begin(), c.directory.end()));
    BuildFolderSplit split{};
    ASSERT_EQ(split_build_folder(c.directory.data(), c.directory.size(), &split), c.is_build);
    if (!c.is_build) continue;
    EXPECT_EQ(c.directory.substr(0, split.parent_units), c.parent);
    EXPECT_EQ(c.directory[split.parent_units], u'\\');
    EXPECT_EQ(c.directory.substr(split.prefix_start, split.prefix_units), c.prefix);
  }
}

struct NameCase {
  Text name;
  bool build;          // a build of prefix "App-"
  bool in_removal;     // a build of it under removal
  uint32_t remover;    // the remover's id, when in removal
  size_t build_units;  // the build's name in front, when in removal
};

TEST(BuildNames, TellsBuildsAndRemovalsOfTheSameApplication) {
  const Text prefix = u"App-";
  const NameCase cases[] = {
      {u"App-00112233aabbccdd", true, false, 0, 0},
      {u"app-00112233AABBCCDD", true, false, 0, 0},  // names compare in either case
      {u"App-00112233aabbccd", false, false, 0, 0},
      {u"App-00112233aabbccdd0", false, false, 0, 0},
      {u"Other-00112233aabbccdd", false, false, 0, 0},
      {u"\u00c4pp-00112233aabbccdd", false, false, 0, 0},
      {u"App-00112233aabbccdd.old4242", false, true, 4242, 20},
      {u"App-00112233aabbccdd.OLD1", false, true, 1, 20},
      {u"App-00112233aabbccdd.old4294967295", false, true, 4294967295u, 20},
      {u"App-00112233aabbccdd.old4294967296", false, false, 0, 0},  // beyond 32 bits
      {u"App-00112233aabbccdd.old042", false, false, 0, 0},         // not how an id is written
      {u"App-00112233aabbccdd.old", false, false, 0, 0},
      {u"App-00112233aabbccdd.older12", false, false, 0, 0},
      {u"App-0011.old12", false, false, 0, 0},
      {u"Mine.old12", false, false, 0, 0},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    EXPECT_EQ(names_build(c.name.data(), c.name.size(), prefix.data(), prefix.size()), c.build);
    size_t build_units = 0;
    uint32_t remover = 0;
    ASSERT_EQ(names_build_in_removal(c.name.data(), c.name.size(), prefix.data(), prefix.size(),
                                     &build_units, &remover),
              c.in_removal);
    if (!c.in_removal) continue;
    EXPECT_EQ(remover, c.remover);
    EXPECT_EQ(build_units, c.build_units);
  }
}

TEST(BuildNames, ReadsTemporaryNames) {
  struct Case {
    Text name;
    bool temporary;
    size_t base_units;
    uint32_t owner;
  };
  const Case cases[] = {
      {u"a.dll.tmp4242", true, 5, 4242}, {u"x.TMP7", true, 1, 7},
      {u"lib.tmp", false, 0, 0},         {u".tmp12", false, 0, 0},  // no name in front
      {u"a.tmp012", false, 0, 0},        {u"a.tmp99999999999", false, 0, 0},
      {u"a.tmp12.dll", false, 0, 0},     {u"a.temp12", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    size_t base_units = 0;
    uint32_t owner = 0;
    ASSERT_EQ(parse_temporary_name(c.name.data(), c.name.size(), &base_units, &owner), c.temporary);
    if (!c.temporary) continue;
    EXPECT_EQ(base_units, c.base_units);
    EXPECT_EQ(owner, c.owner);
  }
}

TEST(BuildNames, TheRemovalSuffixReadsBack) {
  const Text build = u"App-00112233aabbccdd";
  for (uint32_t id : {1u, 4242u, 4294967295u}) {
    Utf16 suffix[16];
    format_id_suffix(REMOVAL_WORD, id, suffix, 16);
    Text name = build + Text(suffix);
    size_t build_units = 0;
    uint32_t remover = 0;
    ASSERT_TRUE(
        names_build_in_removal(name.data(), name.size(), u"App-", 4, &build_units, &remover));
    EXPECT_EQ(remover, id);
    EXPECT_EQ(build_units, build.size());
  }
}

TEST(BuildNames, TheTemporarySuffixReadsBack) {
  for (uint32_t id : {1u, 4242u, 4294967295u}) {
    Utf16 suffix[16];
    format_id_suffix(TEMPORARY_WORD, id, suffix, 16);
    Text name = u"lib\\a.dll" + Text(suffix);
    size_t base_units = 0;
    uint32_t owner = 0;
    ASSERT_TRUE(parse_temporary_name(name.data(), name.size(), &base_units, &owner));
    EXPECT_EQ(owner, id);
    EXPECT_EQ(base_units, 9u);
  }
}

// The folder a first start builds aside belongs to the target of the same name only.
TEST(BuildNames, TellsTheStagingFolderOfATarget) {
  struct Case {
    Text name;
    bool staging;
    uint32_t owner;
  };
  const Text target = u"App-00112233aabbccdd";
  const Case cases[] = {
      {u"App-00112233aabbccdd.tmp4242", true, 4242},
      {u"app-00112233AABBCCDD.TMP7", true, 7},  // letters in either case
      {u"App-00112233aabbccdd.tmp", false, 0},
      {u"App-00112233aabbccdd.tmp012", false, 0},
      {u"App-00112233aabbccdd.tmp99999999999", false, 0},
      {u"App-00112233aabbccd.tmp12", false, 0},    // a shorter name
      {u"App-00112233aabbccdde.tmp12", false, 0},  // a longer one
      {u"App-00112233aabbccdd.old12", false, 0},   // a removal
      {u"App-00112233aabbccdd", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    uint32_t owner = 0;
    ASSERT_EQ(
        names_staging_folder(c.name.data(), c.name.size(), target.data(), target.size(), &owner),
        c.staging);
    if (c.staging) {
      EXPECT_EQ(owner, c.owner);
    }
  }
  // The name a launcher gives it reads back.
  for (uint32_t id : {1u, 4242u, 4294967295u}) {
    Utf16 suffix[16];
    format_id_suffix(TEMPORARY_WORD, id, suffix, 16);
    Text name = target + Text(suffix);
    uint32_t owner = 0;
    ASSERT_TRUE(
        names_staging_folder(name.data(), name.size(), target.data(), target.size(), &owner));
    EXPECT_EQ(owner, id);
  }
}

TEST(BuildNamesDeathTest, TheSuffixNeverOverflows) {
  Utf16 exact[15];  // ".old" and ten digits and the terminator
  format_id_suffix(REMOVAL_WORD, 4294967295u, exact, 15);
  EXPECT_EQ(Text(exact), u".old4294967295");
  EXPECT_DEATH(format_id_suffix(REMOVAL_WORD, 4294967295u, exact, 14), "");
}

TEST(BuildNames, TheRunningMarkIgnoresLetterCaseOnly) {
  const Text a = u"C:\\Users\\Ann\\AppData\\Local\\onefile\\app-00112233aabbccdd";
  const Text b = u"c:\\users\\ann\\appdata\\local\\ONEFILE\\APP-00112233AABBCCDD";
  const Text c = u"C:\\Users\\Ann\\AppData\\Local\\onefile\\app-00112233aabbccde";
  EXPECT_EQ(build_folder_digest(a.data(), a.size()), build_folder_digest(b.data(), b.size()));
  EXPECT_NE(build_folder_digest(a.data(), a.size()), build_folder_digest(c.data(), c.size()));
}

}  // namespace
