// The same application packed in small independent frames and in one frame: every kind of
// launch gives the same files, stamps, messages and decisions; an index at the end of the
// stream that disagrees with the stream never puts a wrong file in place, and one that fails
// the trust test is left unused with the reason in the trace.
#include <gtest/gtest.h>
#include <windows.h>
#include <zstd.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <sstream>

#include "e2e/e2e_support.h"
#include "image/image_format.h"
#include "image/image_writer.h"
#include "image/seek_table.h"
#include "image/stamp.h"
#include "integrity/checksum.h"

namespace {

// Bytes that compress, but not to nothing, the same for the same seed.
std::string varied(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < size; ++i) {
    if (i % 16 == 0) state = state * 6364136223846793005ull + 1442695040888963407ull;
    bytes[i] = static_cast<char>("onefile-frames!?"[(state >> (i % 16 * 4)) & 15]);
  }
  return bytes;
}

// Frames of 64 KiB: small files share one, the large ones span several.
std::vector<AppFile> application() {
  return {copy_of("app.exe", test_child_path()),
          file_with("lib\\core.dll", varied(300000, 1)),
          file_with("lib\\small-1.dll", varied(9000, 2)),
          file_with("lib\\small-2.dll", varied(12000, 3)),
          file_with("empty.dat", ""),
          file_with("lib\\plugins\\middle.dll", varied(70000, 4)),
          file_with("share\\last.txt", varied(5000, 5))};
}

std::string contents_of(const AppFile& file) {
  return file.source.empty() ? file.contents : read_file(file.source);
}

uint32_t checksum_of(const std::string& bytes) {
  return nonzero_checksum(buffer_checksum(bytes.data(), bytes.size()));
}

void set_whole_second(const std::wstring& path) {
  HANDLE handle =
      CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  uint64_t whole = last_write_time(path) / STAMP_MODULUS * STAMP_MODULUS - STAMP_MODULUS * 60;
  FILETIME time{static_cast<DWORD>(whole), static_cast<DWORD>(whole >> 32)};
  SetFileTime(handle, nullptr, nullptr, &time);
  CloseHandle(handle);
}

// What a user can see of one launch: exit code, messages, and per file whether it is there
// with the right bytes and stamp and whether this launch replaced it; and what the trace says
// it decided, with the target folder's name taken out.
struct Outcome {
  uint32_t exit_code;
  std::string out;
  std::string err;
  std::vector<std::string> files;
  std::vector<std::string> decisions;
  std::string decoding;    // what the trace says was decoded; differs by design
  std::string index_note;  // why the trace says the index was not used
  bool operator==(const Outcome& other) const {
    return exit_code == other.exit_code && out == other.out && err == other.err &&
           files == other.files && decisions == other.decisions;
  }
};

std::ostream& operator<<(std::ostream& stream, const Outcome& outcome) {
  stream << "exit " << outcome.exit_code << "\nout: " << outcome.out << "\nerr: " << outcome.err;
  for (const std::string& file : outcome.files) stream << "\n  " << file;
  for (const std::string& line : outcome.decisions) stream << "\n  " << line;
  return stream;
}

class Frames : public ::testing::Test {
 protected:
  // Each pack in a folder of its own, named `label`, beside the folder it unpacks to.
  struct Pack {
    std::string label;
    std::wstring exe;
    std::wstring target;
  };

  Pack place(const std::string& label, const std::vector<uint8_t>& image) {
    std::wstring folder = work_ / utf8_to_wide(label);
    CreateDirectoryW(folder.c_str(), nullptr);
    Pack packed{label, folder + L"\\app.exe", folder + L"\\target"};
    embed_raw_image(packed.exe, image, settings_with_template(packed.target));
    return packed;
  }

  Outcome launch(const Pack& packed) {
    std::wstring trace = packed.target + L".trace";
    DeleteFileW(trace.c_str());
    std::vector<uint64_t> before;
    for (const AppFile& file : files_) before.push_back(file_identity(path_in(packed, file)));
    ProcessOptions options;
    options.set_environment = {{L"ZORBIK_ONEFILE_TRACE", trace}};
    ProcessResult run = run_launcher(packed.exe, {}, options);
    // The child reports its own path and process ids, which differ from pack to pack.
    std::string out =
        std::regex_replace(run.out, std::regex("(pid|ZORBIK_ONEFILE_PARENT)=[0-9]+\n"), "");
    for (size_t at; (at = out.find(packed.label)) != std::string::npos;) {
      out.replace(at, packed.label.size(), "<pack>");
    }
    Outcome outcome{run.exit_code, out, run.err, {}, {}, "", ""};
    for (size_t i = 0; i < files_.size(); ++i) {
      std::wstring path = path_in(packed, files_[i]);
      std::string expected = contents_of(files_[i]);
      bool right = file_exists(path) && read_file(path) == expected;
      bool stamped = right && stamp_matches(last_write_time(path), checksum_of(expected));
      bool replaced = file_identity(path) != before[i];
      outcome.files.push_back(files_[i].name + (right ? " right" : " wrong") +
                              (stamped ? " stamped" : "") + (replaced ? " replaced" : ""));
    }
    outcome.files.push_back(std::to_string(list_files(packed.target).size()) + " files");
    std::istringstream lines(file_exists(trace) ? read_file(trace) : "");
    const std::regex decision(R"(^onefile\[[^\]]*\] ((extract|probe|decode): .*)$)");
    std::string target = wide_to_utf8(packed.target);
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (!std::regex_match(line, match, decision)) continue;
      std::string text = match[1];
      for (size_t at; (at = text.find(target)) != std::string::npos;) {
        text.replace(at, target.size(), "<target>");
      }
      if (text.rfind("decode: index not used: ", 0) == 0) {
        outcome.index_note = text;
      } else if (match[2] == "decode") {
        outcome.decoding = text;
      } else {
        outcome.decisions.push_back(text);
      }
    }
    return outcome;
  }

  std::wstring path_in(const Pack& packed, const AppFile& file) const {
    return packed.target + L"\\" + utf8_to_wide(file.name);
  }

  WorkFolder work_;
  std::vector<AppFile> files_ = application();
};

struct LaunchCase {
  const char* what;
  bool after_cold;  // a cold launch comes first
  int frames;       // frames decoded from the framed pack: -1 all, 0 none (no extraction)
  std::function<void(const std::wstring& target)> prepare;
};

const LaunchCase LAUNCH_CASES[] = {
    {"cold", false, -1, [](const std::wstring&) {}},
    {"warm", true, 0, [](const std::wstring&) {}},
    // The lost file is larger than a frame: it starts one and ends in the next.
    {"repair: stamps lost, one file gone", true, 2,
     [](const std::wstring& target) {
       for (const wchar_t* name : {L"app.exe", L"lib\\core.dll", L"lib\\small-1.dll",
                                   L"lib\\small-2.dll", L"empty.dat", L"share\\last.txt"}) {
         set_whole_second(target + L"\\" + name);
       }
       DeleteFileW((target + L"\\lib\\plugins\\middle.dll").c_str());
     }},
    {"one file changed", true, 1,
     [](const std::wstring& target) {
       std::wstring path = target + L"\\lib\\small-2.dll";
       std::string bytes = read_file(path);
       bytes[5000] = static_cast<char>(~bytes[5000]);
       write_file(path, bytes);
     }},
};

TEST_F(Frames, EveryLaunchMatchesTheSingleFramePack) {
  pack::CompressionOptions single = test_compression();
  single.single_frame = true;
  for (const LaunchCase& c : LAUNCH_CASES) {
    SCOPED_TRACE(c.what);
    std::string name = std::to_string(&c - LAUNCH_CASES);
    Pack framed = place("framed" + name, image_of_files(files_, test_compression()));
    Pack whole = place("whole" + name, image_of_files(files_, single));
    if (c.after_cold) {
      ASSERT_EQ(launch(framed).exit_code, 0u);
      ASSERT_EQ(launch(whole).exit_code, 0u);
    }
    c.prepare(framed.target);
    c.prepare(whole.target);
    Outcome from_frames = launch(framed);
    Outcome from_whole = launch(whole);
    EXPECT_EQ(from_frames, from_whole);
    if (c.frames == 0) {
      EXPECT_EQ(from_frames.decoding, "");
      EXPECT_EQ(from_whole.decoding, "");
    } else {
      EXPECT_EQ(from_whole.decoding, "decode: the stream in order");
      std::smatch counts;
      ASSERT_TRUE(
          std::regex_match(from_frames.decoding, counts,
                           std::regex("decode: ([0-9]+) of ([0-9]+) frames on [0-9]+ threads?")))
          << from_frames.decoding;
      EXPECT_GE(std::stoi(counts[2]), 6);
      EXPECT_EQ(std::stoi(counts[1]), c.frames < 0 ? std::stoi(counts[2]) : c.frames);
    }
    EXPECT_EQ(from_frames.exit_code, 0u);
    EXPECT_EQ(from_frames.err, "child-stderr\r\n");
  }
}

// The index's place in an image made by image_of_files: the last bytes of the stream.
struct IndexAt {
  size_t stream;  // where the stream starts
  size_t index;   // where the index's records start
  uint32_t frames;
};

uint32_t load32(const std::vector<uint8_t>& bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
         static_cast<uint32_t>(bytes[at + 3]) << 24;
}
void store32(std::vector<uint8_t>* bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

IndexAt index_of(const std::vector<uint8_t>& image) {
  PayloadHeader header{};
  EXPECT_TRUE(read_payload_header(image.data(), image.size(), &header));
  size_t stream = static_cast<size_t>(header.stream_start - image.data());
  size_t end = stream + header.stream_size;
  uint32_t frames = load32(image, end - SEEK_TABLE_FOOTER_SIZE);
  return {stream, end - SEEK_TABLE_FOOTER_SIZE - frames * SEEK_ENTRY_SIZE, frames};
}

// Puts `bytes` into the stream right after frame `frame`, whose index entry then covers them
// too, as a stream that still tiles and still decodes in order.
void cover_after_frame(std::vector<uint8_t>* image, uint32_t frame,
                       const std::vector<uint8_t>& bytes) {
  IndexAt at = index_of(*image);
  size_t offset = at.stream;
  for (uint32_t i = 0; i <= frame; ++i) offset += load32(*image, at.index + i * SEEK_ENTRY_SIZE);
  size_t entry = at.index + frame * SEEK_ENTRY_SIZE;
  store32(image, entry, load32(*image, entry) + static_cast<uint32_t>(bytes.size()));
  image->insert(image->begin() + offset, bytes.begin(), bytes.end());
  uint64_t stream_size = load32(*image, 8) | static_cast<uint64_t>(load32(*image, 12)) << 32;
  stream_size += bytes.size();
  store32(image, 8, static_cast<uint32_t>(stream_size));
  store32(image, 12, static_cast<uint32_t>(stream_size >> 32));
}

// The same content in frames of `each` bytes behind an index of them.
void reframe(std::vector<uint8_t>* image, size_t each) {
  PayloadHeader header{};
  ASSERT_TRUE(read_payload_header(image->data(), image->size(), &header));
  std::vector<uint8_t> table(header.table_start, header.table_end);
  std::vector<uint8_t> content(64 << 20);
  size_t size =
      ZSTD_decompress(content.data(), content.size(), header.stream_start, header.stream_size);
  ASSERT_FALSE(ZSTD_isError(size));
  std::vector<uint8_t> stream;
  std::vector<IndexedFrame> index;
  for (size_t at = 0; at < size; at += each) {
    size_t part = std::min(each, size - at);
    std::vector<uint8_t> frame(ZSTD_compressBound(part));
    frame.resize(ZSTD_compress(frame.data(), frame.size(), content.data() + at, part, 1));
    stream.insert(stream.end(), frame.begin(), frame.end());
    index.push_back({static_cast<uint32_t>(frame.size()), static_cast<uint32_t>(part)});
  }
  std::vector<uint8_t> index_frame = seek_table_frame(index);
  stream.insert(stream.end(), index_frame.begin(), index_frame.end());
  *image = assemble_image(table, stream);
}

// A frame of no content: magic, a header stating size 0, one empty last block.
const std::vector<uint8_t> EMPTY_FRAME = {0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x00, 0x01, 0x00, 0x00};
// A skippable frame of 4 bytes.
const std::vector<uint8_t> SKIPPABLE_FRAME = {0x50, 0x2A, 0x4D, 0x18, 4, 0, 0, 0, 1, 2, 3, 4};

// What an index can get wrong, and what the launch then gives: the files from the stream read
// in order, or the message for a damaged stream.
struct IndexDamage {
  const char* what;
  std::function<void(std::vector<uint8_t>* image, const std::vector<uint8_t>& other)> apply;
  bool unpacks;  // from the stream in order; otherwise the frames are decoded and one fails
  const char* note = nullptr;  // what the trace says of the index, where it is checked
};

const IndexDamage INDEX_DAMAGES[] = {
    {"a compressed size one too large",
     [](auto* image, auto&) {
       IndexAt at = index_of(*image);
       store32(image, at.index, load32(*image, at.index) + 1);
     },
     true},
    {"two compressed sizes off by one that still add up",
     [](auto* image, auto&) {
       IndexAt at = index_of(*image);
       store32(image, at.index, load32(*image, at.index) - 1);
       store32(image, at.index + 8, load32(*image, at.index + 8) + 1);
     },
     true},
    {"a content size one too small",
     [](auto* image, auto&) {
       IndexAt at = index_of(*image);
       store32(image, at.index + 4, load32(*image, at.index + 4) - 1);
     },
     true},
    {"two content sizes off by one that still add up",
     [](auto* image, auto&) {
       IndexAt at = index_of(*image);
       store32(image, at.index + 4, load32(*image, at.index + 4) + 1);
       store32(image, at.index + 12, load32(*image, at.index + 12) - 1);
     },
     true},
    {"a frame count that lies",
     [](auto* image, auto&) {
       IndexAt at = index_of(*image);
       store32(image, at.index + at.frames * SEEK_ENTRY_SIZE, at.frames - 1);
     },
     true},
    {"an entry pointing past the stream",
     [](auto* image, auto&) {
       IndexAt at = index_of(*image);
       store32(image, at.index + (at.frames - 1) * SEEK_ENTRY_SIZE, 0x7FFFFFFF);
     },
     true},
    {"the index of another image",
     [](auto* image, auto& other) {
       IndexAt at = index_of(*image);
       IndexAt theirs = index_of(other);
       size_t length = std::min<size_t>(at.frames, theirs.frames) * SEEK_ENTRY_SIZE;
       std::copy(other.begin() + theirs.index, other.begin() + theirs.index + length,
                 image->begin() + at.index);
     },
     true},
    // Each still tiles the stream and matches every frame's header; only the frames' own
    // extents tell, and a decoder given the whole entry as one frame would fail.
    {"an entry that also covers a skippable frame after its frame",
     [](auto* image, auto&) { cover_after_frame(image, 0, SKIPPABLE_FRAME); }, true,
     "decode: index not used: an index entry's compressed size is not its frame's own (entry "
     "0)"},
    {"an entry that also covers an empty frame after its frame",
     [](auto* image, auto&) { cover_after_frame(image, 1, EMPTY_FRAME); }, true,
     "decode: index not used: an index entry's compressed size is not its frame's own (entry "
     "1)"},
    {"implausibly many frames for the content", [](auto* image, auto&) { reframe(image, 64); },
     true, "decode: index not used: the index lists implausibly many frames for its content"},
    {"a damaged frame behind a sound index",
     [](auto* image, auto&) {
       IndexAt at = index_of(*image);
       size_t second = at.stream + load32(*image, at.index);
       for (size_t i = 20; i < 60; ++i) (*image)[second + i] ^= 0x5A;
     },
     false},
};

TEST_F(Frames, AnIndexThatDisagreesNeverPutsAWrongFileInPlace) {
  std::vector<uint8_t> image = image_of_files(files_, test_compression());
  ASSERT_GE(index_of(image).frames, 4u);
  std::vector<AppFile> others = {copy_of("app.exe", test_child_path()),
                                 file_with("other.dll", varied(400000, 9))};
  std::vector<uint8_t> other = image_of_files(others, test_compression());
  for (const IndexDamage& damage : INDEX_DAMAGES) {
    SCOPED_TRACE(damage.what);
    std::vector<uint8_t> damaged = image;
    damage.apply(&damaged, other);
    Outcome outcome = launch(place("damaged" + std::to_string(&damage - INDEX_DAMAGES), damaged));
    outcome.files.pop_back();  // the count
    if (damage.note != nullptr) {
      EXPECT_EQ(outcome.index_note, damage.note);
    }
    if (damage.unpacks) {
      EXPECT_EQ(outcome.decoding, "decode: the stream in order");
      EXPECT_EQ(outcome.exit_code, 0u) << outcome;
      EXPECT_EQ(outcome.err, "child-stderr\r\n");
      for (const std::string& file : outcome.files) {
        EXPECT_EQ(file.find(" wrong"), std::string::npos) << file;
      }
    } else {
      EXPECT_NE(outcome.decoding.find(" frames on "), std::string::npos) << outcome.decoding;
      EXPECT_EQ(outcome.exit_code, 2u);
      EXPECT_EQ(outcome.out, "Error, couldn't decode attached data.\r\n");
      EXPECT_EQ(outcome.err, "");
      // The file in the damaged frame and those after it were never put in place.
      for (const std::string& file : outcome.files) {
        EXPECT_TRUE(file.find(" wrong") != std::string::npos ||
                    file.find(" stamped") != std::string::npos)
            << file;
      }
    }
  }
}

}  // namespace
