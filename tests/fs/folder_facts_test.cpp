// The facts of a target folder gathered once, over the fake: what each table entry's name holds
// in every folder state, at the cost of one listing per folder, and bounded in a folder that
// holds far more than any listing keeps.
#include "fs/folder_facts.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/fake_file_system.h"

namespace {

// Arranges folder states in a fake world, walks a table of names through one gathering, and checks
// what is learnt and how much listing and asking it took. The shared cases run twice, listing
// every folder level and then on demand, and the second run is compared with the first. The later
// tests bring tables or worlds of their own for revisited folders, oversized listings and overlong
// names. Each test goes through gather, which feeds a walk the names in order and leaves its
// counters to be read.
const Utf16Text ROOT = U16("C:\\Users\\u\\AppData\\Local\\Tool");
// Expected results match these by position, so a change here changes each case. The names lie in
// four folders, the root, lib, lib\sub and data; coming back to the root for readme.txt costs no
// second listing.
const std::vector<Utf16Text> TABLE = {U16("app.exe"),         U16("lib\\a.dll"),  U16("lib\\b.dll"),
                                      U16("lib\\sub\\c.dat"), U16("data\\x.txt"), U16("readme.txt"),
                                      U16("caf\u00e9.txt")};

void every_file(FakeWorld& world) {
  for (const Utf16Text& name : TABLE) world.file(ROOT + U16("\\") + name, "content");
}

// A source of folder_way means a folder on the way settled the answer, listing that the name's own
// folder was listed, and query that the system was asked for that one name.
struct Expected {
  PathKind kind;
  FactsSource source;
  bool through_link;
};

constexpr Expected LISTED_FILE = {PathKind::file, FactsSource::listing, false};

struct FactsCase {
  const char* name;
  void (*arrange)(FakeWorld& world);
  std::vector<Expected> expected;  // by table entry
  // An attempt on a missing folder counts too: with no target folder the figure is 1.
  uint32_t listings;
  uint32_t queries;
};

const std::vector<FactsCase> CASES = {
    {"every file in place, each folder listed once",
     every_file,
     {LISTED_FILE, LISTED_FILE, LISTED_FILE, LISTED_FILE, LISTED_FILE, LISTED_FILE, LISTED_FILE},
     4,
     0},
    {"no target folder: nothing below it is asked", [](FakeWorld&) {},
     std::vector<Expected>(7, {PathKind::absent, FactsSource::folder_way, false}), 1, 0},
    {"a missing folder is neither listed nor asked",
     [](FakeWorld& world) {
       // The root's listing shows that lib is gone, so only the root and data are listed.
       every_file(world);
       world.erase(ROOT + U16("\\lib"));
     },
     {LISTED_FILE,
      {PathKind::absent, FactsSource::folder_way, false},
      {PathKind::absent, FactsSource::folder_way, false},
      {PathKind::absent, FactsSource::folder_way, false},
      LISTED_FILE,
      LISTED_FILE,
      LISTED_FILE},
     2,
     0},
    {"a file where a folder was",
     [](FakeWorld& world) {
       // The file takes lib's place in the root's listing, so the three names below it report
       // parent_is_file and lib is not listed.
       every_file(world);
       world.file(ROOT + U16("\\lib"), "a file in the folder's place");
     },
     {LISTED_FILE,
      {PathKind::parent_is_file, FactsSource::folder_way, false},
      {PathKind::parent_is_file, FactsSource::folder_way, false},
      {PathKind::parent_is_file, FactsSource::folder_way, false},
      LISTED_FILE,
      LISTED_FILE,
      LISTED_FILE},
     2,
     0},
    {"a folder where a file was, and a link in a file's place",
     [](FakeWorld& world) {
       // The link is reported as itself, and through_link stays false because it is the name's
       // last part. The folder at b.dll is not entered, so the count stays at four.
       every_file(world);
       world.folder(ROOT + U16("\\lib\\b.dll"));
       world.file(U16("C:\\elsewhere\\app.exe"), "content");
       world.link(ROOT + U16("\\app.exe"), U16("C:\\elsewhere\\app.exe"),
                  FakeLinkKind::file_symlink);
     },
     {{PathKind::link, FactsSource::listing, false},
      LISTED_FILE,
      {PathKind::folder, FactsSource::listing, false},
      LISTED_FILE,
      LISTED_FILE,
      LISTED_FILE,
      LISTED_FILE},
     4,
     0},
    {"a folder behind a junction: its files are what the junction leads to",
     [](FakeWorld& world) {
       // The junction's target holds just a.dll: b.dll is absent from the listing made through it,
       // and c.dat is absent because sub is missing there. The listings are the root, lib and
       // data.
       every_file(world);
       world.erase(ROOT + U16("\\lib"));
       world.file(U16("C:\\elsewhere\\lib\\a.dll"), "content");
       world.link(ROOT + U16("\\lib"), U16("C:\\elsewhere\\lib"), FakeLinkKind::junction);
     },
     {LISTED_FILE,
      {PathKind::file, FactsSource::listing, true},
      {PathKind::absent, FactsSource::listing, true},
      {PathKind::absent, FactsSource::folder_way, true},
      LISTED_FILE,
      LISTED_FILE,
      LISTED_FILE},
     3,
     0},
    {"names in other letters: ASCII from the listing, the rest asked of the system",
     [](FakeWorld& world) {
       // The walk matches README.TXT by itself, but leaves the accented letter's change of case to
       // the system, which costs the one query.
       every_file(world);
       world.erase(ROOT + U16("\\readme.txt"));
       world.erase(ROOT + U16("\\caf\u00e9.txt"));
       world.file(ROOT + U16("\\README.TXT"), "content");
       world.file(ROOT + U16("\\CAF\u00c9.TXT"), "content");
     },
     {LISTED_FILE,
      LISTED_FILE,
      LISTED_FILE,
      LISTED_FILE,
      LISTED_FILE,
      LISTED_FILE,
      {PathKind::file, FactsSource::query, false}},
     4,
     1},
};

class FolderFactsCases : public testing::TestWithParam<FactsCase> {};

std::vector<EntryFacts> gather(FakeWorld& world, const std::vector<Utf16Text>& table,
                               FolderFactsWalk* walk, bool on_demand = false) {
  static std::unique_ptr<FolderFactsScratch> scratch(new FolderFactsScratch);
  // The file system ends with this call, so afterwards callers may read the walk's counters but
  // must begin it anew to gather more.
  FakeFileSystem fs(world, world.start_process(U16("C:\\apps\\Tool.exe")));
  std::vector<EntryFacts> entries(table.size());
  begin_folder_facts(walk, fs, scratch.get(), ROOT.c_str(), entries.data(),
                     static_cast<uint32_t>(entries.size()));
  walk->on_demand = on_demand;
  for (const Utf16Text& name : table) {
    EXPECT_NE(gather_entry_facts(walk, name.c_str(), name.size()), nullptr);
  }
  // One name past the count given at the start must get null rather than a slot beyond the array.
  EXPECT_EQ(gather_entry_facts(walk, U16("one.more"), 8), nullptr);
  return entries;
}

TEST_P(FolderFactsCases, GivesEachEntrysFactsAtOneListingPerFolder) {
  const FactsCase& entry = GetParam();
  FakeWorld world;
  entry.arrange(world);
  std::unique_ptr<FolderFactsWalk> walk(new FolderFactsWalk);
  std::vector<EntryFacts> facts = gather(world, TABLE, walk.get());
  ASSERT_EQ(facts.size(), entry.expected.size());
  for (size_t i = 0; i < facts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(facts[i].facts.kind, entry.expected[i].kind);
    EXPECT_EQ(facts[i].source, entry.expected[i].source);
    EXPECT_EQ(facts[i].facts.through_link, entry.expected[i].through_link);
  }
  EXPECT_EQ(walk->listings, entry.listings);
  EXPECT_EQ(walk->queries, entry.queries);
}

// Listing only the folders that hold entries tells the same of every name, at no more listings;
// a file on the way reads as the query of the name would read it, as nothing there.
TEST_P(FolderFactsCases, OnDemandGivesTheSameFactsAtNoMoreListings) {
  const FactsCase& entry = GetParam();
  FakeWorld world;
  entry.arrange(world);
  std::unique_ptr<FolderFactsWalk> walk(new FolderFactsWalk);
  std::vector<EntryFacts> every_level = gather(world, TABLE, walk.get());
  // Copied now, as the next gathering reuses the walk and starts its counters over.
  uint32_t listings = walk->listings;
  std::vector<EntryFacts> on_demand = gather(world, TABLE, walk.get(), true);
  for (size_t i = 0; i < TABLE.size(); ++i) {
    SCOPED_TRACE(i);
    PathKind kind = every_level[i].facts.kind;
    // The one difference allowed: when no folder on the way settled the answer, a name below a
    // file reads as absent instead of parent_is_file.
    if (kind == PathKind::parent_is_file && on_demand[i].source != FactsSource::folder_way) {
      kind = PathKind::absent;
    }
    EXPECT_EQ(on_demand[i].facts.kind, kind);
    EXPECT_EQ(on_demand[i].facts.size, every_level[i].facts.size);
    EXPECT_EQ(on_demand[i].facts.last_write, every_level[i].facts.last_write);
  }
  EXPECT_LE(walk->listings, listings);
}

INSTANTIATE_TEST_SUITE_P(States, FolderFactsCases, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<FactsCase>& info) {
                           std::string name;
                           // Only letters are kept, as a test's name cannot hold spaces or commas;
                           // cases that differ in nothing else would clash.
                           for (const char* c = info.param.name; *c != 0; ++c) {
                             if ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z')) name += *c;
                           }
                           return name;
                         });

TEST(FolderFacts, AFilesFactsAreThoseTheSystemGives) {
  FakeWorld world;
  world.file(ROOT + U16("\\lib\\a.dll"), "twelve bytes", 133000000000000000);
  world.set_attributes(ROOT + U16("\\lib\\a.dll"), PATH_ATTRIBUTE_READ_ONLY);
  std::unique_ptr<FolderFactsWalk> walk(new FolderFactsWalk);
  std::vector<EntryFacts> facts = gather(world, {U16("lib\\a.dll")}, walk.get());
  EXPECT_EQ(facts[0].facts.size, 12u);
  EXPECT_EQ(facts[0].facts.last_write, 133000000000000000u);
  EXPECT_EQ(facts[0].facts.attributes, PATH_ATTRIBUTE_READ_ONLY);
}

// A table that leaves a folder and comes back to it still gets every fact right; the folder is
// listed again.
TEST(FolderFacts, ATableOutOfTreeOrderListsAFolderAgain) {
  FakeWorld world;
  every_file(world);
  std::unique_ptr<FolderFactsWalk> walk(new FolderFactsWalk);
  std::vector<EntryFacts> facts = gather(
      world, {U16("lib\\a.dll"), U16("data\\x.txt"), U16("lib\\sub\\c.dat"), U16("lib\\gone")},
      walk.get());
  EXPECT_EQ(facts[0].facts.kind, PathKind::file);
  EXPECT_EQ(facts[1].facts.kind, PathKind::file);
  EXPECT_EQ(facts[2].facts.kind, PathKind::file);
  EXPECT_EQ(facts[3].facts.kind, PathKind::absent);
  // Root, lib, data, lib again and lib\sub make five; lib\gone then needs no further listing.
  EXPECT_EQ(walk->listings, 5u);
}

// A folder of more entries than a listing holds: the listing stops at its bound and the table's
// names there are asked one by one.
TEST(FolderFacts, AFolderTooLargeToHoldCostsAQueryPerNameNotItsSize) {
  FakeWorld world;
  every_file(world);
  for (uint32_t i = 0; i < FACTS_LISTED_ENTRIES + 100; ++i) {
    Utf16Text name = U16("\\lib\\noise");
    // Digits come out lowest first, so 12 gives noise21 and 0 gives plain noise; the names still
    // all differ.
    for (uint32_t v = i; v > 0; v /= 10) name += static_cast<Utf16>(U16('0') + v % 10);
    world.file(ROOT + name, "");
  }
  std::unique_ptr<FolderFactsWalk> walk(new FolderFactsWalk);
  std::vector<EntryFacts> facts = gather(world, TABLE, walk.get());
  EXPECT_EQ(facts[1].facts.kind, PathKind::file);
  EXPECT_EQ(facts[1].source, FactsSource::query);
  EXPECT_EQ(facts[2].source, FactsSource::query);
  EXPECT_EQ(facts[3].facts.kind, PathKind::file);
  // One each for a.dll and b.dll; c.dat needs none, since lib\sub is small enough to list.
  EXPECT_EQ(walk->queries, 2u);
  // The 16 leaves room for the small folders' entries, while reading all of lib would overshoot by
  // more than 80.
  EXPECT_LE(walk->entries_read, uint64_t{FACTS_LISTED_ENTRIES} + 16);
}

// On demand, a folder that holds only folders is known from the listing above it, or not at
// all; one that holds an entry after its folders is listed when that entry comes.
TEST(FolderFacts, OnDemandListsOnlyTheFoldersHoldingEntries) {
  FakeWorld world;
  every_file(world);
  world.file(ROOT + U16("\\lib\\sub\\d.dat"), "more");
  std::unique_ptr<FolderFactsWalk> walk(new FolderFactsWalk);
  std::vector<EntryFacts> facts = gather(
      world, {U16("lib\\sub\\c.dat"), U16("lib\\sub\\d.dat"), U16("lib\\a.dll"), U16("lib\\gone")},
      walk.get(), true);
  // lib\sub is listed for the first two names and lib for the last two; the root holds none of
  // them and is not listed.
  EXPECT_EQ(walk->listings, 2u);
  EXPECT_EQ(walk->queries, 0u);
  EXPECT_EQ(facts[0].facts.kind, PathKind::file);
  EXPECT_EQ(facts[1].facts.size, 4u);
  EXPECT_EQ(facts[2].facts.kind, PathKind::file);
  EXPECT_EQ(facts[3].facts.kind, PathKind::absent);
  EXPECT_EQ(facts[3].source, FactsSource::listing);

  world.erase(ROOT + U16("\\lib"));
  facts = gather(world, {U16("lib\\sub\\c.dat"), U16("lib\\a.dll")}, walk.get(), true);
  EXPECT_EQ(facts[0].facts.kind, PathKind::absent);
  EXPECT_EQ(facts[1].facts.kind, PathKind::absent);
  EXPECT_EQ(walk->listings, 2u);
}

TEST(FolderFacts, ANameTooLongForAPathIsUnreadable) {
  FakeWorld world;
  every_file(world);
  // The name alone fills the path limit, so it cannot fit behind the root. It still gets an entry,
  // and the walk goes on to app.exe.
  Utf16Text long_name(FACTS_PATH_UNITS, U16('x'));
  std::unique_ptr<FolderFactsWalk> walk(new FolderFactsWalk);
  std::vector<EntryFacts> facts = gather(world, {long_name, U16("app.exe")}, walk.get());
  EXPECT_EQ(facts[0].facts.kind, PathKind::unreadable);
  EXPECT_EQ(facts[1].facts.kind, PathKind::file);
}

}  // namespace
