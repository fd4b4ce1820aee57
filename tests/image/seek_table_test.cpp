// The stream's index: frames planned from file sizes, the index written and read back, every
// way an index can disagree with the stream in front of it, and the frames a set of files needs.
#include "image/seek_table.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <vector>

#include "image/image_writer.h"

namespace {

// A stream of frames that are only a frame's magic and some bytes: the index reader checks
// where frames start, not what they hold.
std::vector<uint8_t> stream_of(const std::vector<IndexedFrame>& frames) {
  std::vector<uint8_t> stream;
  for (const IndexedFrame& frame : frames) {
    append_u32(&stream, ZSTD_FRAME_MAGIC);
    stream.resize(stream.size() + frame.compressed - 4, 0xA5);
  }
  std::vector<uint8_t> table = seek_table_frame(frames);
  stream.insert(stream.end(), table.begin(), table.end());
  return stream;
}

const std::vector<IndexedFrame> THREE_FRAMES = {{20, 1000}, {9, 5}, {30, 4000}};

TEST(SeekTable, ReadsWhatWasWritten) {
  std::vector<uint8_t> stream = stream_of(THREE_FRAMES);
  SeekTable table{};
  ASSERT_TRUE(read_seek_table(stream.data(), stream.size(), &table));
  EXPECT_EQ(table.frame_count, 3u);
  EXPECT_EQ(table.frames_size, 59u);
  EXPECT_EQ(table.content_size, 5005u);
  EXPECT_EQ(table.largest_frame, 4000u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frame_compressed_size(table, i), THREE_FRAMES[i].compressed);
    EXPECT_EQ(frame_content_size(table, i), THREE_FRAMES[i].content);
  }
  // The layout other readers expect: magic, size of the rest, records, count, descriptor, magic.
  EXPECT_EQ(stream.size(), 59u + 8 + 3 * 8 + 9);
}

// A change to a good stream and whether its index still reads.
struct Damage {
  const char* what;
  void (*apply)(std::vector<uint8_t>* stream);
  bool readable;
};

void put_u32(std::vector<uint8_t>* stream, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*stream)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
// The record of frame i, counted from the stream's start.
size_t record(size_t i) { return 59 + 8 + 8 * i; }
size_t footer(const std::vector<uint8_t>& stream) { return stream.size() - 9; }

const Damage DAMAGES[] = {
    {"untouched", [](std::vector<uint8_t>*) {}, true},
    {"compressed size one too small", [](auto* s) { put_u32(s, record(1), 8); }, false},
    {"compressed size one too large", [](auto* s) { put_u32(s, record(1), 10); }, false},
    {"content size changed (only decoding can tell)", [](auto* s) { put_u32(s, record(1) + 4, 6); },
     true},
    {"frame count one more", [](auto* s) { put_u32(s, footer(*s), 4); }, false},
    {"frame count one less", [](auto* s) { put_u32(s, footer(*s), 2); }, false},
    {"frame count past the stream", [](auto* s) { put_u32(s, footer(*s), 0x10000000); }, false},
    {"footer magic", [](auto* s) { (*s)[s->size() - 1] ^= 1; }, false},
    {"reserved descriptor bit", [](auto* s) { (*s)[footer(*s) + 4] = 0x04; }, false},
    {"skippable magic", [](auto* s) { (*s)[59] ^= 1; }, false},
    {"skippable size", [](auto* s) { put_u32(s, 63, 3 * 8 + 10); }, false},
    {"a frame that does not start with a frame's magic", [](auto* s) { (*s)[20] ^= 1; }, false},
    {"a frame too large to decode alone",
     [](auto* s) { put_u32(s, record(2) + 4, MAX_INDEXED_FRAME_SIZE + 1); }, false},
    {"a frame at the largest size",
     [](auto* s) { put_u32(s, record(2) + 4, MAX_INDEXED_FRAME_SIZE); }, true},
    {"a byte in front of the index", [](auto* s) { s->insert(s->begin() + 59, 0); }, false},
    {"the index cut short", [](auto* s) { s->pop_back(); }, false},
    {"only the footer", [](auto* s) { s->erase(s->begin(), s->end() - 9); }, false},
};

TEST(SeekTable, RefusesAnIndexThatDoesNotDescribeTheStream) {
  for (const Damage& damage : DAMAGES) {
    SCOPED_TRACE(damage.what);
    std::vector<uint8_t> stream = stream_of(THREE_FRAMES);
    damage.apply(&stream);
    SeekTable table{};
    EXPECT_EQ(read_seek_table(stream.data(), stream.size(), &table), damage.readable);
  }
  SeekTable table{};
  EXPECT_FALSE(read_seek_table(nullptr, 0, &table));
  std::vector<uint8_t> empty_index = stream_of({});
  EXPECT_TRUE(read_seek_table(empty_index.data(), empty_index.size(), &table));
  EXPECT_EQ(table.frame_count, 0u);
  EXPECT_EQ(table.content_size, 0u);
}

// ---- The trust test, on real frames.

std::vector<uint8_t> frame_of(size_t content, uint8_t fill, bool size_in_header = true) {
  std::vector<uint8_t> input(content, fill), out(ZSTD_compressBound(content));
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, size_in_header ? 1 : 0);
  size_t size = size_in_header
                    ? ZSTD_compress2(context, out.data(), out.size(), input.data(), input.size())
                    : 0;
  if (!size_in_header) {
    // Streamed without a size given, so the header cannot state one.
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    ZSTD_outBuffer to{out.data(), out.size(), 0};
    ZSTD_compressStream2(context, &to, &in, ZSTD_e_end);
    size = to.pos;
  }
  ZSTD_freeCCtx(context);
  out.resize(size);
  return out;
}

std::vector<uint8_t> skippable_of(uint32_t payload) {
  std::vector<uint8_t> out;
  append_u32(&out, 0x184D2A53);
  append_u32(&out, payload);
  out.resize(out.size() + payload, 0x5A);
  return out;
}

// An index entry: the frames it covers, and the content it claims beyond theirs.
struct Covered {
  std::vector<std::vector<uint8_t>> frames;
  uint32_t content;
};

std::vector<uint8_t> indexed_stream(const std::vector<Covered>& entries) {
  std::vector<uint8_t> stream;
  std::vector<IndexedFrame> index;
  for (const Covered& entry : entries) {
    size_t before = stream.size();
    for (const auto& frame : entry.frames) stream.insert(stream.end(), frame.begin(), frame.end());
    index.push_back({static_cast<uint32_t>(stream.size() - before), entry.content});
  }
  std::vector<uint8_t> table = seek_table_frame(index);
  stream.insert(stream.end(), table.begin(), table.end());
  return stream;
}

struct TrustCase {
  const char* what;
  std::vector<Covered> entries;
  IndexVerdict verdict;
  uint32_t entry;  // at fault
};

TEST(SeekTable, TrustsOnlyAnIndexWhoseEntriesAreEachOneWholeFrame) {
  const auto a = frame_of(70000, 'a'), b = frame_of(40000, 'b'), empty = frame_of(0, 0);
  const TrustCase cases[] = {
      {"two frames", {{{a}, 70000}, {{b}, 40000}}, IndexVerdict::trusted, NO_ENTRY},
      {"a skippable frame with an entry of its own, no content",
       {{{a}, 70000}, {{skippable_of(4)}, 0}, {{b}, 40000}},
       IndexVerdict::trusted,
       NO_ENTRY},
      {"an empty frame with an entry of its own",
       {{{a}, 70000}, {{empty}, 0}},
       IndexVerdict::trusted,
       NO_ENTRY},
      {"an entry that also covers a skippable frame after its frame",
       {{{a, skippable_of(4)}, 70000}, {{b}, 40000}},
       IndexVerdict::extent_differs,
       0},
      {"an entry that also covers an empty frame after its frame",
       {{{a}, 70000}, {{b, empty}, 40000}},
       IndexVerdict::extent_differs,
       1},
      {"an entry that covers two frames", {{{a, b}, 110000}}, IndexVerdict::extent_differs, 0},
      {"a skippable frame's entry that claims content",
       {{{a}, 70000}, {{skippable_of(4)}, 1}},
       IndexVerdict::not_a_frame,
       1},
      {"a content size other than the frame's header",
       {{{a}, 70001}, {{b}, 40000}},
       IndexVerdict::content_differs,
       0},
      {"a frame whose header states no content size",
       {{{a}, 70000}, {{frame_of(40000, 'b', false)}, 40000}},
       IndexVerdict::content_differs,
       1},
  };
  for (const TrustCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> stream = indexed_stream(c.entries);
    SeekTable table{};
    IndexTrust trust = trust_seek_table(stream.data(), stream.size(), &table);
    EXPECT_EQ(trust.verdict, c.verdict) << index_verdict_text(trust.verdict);
    EXPECT_EQ(trust.frame, c.entry);
    EXPECT_EQ(table.frame_count, c.verdict == IndexVerdict::trusted ? c.entries.size() : 0u);
  }
  SeekTable table{};
  EXPECT_EQ(trust_seek_table(a.data(), a.size(), &table).verdict, IndexVerdict::absent);
}

// More frames than content can plausibly need costs the launcher more than reading in order:
// at most two frames and one per MIN_PLAUSIBLE_FRAME_AVERAGE bytes of content.
TEST(SeekTable, DoesNotTrustImplausiblyManyFrames) {
  const struct {
    uint32_t frames;
    uint32_t each;
    IndexVerdict verdict;
  } cases[] = {
      {3, MIN_PLAUSIBLE_FRAME_AVERAGE / 3 + 1, IndexVerdict::trusted},
      {4, MIN_PLAUSIBLE_FRAME_AVERAGE / 4, IndexVerdict::too_many_frames},
      {1000, 8, IndexVerdict::too_many_frames},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    std::vector<Covered> entries(c.frames, Covered{{frame_of(c.each, 'x')}, c.each});
    std::vector<uint8_t> stream = indexed_stream(entries);
    SeekTable table{};
    EXPECT_EQ(trust_seek_table(stream.data(), stream.size(), &table).verdict, c.verdict);
    // The structure alone still reads.
    EXPECT_TRUE(read_seek_table(stream.data(), stream.size(), &table));
  }
}

struct FramePlanCase {
  const char* what;
  std::vector<uint64_t> files;
  uint64_t frame_size;
  std::vector<uint64_t> frames;
};

const FramePlanCase FRAME_PLANS[] = {
    {"small files share a frame", {3, 4, 2}, 10, {9}},
    {"a file that does not fit starts the next frame", {6, 5, 4}, 10, {6, 9}},
    {"exactly full", {4, 6, 10}, 10, {10, 10}},
    {"a large file is cut at frame boundaries; the rest joins the next",
     {3, 25, 2},
     10,
     {3, 10, 10, 7}},
    {"a file of exactly two frames", {20}, 10, {10, 10}},
    {"empty files take no room", {0, 10, 0, 0, 1}, 10, {10, 1}},
    {"nothing at all is still one frame", {0, 0}, 10, {0}},
};

TEST(SeekTable, PlansFramesFromFileSizes) {
  for (const FramePlanCase& c : FRAME_PLANS) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(plan_frames(c.files, c.frame_size), c.frames);
  }
}

struct SelectionCase {
  const char* what;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // offset, length, increasing
  std::vector<uint32_t> frames;
  std::vector<uint32_t> needed;  // of each selected frame, from its start
  bool within;
};

// Frames of 1000, 5, 4000 and 0 bytes: content 0-999, 1000-1004, 1005-5004, none.
const SelectionCase SELECTIONS[] = {
    {"nothing", {}, {}, {}, true},
    {"an empty range", {{1000, 0}}, {}, {}, true},
    {"inside the first frame", {{10, 20}}, {0}, {30}, true},
    {"the first frame's last byte", {{999, 1}}, {0}, {1000}, true},
    {"across a boundary", {{999, 2}}, {0, 1}, {1000, 1}, true},
    {"two ranges in one frame are one frame", {{0, 10}, {500, 10}}, {0}, {510}, true},
    {"a range right after a frame's end", {{0, 1000}, {1000, 5}}, {0, 1}, {1000, 5}, true},
    {"a frame skipped between two ranges", {{0, 1}, {2000, 1}}, {0, 2}, {1, 996}, true},
    {"a range that ends a frame, then one inside the next",
     {{0, 1005}, {1100, 1}},
     {0, 1, 2},
     {1000, 5, 96},
     true},
    {"everything", {{0, 5005}}, {0, 1, 2}, {1000, 5, 4000}, true},
    {"one byte past the content", {{0, 5006}}, {}, {}, false},
    {"an offset past the content", {{6000, 1}}, {}, {}, false},
    {"a length that wraps", {{10, UINT64_MAX}}, {}, {}, false},
};

TEST(SeekTable, SelectsTheFramesThatHoldTheRanges) {
  std::vector<IndexedFrame> frames = {{20, 1000}, {9, 5}, {30, 4000}, {9, 0}};
  std::vector<uint8_t> stream = stream_of(frames);
  SeekTable table{};
  ASSERT_TRUE(read_seek_table(stream.data(), stream.size(), &table));
  for (const SelectionCase& c : SELECTIONS) {
    SCOPED_TRACE(c.what);
    std::vector<uint32_t> room(table.frame_count), needed(table.frame_count);
    FrameSelection selection;
    start_frame_selection(&selection, room.data(), needed.data());
    bool within = true;
    for (const auto& range : c.ranges) {
      within = within && select_frames(table, &selection, range.first, range.second);
    }
    EXPECT_EQ(within, c.within);
    if (!c.within) continue;
    EXPECT_EQ(std::vector<uint32_t>(room.begin(), room.begin() + selection.count), c.frames);
    EXPECT_EQ(std::vector<uint32_t>(needed.begin(), needed.begin() + selection.count), c.needed);
  }
}

}  // namespace
