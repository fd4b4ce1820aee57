// Executables damaged at random places: bytes flipped in the compressed stream and in the file
// table, images and executables cut short. Each launch must end with one of the launcher's
// messages and status 2 (or the abort, or the system refusing a truncated executable), or run
// the child after unpacking files that all equal their sources. A file at a final name whose
// bytes differ from its source, or a temporary file left behind, is a failure in every case.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>

#include "image/image_format.h"
#include "robustness/robust_support.h"

namespace {

enum class Damage { kStreamFlip, kTableFlip, kImageCut, kStreamCut, kExeCut };

const char* name_of(Damage damage) {
  switch (damage) {
    case Damage::kStreamFlip:
      return "stream-flip";
    case Damage::kTableFlip:
      return "table-flip";
    case Damage::kImageCut:
      return "image-cut";
    case Damage::kStreamCut:
      return "stream-cut";
    case Damage::kExeCut:
      return "exe-cut";
  }
  return "?";
}

// Four in ten flip the stream, three the table (its header included); the rest cut the image
// (header sizes left as they were), the stream (header sizes made to agree) or the executable.
Damage damage_for(uint32_t number) {
  static const Damage pattern[] = {Damage::kStreamFlip, Damage::kTableFlip,  Damage::kStreamFlip,
                                   Damage::kImageCut,   Damage::kStreamFlip, Damage::kTableFlip,
                                   Damage::kStreamCut,  Damage::kStreamFlip, Damage::kTableFlip,
                                   Damage::kExeCut};
  return pattern[number % 10];
}

struct DamagedCase {
  Damage damage;
  std::vector<uint8_t> image;
  uint64_t exe_cut = 0;  // bytes to take off the end of the executable
  std::string what;
};

DamagedCase make_case(uint32_t number, const std::vector<uint8_t>& image,
                      const pack::ImageListing& listing, std::mt19937_64& random) {
  DamagedCase c{damage_for(number), image, 0, ""};
  const uint64_t stream_start = 16 + listing.table_size;
  auto flip = [&](uint64_t offset) {
    uint8_t mask = static_cast<uint8_t>(1 + random_below(random, 255));
    c.image[offset] ^= mask;
    c.what += " @" + std::to_string(offset) + "^" + std::to_string(mask);
  };
  switch (c.damage) {
    case Damage::kStreamFlip:
      for (uint64_t n = 1 + random_below(random, 3); n > 0; --n) {
        flip(stream_start + random_below(random, listing.stream_size));
      }
      break;
    case Damage::kTableFlip:
      for (uint64_t n = 1 + random_below(random, 2); n > 0; --n) {
        flip(random_below(random, stream_start));
      }
      break;
    case Damage::kImageCut:
      c.image.resize(1 + random_below(random, image.size() - 1));
      c.what = " to " + std::to_string(c.image.size()) + " bytes";
      break;
    case Damage::kStreamCut: {
      uint64_t stream_size = random_below(random, listing.stream_size);
      c.image.resize(stream_start + stream_size);
      for (int i = 0; i < 8; ++i) c.image[8 + i] = static_cast<uint8_t>(stream_size >> (8 * i));
      c.what = " to " + std::to_string(stream_size) + " stream bytes";
      break;
    }
    case Damage::kExeCut:
      c.exe_cut = 1 + random_below(random, image.size());
      c.what = " by " + std::to_string(c.exe_cut) + " bytes";
      break;
  }
  return c;
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Which of the launcher's ends a run took, or "unexpected".
std::string outcome_of(const ProcessResult& result, const std::wstring& target) {
  const std::string& out = result.out;
  const std::string& err = result.err;
  if (result.exit_code == CHILD_EXIT_CODE) {
    // A flipped name byte may have moved the program within the target.
    return starts_with(report_value(out, "module"), wide_to_utf8(target + L"\\")) ? "child"
                                                                                  : "unexpected";
  }
  if (result.exit_code == ABORT_STATUS || result.exit_code == ABORT_STATUS_FALLBACK) {
    return out.empty() ? "abort" : "unexpected";
  }
  if (result.exit_code != 2) return "unexpected";
  if (err.empty()) {
    if (out == NO_HEADER_LINE) return "header";
    if (out == DECODE_LINE) return "decode";
    if (out == OUT_OF_MEMORY_LINE) return "out-of-memory";
    return "unexpected";
  }
  if (!out.empty()) return "unexpected";
  // A first start writes into the folder it builds aside, under the target's name and its id.
  std::string open_prefixes[] = {"Error, failed to open '" + wide_to_utf8(target) + "\\",
                                 "Error, failed to open '" + wide_to_utf8(target) + ".tmp" +
                                     std::to_string(result.process_id) + "\\"};
  std::string open_suffix = "' for writing.\r\n";
  // A damaged name may hold any unit, even half a surrogate pair (written as U+FFFD), so only
  // the folder and the end of the line are fixed.
  for (const std::string& open_prefix : open_prefixes) {
    if (starts_with(err, open_prefix) && err.size() >= open_prefix.size() + open_suffix.size() &&
        err.compare(err.size() - open_suffix.size(), open_suffix.size(), open_suffix) == 0) {
      return "open-failed";
    }
  }
  if (starts_with(err, "Error, couldn't unpack file to target path. ([Error "))
    return "unpack-failed";
  if (starts_with(err, "Error, couldn't launch child ([Error ")) return "launch-failed";
  return "unexpected";
}

class DamagedExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (payload_.files.empty()) GTEST_SKIP() << payload_.missing;
    listing_ = pack::list_image(payload_.image);
    target_ = work_ / L"target";
    exe_ = work_ / L"damaged.exe";
  }

  // Runs one damaged executable on an empty target and checks what every case must meet;
  // returns the end it took.
  std::string run_case(const DamagedCase& c, TargetReport* report) {
    remove_tree(target_);
    pack_for_target(exe_, target_, c.image);
    if (c.exe_cut > 0) {
      std::string bytes = read_file(exe_);
      write_file(exe_, bytes.substr(0, bytes.size() - c.exe_cut));
    }
    std::string outcome;
    ProcessResult result;
    try {
      result = run_launcher(exe_);
      outcome = outcome_of(result, target_);
    } catch (const std::runtime_error& error) {
      outcome = "refused-by-system";
      result.err = error.what();
    }
    // A truncated executable may also fail in the system's loader, before the launcher runs.
    if (outcome == "unexpected" && c.damage == Damage::kExeCut && result.out.empty() &&
        (result.exit_code & 0xC0000000u) == 0xC0000000u && list_files(target_).empty()) {
      outcome = "refused-by-system";
    }
    if (outcome == "refused-by-system") {
      EXPECT_EQ(c.damage, Damage::kExeCut) << result.err;
    }
    EXPECT_NE(outcome, "unexpected") << "status 0x" << std::hex << result.exit_code
                                     << "\nout: " << result.out << "\nerr: " << result.err;

    *report = inspect_target(target_, payload_);
    SCOPED_TRACE(describe(*report));
    EXPECT_TRUE(report->wrong.empty()) << "a wrong file stands at its final name";
    EXPECT_TRUE(report->temporary.empty()) << "a failed launch left a temporary file";
    EXPECT_TRUE(report->other.empty()) << "a file that equals no source";
    EXPECT_EQ(staging_folders_beside(target_), std::vector<std::wstring>{})
        << "a failed launch left the folder it built aside";
    if (c.damage != Damage::kTableFlip) {
      EXPECT_TRUE(report->renamed.empty());
    }
    if (outcome == "child" && c.damage != Damage::kTableFlip) {
      EXPECT_TRUE(complete_and_stamped(*report, payload_));
    }
    return outcome;
  }

  const Payload& payload_ = realistic_payload();
  pack::ImageListing listing_;
  WorkFolder work_;
  std::wstring target_;
  std::wstring exe_;
};

// Damages whose end is known, among them those that random runs have met.
TEST_F(DamagedExecutable, KnownDamagesEndAsExpected) {
  const uint64_t first_entry = 16;
  const uint64_t program_name = first_entry + 16;  // "app.exe", two bytes a unit
  const uint64_t stream_start = 16 + listing_.table_size;
  const size_t all = payload_.files.size();
  const size_t any = SIZE_MAX;
  struct Known {
    const char* what;
    uint64_t offset;
    uint8_t mask;
    std::vector<std::string> outcomes;
    size_t in_place;
  } cases[] = {
      // Not a name on a Unix file system, so Wine refuses the file; Windows would take it. The
      // runtime's conversion of the path for the message stops at the lone surrogate.
      {"a lone surrogate in the program's name",
       program_name + 1,
       0xDA,
       {"open-failed", "child"},
       any},
      {"the program's checksum", first_entry + 4, 0x01, {"decode"}, 0},
      {"the program's size one off", first_entry + 8, 0x01, {"decode"}, 0},
      {"the first entry marked last", first_entry, ENTRY_FLAG_LAST, {"header"}, 1},
      {"an unknown flag on the first entry", first_entry, 0x08, {"header"}, 0},
      {"a letter of the program's name", program_name + 2, 0x01, {"child"}, all - 1},
      {"the table one byte longer or shorter", 0, 0x01, {"header", "decode"}, 0},
      {"the frame's magic number", stream_start, 0xFF, {"decode"}, 0},
  };
  for (const Known& known : cases) {
    SCOPED_TRACE(known.what);
    DamagedCase c{known.offset < stream_start ? Damage::kTableFlip : Damage::kStreamFlip,
                  payload_.image, 0, ""};
    c.image[known.offset] ^= known.mask;
    TargetReport report;
    std::string outcome = run_case(c, &report);
    EXPECT_NE(std::find(known.outcomes.begin(), known.outcomes.end(), outcome),
              known.outcomes.end())
        << outcome;
    if (known.in_place != any) {
      EXPECT_EQ(report.in_place, known.in_place) << describe(report);
    }
  }
}

TEST_F(DamagedExecutable, RandomDamagesEndWithAMessageOrUnpackOnlyRightFiles) {
  const RobustSettings& settings = robust_settings();
  std::mt19937_64 random(settings.seed ^ 0xDA3A6E);
  std::map<std::string, uint32_t> by_outcome;
  std::map<std::string, std::map<std::string, uint32_t>> by_damage;
  uint32_t failures = 0;
  uint32_t renamed_files = 0;
  for (uint32_t number = 0; number < settings.damage_cases; ++number) {
    DamagedCase c = make_case(number, payload_.image, listing_, random);
    std::string label = "case " + std::to_string(number) + " " + name_of(c.damage) + c.what;
    SCOPED_TRACE(label);
    int failures_before = failures_recorded();
    TargetReport report;
    std::string outcome = run_case(c, &report);
    ++by_outcome[outcome];
    ++by_damage[name_of(c.damage)][outcome];
    renamed_files += static_cast<uint32_t>(report.renamed.size());
    if (failures_recorded() != failures_before) {
      ++failures;
      print_figures("damage-failure", label + " -> " + outcome);
    }
  }

  std::string figures = "seed=" + std::to_string(settings.seed) +
                        " cases=" + std::to_string(settings.damage_cases) + " outcome:";
  for (const auto& [outcome, count] : by_outcome) {
    figures += " " + outcome + "=" + std::to_string(count);
  }
  figures += " renamed_files=" + std::to_string(renamed_files) +
             " failed_cases=" + std::to_string(failures);
  for (const auto& [damage, outcomes] : by_damage) {
    uint32_t total = 0;
    std::string detail;
    for (const auto& [outcome, count] : outcomes) {
      total += count;
      detail += " " + outcome + "=" + std::to_string(count);
    }
    figures += "\n  " + damage + " " + std::to_string(total) + ":" + detail;
  }
  print_figures("damage", figures);
}

}  // namespace
