// The launch's one gathering of the target's facts, over the fake: readers in turn go on where
// the one before them stopped and list nothing again; once forgotten, the next reader sees
// what was written since.
#include "fs/target_facts.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/fake_file_system.h"

namespace {

const Utf16Text ROOT = U16("C:\\Users\\u\\AppData\\Local\\Tool");
const std::vector<Utf16Text> TABLE = {U16("app.exe"), U16("lib\\a.dll"), U16("lib\\b.dll"),
                                      U16("lib\\sub\\c.dat"), U16("readme.txt")};

struct Gathering {
  FakeWorld world;
  FakeFileSystem fs{world, world.start_process(U16("C:\\apps\\Tool.exe"))};
  std::unique_ptr<TargetFacts> facts{new TargetFacts()};

  ~Gathering() { std::free(facts->entries); }

  const EntryFacts* at(uint64_t index, uint64_t most_entries = TABLE.size()) {
    const Utf16Text& name = TABLE[index];
    return target_entry_facts(facts.get(), fs, ROOT.c_str(), most_entries, index, name.c_str(),
                              name.size());
  }
};

TEST(TargetFacts, ReadersInTurnShareOneListingPerFolder) {
  Gathering g;
  for (const Utf16Text& name : TABLE) g.world.file(ROOT + U16("\\") + name, "content");
  // The probe stops at its third entry; the plan reads them all; the record once more.
  for (uint64_t i = 0; i < 3; ++i) ASSERT_NE(g.at(i), nullptr);
  for (int reader = 0; reader < 2; ++reader) {
    for (uint64_t i = 0; i < TABLE.size(); ++i) {
      SCOPED_TRACE(i);
      const EntryFacts* facts = g.at(i);
      ASSERT_NE(facts, nullptr);
      EXPECT_EQ(facts->facts.kind, PathKind::file);
      EXPECT_EQ(facts->facts.size, 7u);
    }
  }
  EXPECT_EQ(g.facts->walk.listings, 3u);
  EXPECT_EQ(g.facts->walk.queries, 0u);
}

TEST(TargetFacts, AReaderOutOfOrderIsToldNothing) {
  Gathering g;
  EXPECT_EQ(g.at(2), nullptr) << "a gathering starts at the table's first entry";
  ASSERT_NE(g.at(0), nullptr);
  EXPECT_EQ(g.at(3), nullptr) << "nor skips an entry";
  EXPECT_NE(g.at(1), nullptr);
}

TEST(TargetFacts, ForgottenFactsAreGatheredAgainWithWhatWasWrittenSince) {
  Gathering g;
  for (uint64_t i = 0; i < TABLE.size(); ++i) {
    EXPECT_EQ(g.at(i)->facts.kind, PathKind::absent);
  }
  for (const Utf16Text& name : TABLE) g.world.file(ROOT + U16("\\") + name, "written");
  EXPECT_EQ(g.at(0)->facts.kind, PathKind::absent) << "held until forgotten";
  forget_target_facts(g.facts.get());
  EXPECT_EQ(g.at(1), nullptr);
  for (uint64_t i = 0; i < TABLE.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(g.at(i)->facts.kind, PathKind::file);
  }
  // A larger table than the storage was made for gets storage of its size.
  forget_target_facts(g.facts.get());
  for (uint64_t i = 0; i < TABLE.size(); ++i) ASSERT_NE(g.at(i, 1000), nullptr);
  EXPECT_GE(g.facts->capacity, 1000u);
}

}  // namespace
