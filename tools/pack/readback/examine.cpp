// Looking into an image, bare or inside a packed executable: its table, a full check of the
// stream against the table, and unpacking to look at the files. The table is read with the
// launcher's own reader so that the tool sees exactly what the launcher will see.
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/files.h"
#include "common/pack_error.h"
#include "common/progress.h"
#include "common/text.h"
#include "executable/dependencies.h"
#include "executable/imports.h"
#include "executable/pe_file.h"
#include "image/descriptor.h"
#include "image/image.h"
#include "image/image_format.h"
#include "image/seek_table.h"
#include "readback/readback.h"
#include "readback/xxh64.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace pack {

namespace {

// Twenty-four bytes are enough: "0x", at most sixteen digits and the terminator.
std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string checksum_text(uint32_t value) {
  char text[12];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

// Reads a text field of fixed length. The text ends at the first zero unit, or after `units` units
// when the field is filled to its end and has no terminator.
std::string descriptor_text(const std::vector<uint8_t>& bytes, uint64_t at, uint32_t units) {
  std::u16string text;
  for (uint32_t i = 0; i < units; ++i) {
    char16_t unit = static_cast<char16_t>(load_u16(bytes, at + 2 * static_cast<uint64_t>(i)));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return utf16_to_utf8(text);
}

// Puts the units together from single bytes, low byte first, so the name may lie at an odd
// address: the bytes 41 00 give U+0041. The length comes from the entry, and a zero unit does not
// end the name.
std::u16string entry_units(const uint8_t* bytes, uint32_t units) {
  std::u16string text;
  for (uint32_t i = 0; i < units; ++i) {
    text.push_back(static_cast<char16_t>(bytes[2 * size_t{i}] | bytes[2 * size_t{i} + 1] << 8));
  }
  return text;
}

// A plain function of this one signature, so that it can be handed to or_null and
// format_shown_identity.
std::string json_string(const std::string& text) { return json_text(text); }

// The header returned points into `image`, which has to outlive it and whatever is built on it,
// such as a StreamWalk.
PayloadHeader checked_header(const std::vector<uint8_t>& image) {
  PayloadHeader header{};
  if (!read_payload_header(image.data(), image.size(), &header)) {
    std::string sizes;
    // The two sizes are quoted only if the image is long enough to hold them.
    if (image.size() >= PAYLOAD_HEADER_SIZE) {
      sizes = ": table_size " + std::to_string(load_u64(image, 0)) + " and stream_size " +
              std::to_string(load_u64(image, 8)) + " do not fit";
    }
    throw PackError("the image header is invalid (" + std::to_string(image.size()) + " bytes" +
                    sizes + ")");
  }
  return header;
}

// The stream's index as the launcher will use it: the same trust test; false when it has none
// it can trust.
bool usable_index(const PayloadHeader& header, SeekTable* table) {
  return trust_seek_table(header.stream_start, header.stream_size, table).verdict ==
         IndexVerdict::trusted;
}

// Why the index at the end of the stream is not used, or "" when it is or there is none.
std::string index_problem(const PayloadHeader& header) {
  SeekTable table{};
  IndexTrust trust = trust_seek_table(header.stream_start, header.stream_size, &table);
  // A stream without an index is in order and gives no finding. What is left is an index that is
  // there but failed the test.
  if (trust.verdict == IndexVerdict::trusted || trust.verdict == IndexVerdict::absent) return "";
  std::string detail;
  std::string entry = "entry " + std::to_string(trust.frame);
  // The meaning of entry_size and frame_value changes with the verdict: compressed bytes in the
  // first case, content bytes in the second, and a number of frames in the third.
  switch (trust.verdict) {
    case IndexVerdict::extent_differs:
      // An entry of 120 bytes over a frame that takes 100 gets the remark that it covers what
      // follows; a frame larger than its entry gets none. A frame_value of 0 means that no whole
      // frame was found there.
      detail =
          entry + " gives " + std::to_string(trust.entry_size) + " compressed bytes, " +
          (trust.frame_value == 0 ? std::string("but no whole frame starts there within them")
                                  : "its frame takes " + std::to_string(trust.frame_value) +
                                        (trust.frame_value < trust.entry_size
                                             ? " (the entry also covers what follows the frame)"
                                             : ""));
      break;
    case IndexVerdict::content_differs:
      detail =
          entry + " gives " + std::to_string(trust.entry_size) +
          " bytes of content, its frame's header " +
          (trust.frame_value == 0 && trust.entry_size != 0 ? std::string("none or another")
                                                           : std::to_string(trust.frame_value));
      break;
    case IndexVerdict::too_many_frames:
      detail = std::to_string(trust.entry_size) + " frames";
      break;
    default:
      // Other verdicts may concern the index as a whole. An entry is named only where the test got
      // as far as one.
      if (trust.frame != NO_ENTRY) detail = entry;
      break;
  }
  return "the stream's frame index is not used (the launcher reads the stream in order): " +
         std::string(index_verdict_text(trust.verdict)) +
         (detail.empty() ? "" : " (" + detail + ")");
}

// A fixed set of threads that run the jobs of one batch at a time.
class DecoderPool {
 public:
  // The threads are started in the body, when all members exist. threads_ is declared before the
  // lock and the counters, so starting them in its initialiser would let work() touch members not
  // yet built.
  explicit DecoderPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~DecoderPool() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      // Set under the lock, so that a worker cannot test the flag, miss the change and then go to
      // sleep. The lock is given back before the joins because a waking worker needs it to leave
      // its wait.
      stopping_ = true;
    }
    start_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  // The workers hold a pointer to this object, so it may not be copied.
  DecoderPool(const DecoderPool&) = delete;
  DecoderPool& operator=(const DecoderPool&) = delete;

  // Runs job(0) ... job(count - 1) on the pool and returns once all have ended.
  void run(size_t count, const std::function<void(size_t)>& job) {
    // One caller at a time: the job and its counters are shared by the whole pool. The lock is
    // held while they are set, and the wait below releases it to the workers.
    std::unique_lock<std::mutex> hold(lock_);
    job_ = &job;
    count_ = count;
    next_ = 0;
    idle_ = 0;
    // A worker compares this number with the last one it saw, so it joins a batch once, even if it
    // is done before others have woken.
    ++generation_;
    start_.notify_all();
    // Waits for the workers and not for the indexes: when the last index is handed out its job is
    // still running. Once all are idle, the pointer to `job` is no longer used and the counters
    // can be set anew.
    done_.wait(hold, [&] { return idle_ == threads_.size(); });
    job_ = nullptr;
  }

 private:
  // Holds the lock except while a job runs. With 8 workers and 3 jobs, those that find no index
  // left just add themselves to idle_.
  void work() {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      start_.wait(hold, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      while (next_ < count_) {
        // The index is taken under the lock, so no two workers get the same job.
        size_t i = next_++;
        hold.unlock();
        (*job_)(i);
        hold.lock();
      }
      // The last worker to finish wakes run(). The count includes workers that got no job at all.
      if (++idle_ == threads_.size()) done_.notify_one();
    }
  }

  std::vector<std::thread> threads_;
  // Guards the fields below. The job itself runs outside it and has to look after its own data.
  std::mutex lock_;
  std::condition_variable start_, done_;
  const std::function<void(size_t)>* job_ = nullptr;
  size_t count_ = 0, next_ = 0, idle_ = 0;
  // Goes up by one with each batch. Without it, a worker that has finished could not tell the old
  // batch from a new one.
  uint64_t generation_ = 0;
  bool stopping_ = false;
};

// Decompresses the stream in table order, handing each entry's bytes to the sinks as they
// come, and records what does not match the table. A stream whose index the launcher trusts is
// decoded a batch of frames at a time on a fixed set of threads.
class StreamWalk {
 public:
  // The header's pointers are kept, so the image has to outlive the walk. There are two ways to
  // decode: one streaming context that fills window_, or, with a trusted index, batches of whole
  // frames on the pool. read_entry does not see the difference.
  StreamWalk(const PayloadHeader& header, Progress* progress)
      : context_(ZSTD_createDCtx()), progress_(progress) {
    if (context_ == nullptr) throw PackError("out of memory");
    input_ = {header.stream_start, header.stream_size, 0};
    window_.resize(ZSTD_DStreamOutSize());
    // This is the launcher's own trust test, so the index is used here under the same condition as
    // there.
    indexed_ = usable_index(header, &table_);
    if (indexed_) {
      // hardware_concurrency may return 0 when the number is unknown. 0 becomes 1 decoder, 32
      // becomes 8, and 8 decoders get a batch of 32 frames.
      unsigned cores = std::max(1u, std::min(std::thread::hardware_concurrency(), MAX_DECODERS));
      pool_.reset(new DecoderPool(cores));
      batch_.resize(BATCH_FRAMES_PER_THREAD * cores);
    }
  }
  ~StreamWalk() { ZSTD_freeDCtx(context_); }
  StreamWalk(const StreamWalk&) = delete;
  StreamWalk& operator=(const StreamWalk&) = delete;

  // Reads `size` bytes of the entry; false (with the reason in `problem`) when the stream
  // cannot supply them.
  template <typename Sink>
  bool read_entry(uint64_t size, Sink sink, std::string* problem) {
    // The entries lie in the stream one after the other without marks between them, so they have
    // to be read in table order and with their exact sizes. Bytes left over from a refill wait in
    // data_ for the next entry. An entry of size 0 returns true without calling the sink.
    uint64_t done = 0;
    while (done < size) {
      // A refill that fails without a reason means the stream has simply ended. This rests on the
      // caller passing in an empty `problem`.
      if (available_ == 0 && !refill(problem)) {
        if (problem->empty()) {
          *problem = "the stream ends after " + std::to_string(done) + " of its " +
                     std::to_string(size) + " bytes";
        }
        return false;
      }
      // An entry of 100 bytes with 64 at hand reaches the sink as 64 and then 36. When the stream
      // breaks off, the sink has already had the first part.
      size_t take = static_cast<size_t>(std::min<uint64_t>(available_, size - done));
      sink(data_ + offset_, take);
      offset_ += take;
      available_ -= take;
      done += take;
      produced_ += take;
      if (progress_ != nullptr) progress_->show(produced_);
    }
    return true;
  }

  // Frames whose content does not match the index's checksums, when it has them.
  const std::vector<std::string>& index_problems() const { return index_problems_; }

  // After the last entry: the stream should hold nothing more.
  std::string check_end() {
    // Call it after the last entry has been read in full; earlier, the bytes still to come would
    // look like a surplus. An empty stream has no frame to check.
    if (input_.size == 0) return "";
    std::string problem;
    // Asks for one more piece. This also lets the decoder take in the end of the frame, which may
    // yield no bytes.
    if (available_ == 0) refill(&problem);
    if (!problem.empty()) return problem;
    if (available_ != 0) {
      return "the stream holds more bytes than the table's sizes add up to";
    }
    // With an index, each frame has already been checked against its listed size, and the
    // streaming state tested below is not in use.
    if (indexed_) return "";
    if (!frame_done_) return "the compressed frame does not end where the table's sizes do";
    if (input_.pos != input_.size) {
      return std::to_string(input_.size - input_.pos) +
             " bytes of the stream follow the end of its compressed frame";
    }
    return "";
  }

 private:
  static constexpr unsigned MAX_DECODERS = 8;
  static constexpr size_t BATCH_FRAMES_PER_THREAD = 4;
  // Limits the messages about frame checksums, so that a wrong index does not fill the report.
  static constexpr size_t MAX_INDEX_PROBLEMS = 8;
  // 64 MiB of content, tested before a frame is added.
  static constexpr uint64_t BATCH_BYTES = 64 << 20;

  // The slots are reused from batch to batch, so the messages have to be cleared before each use,
  // while the content buffer can keep its memory.
  struct DecodedFrame {
    std::vector<uint8_t> content;
    std::string problem;
    std::string index_problem;  // the content decodes, but not to the index's checksum
  };

  // False at the end of the input or on a decoding error (then `problem` says which).
  bool refill(std::string* problem) { return indexed_ ? next_frame(problem) : decode(problem); }

  // Decodes until there is output, an error, or a call that neither takes input nor gives output.
  // The last is the end of the stream and returns false with `problem` untouched.
  bool decode(std::string* problem) {
    offset_ = 0;
    data_ = window_.data();
    for (;;) {
      ZSTD_outBuffer output{window_.data(), window_.size(), 0};
      size_t before = input_.pos;
      // The result is 0 when a frame has been decoded and handed out completely; other values that
      // are not errors mean there is more to come.
      size_t result = ZSTD_decompressStream(context_, &output, &input_);
      if (ZSTD_isError(result)) {
        *problem = std::string("the stream cannot be decoded: ") + ZSTD_getErrorName(result);
        return false;
      }
      // A call without progress says nothing about the frame (at the end of the input the
      // decoder already waits for the next one).
      if (output.pos != 0 || input_.pos != before) frame_done_ = result == 0;
      available_ = output.pos;
      if (available_ != 0) return true;
      if (input_.pos == before) return false;
    }
  }

  // The next frame's content, decoding the next batch when the last one is used up. A frame
  // must decode to exactly the size the index gives it.
  bool next_frame(std::string* problem) {
    // Returns the frames in stream order although they are decoded side by side, because job i
    // fills slot i. An empty frame is passed over by another turn of the loop.
    for (;;) {
      if (batch_next_ == batch_count_ && !decode_batch()) return false;
      DecodedFrame& frame = batch_[batch_next_++];
      // A frame that does not decode ends the reading, since what follows could no longer be given
      // to the right entries.
      if (!frame.problem.empty()) {
        *problem = frame.problem;
        return false;
      }
      // A checksum that differs from the index does not stop the walk: the bytes are still
      // compared with the table's own checksums.
      if (!frame.index_problem.empty() && index_problems_.size() < MAX_INDEX_PROBLEMS) {
        index_problems_.push_back(frame.index_problem);
      }
      offset_ = 0;
      // Points into the batch. The slot is left alone until all its bytes are used, since the next
      // batch is started from an empty state only.
      data_ = frame.content.data();
      available_ = frame.content.size();
      if (available_ != 0) return true;
    }
  }

  // The next frames, up to a batch's count or bytes, decoded on the pool.
  bool decode_batch() {
    batch_count_ = 0;
    batch_next_ = 0;
    struct Job {
      const uint8_t* source;
      size_t compressed;
      size_t content;
      uint32_t frame;
    };
    std::vector<Job> jobs;
    uint64_t bytes = 0;
    // The limit is tested before a frame is added, so the last one may pass it. With frames of 40
    // MiB, the first two go in at 0 and 40, and the third is refused at 80.
    while (batch_count_ < batch_.size() && next_index_ < table_.frame_count &&
           (batch_count_ == 0 || bytes < BATCH_BYTES)) {
      uint32_t frame = next_index_++;
      size_t compressed = frame_compressed_size(table_, frame);
      size_t content = frame_content_size(table_, frame);
      jobs.push_back(
          {static_cast<const uint8_t*>(input_.src) + frame_offset_, compressed, content, frame});
      // An index entry gives a length and no position, so a frame's place is the sum of the
      // compressed sizes before it. The frames therefore have to be taken in order.
      frame_offset_ += compressed;
      bytes += content;
      ++batch_count_;
    }
    // No frames are left. The caller sees false without a message, which means the end and not an
    // error.
    if (batch_count_ == 0) return false;
    // The jobs need no lock: each writes to its own slot and only reads the shared table. run()
    // returns after the last job, so the local variables captured here stay valid.
    pool_->run(jobs.size(), [&](size_t i) {
      const Job& job = jobs[i];
      DecodedFrame& into = batch_[i];
      // The buffer has exactly the size the index gives. A frame with more content makes the
      // decoder report an error, and one with less is caught below by its result.
      into.content.resize(job.content);
      into.problem.clear();
      into.index_problem.clear();
      size_t result = ZSTD_decompress(into.content.data(), job.content, job.source, job.compressed);
      // Compared only after a full decode, and only for an index whose entries carry a checksum.
      if (!ZSTD_isError(result) && result == job.content &&
          table_.entry_size == SEEK_ENTRY_SIZE_WITH_CHECKSUM) {
        // The checksum is in bytes 8 to 11 of the record, low byte first.
        const uint8_t* record =
            table_.entries + static_cast<uint64_t>(job.frame) * table_.entry_size;
        uint32_t listed = static_cast<uint32_t>(record[8]) | static_cast<uint32_t>(record[9]) << 8 |
                          static_cast<uint32_t>(record[10]) << 16 |
                          static_cast<uint32_t>(record[11]) << 24;
        // The index stores the lower 32 bits of the 64-bit hash.
        uint32_t actual = static_cast<uint32_t>(xxh64(into.content.data(), job.content));
        if (listed != actual) {
          into.index_problem = "the stream's frame index gives frame " + std::to_string(job.frame) +
                               " the checksum " + checksum_text(listed) + ", its content has " +
                               checksum_text(actual);
        }
      }
      if (ZSTD_isError(result)) {
        into.problem = "frame " + std::to_string(job.frame) +
                       " cannot be decoded: " + ZSTD_getErrorName(result);
      } else if (result != job.content) {
        into.problem = "frame " + std::to_string(job.frame) + " decodes to " +
                       std::to_string(result) + " bytes, not the " + std::to_string(job.content) +
                       " of the index";
      }
    });
    return true;
  }

  ZSTD_DCtx* context_;
  Progress* progress_;
  ZSTD_inBuffer input_;
  std::vector<uint8_t> window_;
  // Points into window_ or into a slot of batch_, depending on the way of decoding; it owns
  // nothing.
  const uint8_t* data_ = nullptr;
  size_t offset_ = 0;
  size_t available_ = 0;
  uint64_t produced_ = 0;
  // Used by the streaming way alone: whether the last call that made progress completed a frame.
  bool frame_done_ = false;
  bool indexed_ = false;
  SeekTable table_{};
  std::vector<std::string> index_problems_;
  std::unique_ptr<DecoderPool> pool_;
  std::vector<DecodedFrame> batch_;
  size_t batch_count_ = 0;
  size_t batch_next_ = 0;
  // The next frame to decode. It moves together with frame_offset_, the place of that frame's
  // first compressed byte.
  uint32_t next_index_ = 0;
  uint64_t frame_offset_ = 0;
};

std::string entry_label(const ListedEntry& entry) { return "entry " + in_quotes(entry.name); }

// The rules for the names the launcher will use, the same as when packing.
std::vector<std::string> name_findings(const ImageListing& listing) {
  // A name that is not valid UTF-16 is reported and left out of the clash test, because its
  // converted text is not the name itself.
  std::vector<std::string> findings;
  std::vector<std::string> names;
  for (const ListedEntry& entry : listing.entries) {
    if (!entry.name_valid) {
      findings.push_back(entry_label(entry) + ": the name is not valid UTF-16");
      continue;
    }
    std::string problem = name_problem(entry.name);
    if (!problem.empty()) findings.push_back(entry_label(entry) + ": the name " + problem);
    names.push_back(entry.name);
  }
  for (const std::string& clash : name_clashes(names)) findings.push_back(clash);
  return findings;
}

// The sum of the entries' sizes; false (and the largest value) when it does not fit 64 bits.
bool unpacked_total(const ImageListing& listing, uint64_t* total) {
  uint64_t sum = 0;
  for (const ListedEntry& entry : listing.entries) {
    // Compares with the room left before adding, so the sum cannot wrap. With no entries the total
    // is 0 and fits.
    if (entry.size > UINT64_MAX - sum) {
      *total = UINT64_MAX;
      return false;
    }
    sum += entry.size;
  }
  *total = sum;
  return true;
}

// No Zstandard block yields more than 128 KiB, and none takes fewer than 4 bytes of the stream
// (a 3-byte header and one repeated byte), so a table that declares more than this cannot be
// right and is refused before anything is decoded.
uint64_t stream_capacity(uint64_t stream_size) {
  // For a stream of 1000 bytes this gives 250 blocks and 32,768,000 bytes. A product beyond 64
  // bits is replaced by the largest value.
  constexpr uint64_t MAX_BLOCK_OUTPUT = uint64_t{128} * 1024, MIN_BLOCK_INPUT = 4;
  uint64_t blocks = stream_size / MIN_BLOCK_INPUT;
  return blocks > UINT64_MAX / MAX_BLOCK_OUTPUT ? UINT64_MAX : blocks * MAX_BLOCK_OUTPUT;
}

std::string capacity_problem(const PayloadHeader& header, uint64_t total) {
  uint64_t capacity = stream_capacity(header.stream_size);
  if (total <= capacity) return "";
  return "the entries declare " + std::to_string(total) + " bytes, more than a stream of " +
         std::to_string(header.stream_size) + " bytes can hold (at most " +
         std::to_string(capacity) + ")";
}

// The nearest folder at or above `dir` that exists: limits and free space are properties of it.
std::filesystem::path existing_folder(const std::filesystem::path& dir) {
  // The destination may not exist yet. With just /tmp present, /tmp/a/b leads to /tmp. The walk
  // ends at the root, which has no relative part.
  std::error_code error;
  std::filesystem::path folder = std::filesystem::absolute(dir, error);
  while (!std::filesystem::exists(folder, error) && folder.has_relative_path()) {
    folder = folder.parent_path();
  }
  return folder;
}

#if defined(_WIN32)
const char PATH_UNITS[] = "UTF-16 units";
// Paths in the \\?\ form reach 32767 units; the names already keep their components to 255.
constexpr uint64_t MAX_PATH_UNITS = 32767 - 1;
uint64_t path_units(const std::string& utf8) { return utf8_to_utf16(utf8).size(); }
uint64_t component_limit(const std::filesystem::path&) { return 255; }

std::filesystem::path extraction_root(const std::filesystem::path& dir) {
  std::wstring full = std::filesystem::absolute(dir).native();
  if (full.rfind(L"\\\\?\\", 0) == 0) return full;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}
#else
const char PATH_UNITS[] = "bytes";
// PATH_MAX includes the terminating zero, which the lengths here do not.
constexpr uint64_t MAX_PATH_UNITS = PATH_MAX - 1;
uint64_t path_units(const std::string& utf8) { return utf8.size(); }
// The limit belongs to the file system, so it is asked of a folder that exists. NAME_MAX stands in
// when the system gives no limit.
uint64_t component_limit(const std::filesystem::path& dir) {
  long limit = pathconf(existing_folder(dir).c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<uint64_t>(limit) : NAME_MAX;
}

std::filesystem::path extraction_root(const std::filesystem::path& dir) {
  return std::filesystem::absolute(dir);
}
#endif

// Every path of the extraction must fit the destination, so that no file is written before a
// later one turns out impossible.
std::string destination_problem(const std::filesystem::path& root, const ImageListing& listing) {
  // Lengths are counted in what the platform limits, UTF-16 units or bytes. A root of 10 units and
  // the name bin\a.dll give 10 + 1 + 3 + 1 + 5 = 20.
  uint64_t root_units = path_units(path_to_utf8(root));
  uint64_t longest_component = component_limit(root);
  for (const ListedEntry& entry : listing.entries) {
    uint64_t length = root_units;
    size_t start = 0;
    for (;;) {
      size_t end = entry.name.find('\\', start);
      // For the last component `end` is npos, and the very large count that results makes substr
      // take the rest of the name.
      uint64_t units = path_units(entry.name.substr(start, end - start));
      if (units > longest_component) {
        return entry_label(entry) + ": a component of the name is " + std::to_string(units) + " " +
               PATH_UNITS + " long, more than the destination allows (" +
               std::to_string(longest_component) + ")";
      }
      // The 1 is the separator in front of the component.
      length += 1 + units;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (length > MAX_PATH_UNITS) {
      return entry_label(entry) + ": its path in the destination would be " +
             std::to_string(length) + " " + PATH_UNITS + " long, more than this system allows (" +
             std::to_string(MAX_PATH_UNITS) + ")";
    }
  }
  return "";
}

}  // namespace

namespace {

// Everything a packed executable carries but its image, read from `bytes`: the whole file, or
// only the part in front of its payload section when `file_size` is the whole file's. Sets
// where the image lies in the file and its size.
LoadedImage executable_head(const std::vector<uint8_t>& bytes, uint64_t file_size,
                            const std::string& file_label, uint64_t* image_size) {
  LoadedImage loaded;
  // The first descriptor in file order is the stub's own; the payload section comes after it
  // and may well contain other packed executables.
  std::vector<uint64_t> markers = find_descriptor_markers(bytes);
  if (markers.empty()) {
    throw PackError(in_quotes(file_label) +
                    ": a Windows executable without a payload descriptor (not made by this tool)");
  }
  PeLayout layout;
  std::string why;
  // The size of the whole file is passed along because `bytes` may stop in front of the payload
  // section that the headers describe.
  if (!read_pe_layout(bytes, &layout, &why, file_size)) {
    throw PackError(in_quotes(file_label) + ": not a 64-bit Windows executable: " + why);
  }
  uint64_t descriptor = markers.front();
  loaded.from_executable = true;
  constexpr uint64_t SUBSYSTEM_OFFSET = 68;  // in the optional header
  uint64_t subsystem_at = layout.optional + SUBSYSTEM_OFFSET;
  // The place is tested against the bytes in memory; if it lies outside them, the subsystem keeps
  // its initial value.
  if (subsystem_at + 2 <= bytes.size()) loaded.subsystem = load_u16(bytes, subsystem_at);
  loaded.image_rva = load_u64(bytes, descriptor + offsetof(PayloadDescriptor, image_rva));
  uint64_t size = load_u64(bytes, descriptor + offsetof(PayloadDescriptor, image_size));
  // An RVA of 0 marks a stub that nothing has been packed into.
  if (loaded.image_rva == 0) {
    throw PackError(in_quotes(file_label) + ": a launcher stub that carries no payload");
  }
  if (!rva_to_file_offset(layout, loaded.image_rva, size, &loaded.file_offset)) {
    throw PackError(in_quotes(file_label) + ": the payload at RVA " + hex(loaded.image_rva) + " (" +
                    std::to_string(size) + " bytes) does not lie within the file's sections");
  }
  auto text = [&](size_t field, uint32_t units) {
    return descriptor_text(bytes, descriptor + field, units);
  };
  loaded.settings.directory_template =
      text(offsetof(PayloadDescriptor, directory_template), TEMPLATE_SETTING_UNITS);
  loaded.settings.company = text(offsetof(PayloadDescriptor, company), TEXT_SETTING_UNITS);
  loaded.settings.product = text(offsetof(PayloadDescriptor, product), TEXT_SETTING_UNITS);
  loaded.settings.version = text(offsetof(PayloadDescriptor, version_text), TEXT_SETTING_UNITS);
  loaded.settings.file_version =
      text(offsetof(PayloadDescriptor, file_version), TEXT_SETTING_UNITS);
  loaded.settings.product_version =
      text(offsetof(PayloadDescriptor, product_version), TEXT_SETTING_UNITS);
  // Executables packed before version 2 carry none of the later settings.
  uint32_t version = load_u32(bytes, descriptor + offsetof(PayloadDescriptor, version));
  // Kept with the settings because later code has to tell a setting that is empty from one this
  // version did not have.
  loaded.settings_version = version;
  // The version alone is not enough: the longer descriptor also has to lie within the bytes at
  // hand before its later fields are read.
  if (version >= 2 && descriptor + DESCRIPTOR_V2_SIZE <= bytes.size()) {
    loaded.settings.options = load_u32(bytes, descriptor + offsetof(PayloadDescriptor, options));
    loaded.settings.display_name =
        text(offsetof(PayloadDescriptor, display_name), TEXT_SETTING_UNITS);
    loaded.settings.progress_text =
        text(offsetof(PayloadDescriptor, progress_text), TEXT_SETTING_UNITS);
  }
  if (version >= 3 && descriptor + sizeof(PayloadDescriptor) <= bytes.size()) {
    loaded.settings.application_id =
        text(offsetof(PayloadDescriptor, application_id), TEXT_SETTING_UNITS);
  }
  loaded.shown = read_shown_identity(bytes);
  // The bound is the start of the image, so that the version of an executable packed inside it is
  // not taken for this launcher's. It is capped for the case that just the head is in memory.
  loaded.launcher_version =
      find_launcher_version(bytes, std::min<uint64_t>(loaded.file_offset, bytes.size()));
  *image_size = size;
  return loaded;
}

// Bytes of a file read where they lie, for readers that need only some of it.
class FilePart {
 public:
  FilePart(const std::filesystem::path& file, const std::string& label) : label_(label) {
    std::error_code error;
    std::filesystem::file_status status = std::filesystem::status(file, error);
    // Tested before opening, so that a folder and a missing file get messages of their own and not
    // a general read error.
    if (std::filesystem::is_directory(status)) {
      throw PackError(in_quotes(label) + ": a folder, not an executable or an image");
    }
    if (!std::filesystem::exists(status)) throw PackError(in_quotes(label) + ": no such file");
    in_.open(file, std::ios::binary);
    size_ = std::filesystem::file_size(file, error);
    if (!in_ || error) throw PackError(in_quotes(label) + ": cannot be read");
  }
  uint64_t size() const { return size_; }
  std::vector<uint8_t> read(uint64_t offset, uint64_t length) {
    // The offset is tested first, which keeps the subtraction from wrapping. In a file of 100
    // bytes, 20 bytes at offset 90 are refused because only 10 are left.
    if (offset > size_ || length > size_ - offset) {
      throw PackError(in_quotes(label_) + ": ends before its " + std::to_string(length) +
                      " bytes at offset " + std::to_string(offset));
    }
    std::vector<uint8_t> bytes(length);
    // Seeks from the start of the file, so parts can be read in any order.
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    if (!in_) throw PackError(in_quotes(label_) + ": cannot be read");
    return bytes;
  }

 private:
  std::string label_;
  std::ifstream in_;
  uint64_t size_ = 0;
};

// What an executable may hold in front of its payload for the reader of tables alone; the
// stubs are well below it.
constexpr uint64_t MAX_HEAD_SIZE = 64 << 20;
// How much is read first: enough to look at the magic bytes and, for an executable, at its
// headers.
constexpr uint64_t MAX_PE_HEADERS = 64 << 10;

}  // namespace

// Anything that does not begin with "MZ" is taken as a bare image without a check here; list_image
// or verify_image then finds out whether it is one.
LoadedImage image_from_file_bytes(std::vector<uint8_t> bytes, const std::string& file_label) {
  if (bytes.size() < 2 || bytes[0] != 'M' || bytes[1] != 'Z') {
    LoadedImage loaded;
    loaded.bytes = std::move(bytes);
    return loaded;
  }
  uint64_t size = 0;
  LoadedImage loaded = executable_head(bytes, bytes.size(), file_label, &size);
  // Copies the image out of the file. executable_head has thrown by now if the image does not lie
  // within the sections.
  loaded.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(loaded.file_offset),
                      bytes.begin() + static_cast<std::ptrdiff_t>(loaded.file_offset + size));
  return loaded;
}

LoadedImage load_image(const std::filesystem::path& file) {
  return image_from_file_bytes(read_whole_file(file), path_to_utf8(file));
}

// Reads the file in up to four parts: the headers, what lies in front of the payload, the image's
// header, and its table. The stream stays on disk, so a large package is listed without being
// loaded.
LoadedImage load_image_table(const std::filesystem::path& file) {
  const std::string label = path_to_utf8(file);
  FilePart part(file, label);
  LoadedImage loaded;
  // A bare image is the file itself. For an executable both values are replaced below.
  uint64_t image_offset = 0, image_size = part.size();
  std::vector<uint8_t> start = part.read(0, std::min<uint64_t>(part.size(), MAX_PE_HEADERS));
  if (start.size() >= 2 && start[0] == 'M' && start[1] == 'Z') {
    // The payload is the last section in the file; what lies in front of it is the stub.
    PeLayout layout;
    std::string why;
    // If the headers cannot be read or name no payload section, the whole file counts as the head
    // and has to keep to the same limit.
    uint64_t head_size = part.size();
    if (read_pe_headers(start, &layout, &why, part.size())) {
      for (const PeSection& section : layout.sections) {
        // The section name fills its 8 bytes completely and has no terminator, so the bytes are
        // compared and not a string.
        bool payload = std::memcmp(&start[section.header], ".payload", 8) == 0;
        if (payload && section.raw_pointer < head_size) head_size = section.raw_pointer;
      }
    }
    if (head_size > MAX_HEAD_SIZE) {
      throw PackError(in_quotes(label) + ": " + std::to_string(head_size) +
                      " bytes lie in front of its payload; more than the " +
                      std::to_string(MAX_HEAD_SIZE) + " that a launcher stub may take");
    }
    loaded = executable_head(part.read(0, head_size), part.size(), label, &image_size);
    image_offset = loaded.file_offset;
  }
  std::vector<uint8_t> header = part.read(image_offset, std::min<uint64_t>(16, image_size));
  uint64_t table_size = header.size() == 16 ? load_u64(header, 0) : 0;
  // The first test also protects the last one: with 16 header bytes read, image_size is at least
  // 16 and the subtraction cannot wrap. The table's size is bounded before memory is taken for it.
  if (header.size() < 16 || table_size > MAX_TABLE_SIZE || table_size > image_size - 16) {
    loaded.bytes = header;
    loaded.table_only = true;
    loaded.image_size = image_size;
    return loaded;  // the header check tells why
  }
  loaded.bytes = part.read(image_offset, 16 + table_size);
  // Tells list_loaded_table that `bytes` ends with the table and that the image's real length is
  // in image_size.
  loaded.table_only = true;
  loaded.image_size = image_size;
  return loaded;
}

namespace {

// The table's entries and its problems, as far as the table can be read.
void walk_table(const PayloadHeader& header, ImageListing* listing) {
  // Reads entries until one is marked as the last. On a problem the entries read so far stay in
  // the listing, so a caller has to look at table_problem before it relies on them.
  const uint8_t* cursor = header.table_start;
  bool last_seen = false;
  while (!last_seen) {
    if (cursor == header.table_end) {
      // A table of size 0 is no malformed table. verify_image reports that there is nothing to
      // start.
      if (header.table_size != 0) listing->table_problem = "no entry is marked as the last";
      break;
    }
    FileEntry entry{};
    uint64_t offset = static_cast<uint64_t>(cursor - header.table_start);
    if (!next_file_entry(&cursor, header.table_end, &entry)) {
      listing->table_problem =
          "the entry at table offset " + std::to_string(offset) + " is malformed";
      break;
    }
    ListedEntry listed;
    listed.flags = entry.flags;
    listed.checksum = entry.checksum;
    listed.size = entry.size;
    listed.name = utf16_to_utf8(entry_units(entry.name, entry.name_units), &listed.name_valid);
    listed.table_offset = offset;
    listing->entries.push_back(listed);
    last_seen = entry_is_last(entry);
  }
  // Bytes after the last entry are a problem as well, though all entries have been read.
  if (last_seen && !table_ends_after_last(cursor, header.table_end)) {
    listing->table_problem =
        std::to_string(header.table_end - cursor) + " bytes of the table follow its last entry";
  }
  uint64_t total = 0;
  // An earlier problem is kept: it explains more than a sum over damaged entries.
  if (!unpacked_total(*listing, &total) && listing->table_problem.empty()) {
    listing->table_problem =
        "the entries' sizes add up to more than " + std::to_string(UINT64_MAX) + " bytes";
  }
}

}  // namespace

ImageListing list_image(const std::vector<uint8_t>& image) {
  PayloadHeader header = checked_header(image);
  ImageListing listing;
  listing.image_size = image.size();
  listing.table_size = header.table_size;
  listing.stream_size = header.stream_size;
  SeekTable table{};
  // With a trusted index the number of frames is read from it. Otherwise the frames are found by
  // walking from one to the next.
  if (usable_index(header, &table)) {
    listing.frame_index = true;
    listing.frames = table.frame_count;
    listing.frame_size = table.largest_frame;
  } else {
    for (uint64_t at = 0; at < header.stream_size; ++listing.frames) {
      size_t length =
          ZSTD_findFrameCompressedSize(header.stream_start + at, header.stream_size - at);
      // The count covers the whole frames found up to here. Damage is not reported at this point;
      // verify_image meets it when it decodes.
      if (ZSTD_isError(length) || length == 0) break;
      at += length;
    }
  }
  walk_table(header, &listing);
  return listing;
}

ImageListing list_loaded_table(const LoadedImage& loaded) {
  if (!loaded.table_only) return list_image(loaded.bytes);
  // Only the header and the table are in memory: the sizes are checked against the whole
  // image's, and nothing past the table is read.
  PayloadHeader header{};
  // The sizes are checked against the full length although less is in memory. The last test asks
  // that exactly the header and the table are there, which walk_table relies on.
  if (loaded.bytes.size() < PAYLOAD_HEADER_SIZE ||
      !read_payload_header(loaded.bytes.data(), loaded.image_size, &header) ||
      PAYLOAD_HEADER_SIZE + header.table_size != loaded.bytes.size()) {
    std::string sizes;
    if (loaded.bytes.size() >= PAYLOAD_HEADER_SIZE) {
      sizes = ": table_size " + std::to_string(load_u64(loaded.bytes, 0)) + " and stream_size " +
              std::to_string(load_u64(loaded.bytes, 8)) + " do not fit";
    }
    throw PackError("the image header is invalid (" + std::to_string(loaded.image_size) + " bytes" +
                    sizes + ")");
  }
  // The header's stream pointer leads past the bytes in memory, so the frames are not counted and
  // the fields for them keep their initial values.
  ImageListing listing;
  listing.image_size = loaded.image_size;
  listing.table_size = header.table_size;
  listing.stream_size = header.stream_size;
  walk_table(header, &listing);
  return listing;
}

namespace {

// Settings blocks before version 2 carry no window settings: their launchers show none.
bool has_window_settings(const LoadedImage& loaded) { return loaded.settings_version >= 2; }

std::string or_null(const std::string& text, std::string (*quote)(const std::string&)) {
  return text.empty() ? "null" : quote(text);
}

// Where the application id came from: the packer, or the main program (the tool's default).
const char* identity_origin(const LoadedImage& loaded) {
  // The flag has a meaning from version 4 on. Null therefore means "not recorded", which is not
  // the same as "derived".
  if (loaded.settings_version < 4) return nullptr;
  return loaded.settings.options & DESCRIPTOR_OPTION_IDENTITY_GIVEN ? "given" : "derived";
}

std::string identity_text(const LoadedImage& loaded) {
  // Versions below 3 have no application id, so the line is left out and not shown as "none".
  if (loaded.settings_version < 3) return "";
  const char* origin = identity_origin(loaded);
  std::string why =
      origin == nullptr ? "not recorded whether given or derived: packed by an older tool"
      : origin[0] == 'g'
          ? "given on the command line"
          : "derived from the company, the product and the main program's name; another "
            "application could share it: give --app-id";
  if (loaded.settings.application_id.empty()) {
    return "application id: none (the directory template names no build folder)\n";
  }
  return "application id: " + printable(loaded.settings.application_id) + " (" + why + ")\n";
}

}  // namespace

// Gives "" where identity_origin gives null, so that diff_images can compare and store the result
// as a string.
std::string identity_origin_text(const LoadedImage& loaded) {
  const char* origin = identity_origin(loaded);
  return origin == nullptr ? "" : origin;
}

namespace {

// What the main program is beside the stub: the stub a build chooses follows it unless its
// command line said otherwise.
std::string main_program_kind(uint32_t subsystem) {
  // Any other subsystem gives "", which becomes null in JSON and leaves out the line in the text
  // form.
  if (subsystem == SUBSYSTEM_WINDOWS_CUI) return "console";
  return subsystem == SUBSYSTEM_WINDOWS_GUI ? "gui" : "";
}

std::string main_program_json(const LoadedImage& loaded) {
  std::string kind = main_program_kind(loaded.main_subsystem);
  return kind.empty() ? "null" : "\"" + kind + "\"";
}

std::string main_program_text(const LoadedImage& loaded) {
  std::string kind = main_program_kind(loaded.main_subsystem);
  if (kind.empty()) return "";
  bool console = kind == "console";
  return std::string("main program: a ") + (console ? "console" : "window") + " program; " +
         (console == console_stub(loaded) ? "the stub follows it"
                                          : "the stub was chosen on the command line") +
         "\n";
}

std::string progress_window_json(const LoadedImage& loaded) {
  // A console stub shows no window, whatever its option says, and neither does a launcher from
  // before these settings.
  if (!has_window_settings(loaded) || console_stub(loaded)) return "false";
  return loaded.settings.options & DESCRIPTOR_OPTION_NO_PROGRESS_WINDOW ? "false" : "true";
}

std::string json_bool(uint32_t set) { return set != 0 ? "true" : "false"; }

// Whether the template's last folder names the build, and what the launcher does with the
// other builds' folders beside it.
std::string build_folder_text(uint32_t options) {
  // Whether old builds are kept is looked at only if the folder names the build; without that the
  // option changes nothing in this text.
  if ((options & DESCRIPTOR_OPTION_BUILD_FOLDER) == 0) return "no";
  return (options & DESCRIPTOR_OPTION_KEEP_OLD_BUILDS) != 0
             ? "yes (each build in a folder of its own; older builds' folders are kept)"
             : "yes (the previous build's folder is taken over; older ones lose the package's "
               "files)";
}

}  // namespace

// Shows what the table and the settings say and checks nothing against the stream. Both forms also
// work for a damaged table: they list the entries that could be read and name the problem at the
// end.
std::string format_listing(const LoadedImage& loaded, const ImageListing& listing, bool json) {
  std::string out;
  const Settings& s = loaded.settings;
  if (json) {
    out += "{\n  \"kind\": " + json_string(loaded.from_executable ? "executable" : "image");
    out += ",\n  \"image_size\": " + std::to_string(listing.image_size);
    out += ",\n  \"table_size\": " + std::to_string(listing.table_size);
    out += ",\n  \"stream_size\": " + std::to_string(listing.stream_size);
    out += ",\n  \"frames\": " + std::to_string(listing.frames);
    // There is a common frame size only with an index, so otherwise it is null and not a
    // misleading number.
    out += ",\n  \"frame_size\": " +
           (listing.frame_index ? std::to_string(listing.frame_size) : std::string("null"));
    out += ",\n  \"frame_index\": " + std::string(listing.frame_index ? "true" : "false");
    if (loaded.from_executable) {
      out += ",\n  \"image_rva\": " + std::to_string(loaded.image_rva);
      out += ",\n  \"image_file_offset\": " + std::to_string(loaded.file_offset);
      out += ",\n  \"launcher_version\": " + (loaded.launcher_version.empty()
                                                  ? std::string("null")
                                                  : json_string(loaded.launcher_version));
      // An application id of null means the version had none; an empty string means the setting
      // was there and left empty.
      out += ",\n  \"settings\": {\"template\": " + json_string(s.directory_template) +
             ", \"company\": " + json_string(s.company) +
             ", \"product\": " + json_string(s.product) +
             ", \"version\": " + json_string(s.version) +
             ", \"file_version\": " + json_string(s.file_version) +
             ", \"product_version\": " + json_string(s.product_version) + ", \"application_id\": " +
             (loaded.settings_version < 3 ? std::string("null") : json_string(s.application_id)) +
             ", \"identity\": " +
             (identity_origin(loaded) == nullptr
                  ? std::string("null")
                  : "\"" + std::string(identity_origin(loaded)) + "\"") +
             ", \"build_folder\": " + json_bool(s.options & DESCRIPTOR_OPTION_BUILD_FOLDER) +
             ", \"keep_old_builds\": " + json_bool(s.options & DESCRIPTOR_OPTION_KEEP_OLD_BUILDS) +
             ", \"stub\": " + (console_stub(loaded) ? "\"console\"" : "\"gui\"") +
             ", \"main_program\": " + main_program_json(loaded) +
             ", \"display_name\": " + or_null(s.display_name, json_string) +
             ", \"progress_window\": " + progress_window_json(loaded) +
             ", \"progress_text\": " + or_null(s.progress_text, json_string) + "}";
      out += format_shown_identity(loaded.shown, true, json_string);
    }
    out += ",\n  \"entries\": [";
    for (size_t i = 0; i < listing.entries.size(); ++i) {
      const ListedEntry& e = listing.entries[i];
      out += std::string(i == 0 ? "\n" : ",\n") + "    {\"flags\": " + std::to_string(e.flags) +
             ", \"size\": " + std::to_string(e.size) +
             ", \"checksum\": " + std::to_string(e.checksum) +
             ", \"name\": " + json_string(e.name) + "}";
    }
    out += listing.entries.empty() ? "]" : "\n  ]";
    out +=
        ",\n  \"table_problem\": " +
        (listing.table_problem.empty() ? std::string("null") : json_string(listing.table_problem));
    return out + "\n}\n";
  }

  if (loaded.from_executable) {
    out += "packed executable: image at RVA " + hex(loaded.image_rva) + ", file offset " +
           hex(loaded.file_offset) + "\n";
    out += "launcher version: " +
           (loaded.launcher_version.empty() ? "unknown" : loaded.launcher_version) + "\n";
    out += "template: " + printable(s.directory_template) + "\n";
    out += "build folder: " + build_folder_text(s.options) + "\n";
    out += "company: " + printable(s.company) + "\nproduct: " + printable(s.product) +
           "\nversion: " + printable(s.version) + "\nfile version: " + printable(s.file_version) +
           "\nproduct version: " + printable(s.product_version) + "\n";
    out += identity_text(loaded);
    out += console_stub(loaded)
               ? "stub: console (runs in the console it is started from; no window, no box)\n"
               : "stub: GUI (no console; a message no stream carries comes in a box)\n";
    out += main_program_text(loaded);
    if (has_window_settings(loaded)) {
      out += "display name: " + printable(s.display_name) + "\n";
      out += std::string("progress window: ") +
             (s.options & DESCRIPTOR_OPTION_NO_PROGRESS_WINDOW ? "off"
              : console_stub(loaded)
                  ? "none; a line of progress on a console's standard error, on a first start "
                    "that unpacks for over half a second"
                  : "on a first start that unpacks for over half a second") +
             "\n";
      out += "progress text: " + printable(s.progress_text) + "\n";
    } else {
      out += "progress window: none (a launcher from before its settings)\n";
    }
    out += format_shown_identity(loaded.shown, false,
                                 [](const std::string& text) { return printable(text); });
  }
  out += "image_size: " + std::to_string(listing.image_size) + "\n";
  out += "table_size: " + std::to_string(listing.table_size) + "\n";
  out += "stream_size: " + std::to_string(listing.stream_size) + "\n";
  out += "frames: " + std::to_string(listing.frames) +
         (listing.frame_index ? ", indexed, up to " + std::to_string(listing.frame_size) +
                                    " bytes each (frame size)\n"
                              : ", no index\n");
  // As wide as the longest size, but at least as wide as the heading "size", which is 4.
  size_t size_width = 4;
  for (const ListedEntry& e : listing.entries) {
    size_width = std::max(size_width, std::to_string(e.size).size());
  }
  // Holds the columns of fixed width alone. The name is added as a string, so its length has no
  // limit here.
  char line[64];
  std::snprintf(line, sizeof line, "flags %*s checksum name\n", static_cast<int>(size_width),
                "size");
  out += line;
  for (const ListedEntry& e : listing.entries) {
    std::snprintf(line, sizeof line, "%5u %*llu %8s ", e.flags, static_cast<int>(size_width),
                  static_cast<unsigned long long>(e.size), checksum_text(e.checksum).c_str());
    out += line + printable(e.name) + "\n";
  }
  uint64_t total = 0;
  // If the sum does not fit, `total` is the largest 64-bit value and the line reads "more than"
  // that number.
  bool total_fits = unpacked_total(listing, &total);
  out += std::to_string(listing.entries.size()) + " entries, " + (total_fits ? "" : "more than ") +
         std::to_string(total) + " bytes unpacked\n";
  if (!listing.table_problem.empty()) out += "table problem: " + listing.table_problem + "\n";
  return out;
}

// Gathers as many findings as it can and does not stop at the first; an empty result means it
// found none. Only a header that cannot be read ends it at once, since everything else depends on
// it.
std::vector<std::string> verify_image(const std::vector<uint8_t>& image, bool progress) {
  PayloadHeader header{};
  ImageListing listing;
  try {
    header = checked_header(image);
    listing = list_image(image);
  } catch (const PackError& error) {
    return {error.what()};
  }
  std::vector<std::string> problems;
  if (!listing.table_problem.empty()) problems.push_back("table: " + listing.table_problem);
  // Reported even though such an image still unpacks, because the launcher then has to do without
  // the index.
  std::string index = index_problem(header);
  if (!index.empty()) problems.push_back(index);
  if (listing.entries.empty() && listing.table_problem.empty()) {
    problems.push_back("the table is empty: there is no program to start");
  }
  for (const ListedEntry& entry : listing.entries) {
    if (entry.flags & ENTRY_FLAG_AUX_STRING) {
      problems.push_back(entry_label(entry) +
                         ": flag 2 (an extra string), which the launcher "
                         "refuses to unpack");
    }
    if (entry.checksum == 0) {
      problems.push_back(entry_label(entry) +
                         ": no checksum (0), so every start would unpack it again");
    }
  }
  for (const std::string& finding : name_findings(listing)) problems.push_back(finding);

  uint64_t total = 0;
  bool total_fits = unpacked_total(listing, &total);
  std::string too_much = capacity_problem(header, total);
  // When the sum overflows, walk_table has already reported the table, so the capacity is not
  // named as a second problem.
  if (total_fits && !too_much.empty()) problems.push_back(too_much);
  // Nothing is decoded for sizes that no stream of this length can fill.
  bool stream_ok = too_much.empty();
  Progress shown{"verifying", progress && stream_ok && stderr_is_terminal(), total};
  StreamWalk walk(header, &shown);
  // Stops at the first entry the stream cannot supply: where the following ones begin is then
  // unknown.
  for (size_t i = 0; stream_ok && i < listing.entries.size(); ++i) {
    const ListedEntry& entry = listing.entries[i];
    uLong crc = crc32(0, nullptr, 0);
    auto sink = [&](const uint8_t* data, size_t length) {
      crc = crc32(crc, data, static_cast<uInt>(length));
    };
    std::string problem;
    if (!walk.read_entry(entry.size, sink, &problem)) {
      problems.push_back(entry_label(entry) + ": " + problem);
      stream_ok = false;
      break;
    }
    // In the table 0 means "no checksum", so a CRC that comes out as 0 is written as 1. The same
    // change has to be made here, or such a file would be reported as different.
    uint32_t actual = static_cast<uint32_t>(crc) == 0 ? 1 : static_cast<uint32_t>(crc);
    if (entry.checksum != 0 && actual != entry.checksum) {
      problems.push_back(entry_label(entry) + ": checksum " + checksum_text(entry.checksum) +
                         " in the table, " + checksum_text(actual) + " of the unpacked bytes");
    }
  }
  // The end is compared with the sum of the sizes, which holds only if the table was complete and
  // all entries were read.
  if (stream_ok && listing.table_problem.empty()) {
    std::string end = walk.check_end();
    if (!end.empty()) problems.push_back(end);
  }
  // Collected during the walk, so they are complete only after the loop and check_end.
  for (const std::string& problem : walk.index_problems()) problems.push_back(problem);
  shown.finish();

  // This tool ends every image with zero bytes up to a multiple of 8 and its own offset.
  uint64_t stream_end = PAYLOAD_HEADER_SIZE + header.table_size + header.stream_size;
  // Rounds up to a multiple of 8. A stream that ends at 4101 has its marker at 4104 and an image
  // of 4112 bytes; one that ends at 4096 needs no padding.
  uint64_t marker = (stream_end + 7) / 8 * 8;
  bool padding_zero = true;
  for (uint64_t at = stream_end; at < marker && at < image.size(); ++at) {
    padding_zero = padding_zero && image[at] == 0;
  }
  // The size is tested first, so the eight bytes of the marker are read only when they are there.
  if (image.size() != marker + 8 || !padding_zero || load_u64(image, marker) != marker) {
    problems.push_back("the bytes after the stream are not zero padding and the end marker " +
                       std::to_string(marker) + " (" + std::to_string(image.size() - stream_end) +
                       " bytes follow the stream)");
  }
  return problems;
}

// Any failure gives false and leaves `name` and `bytes` as they were, so a caller can treat the
// main program as an extra.
bool read_main_program(const std::vector<uint8_t>& image, std::string* name,
                       std::vector<uint8_t>* bytes, uint64_t keep) {
  constexpr uint64_t MAX_PROGRAM_SIZE = 1ull << 30;
  PayloadHeader header{};
  ImageListing listing;
  try {
    header = checked_header(image);
    listing = list_image(image);
  } catch (const PackError&) {
    return false;
  }
  if (listing.entries.empty()) return false;
  // The limit applies to what is read and not to the program's size: 3 GiB with a `keep` of 4096
  // reads 4096 bytes, while the same program with a larger `keep` can be refused.
  uint64_t size = std::min(listing.entries[0].size, keep);
  if (size > MAX_PROGRAM_SIZE) return false;
  StreamWalk walk(header, nullptr);
  std::vector<uint8_t> program;
  std::string problem;
  auto sink = [&](const uint8_t* data, size_t length) {
    program.insert(program.end(), data, data + length);
  };
  if (!walk.read_entry(size, sink, &problem)) return false;
  *name = listing.entries[0].name;
  *bytes = std::move(program);
  return true;
}

// All refusals come before the first file is created and are thrown. Once writing has begun, a
// stream that breaks off or a checksum that differs is returned as a finding, while a file that
// cannot be created or written still throws.
std::vector<std::string> extract_image(const std::vector<uint8_t>& image,
                                       const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  PayloadHeader header = checked_header(image);
  ImageListing listing = list_image(image);
  if (!listing.table_problem.empty()) {
    throw PackError("the table cannot be read: " + listing.table_problem);
  }
  std::vector<std::string> findings = name_findings(listing);
  // The names become paths below the destination, so a single finding stops the whole extraction.
  if (!findings.empty()) throw PackError("refusing to unpack: " + findings.front());

  std::error_code error;
  fs::path root = extraction_root(dir);
  if (fs::exists(fs::symlink_status(root, error))) {
    // symlink_status does not follow a link, so a link as the destination is refused even if it
    // leads to an empty folder.
    if (!fs::is_directory(fs::symlink_status(root, error)) || !fs::is_empty(root, error)) {
      throw PackError(in_quotes(path_to_utf8(dir)) + ": not an empty folder");
    }
  }
  std::string problem = destination_problem(root, listing);
  uint64_t total = 0;
  unpacked_total(listing, &total);
  if (problem.empty()) problem = capacity_problem(header, total);
  std::error_code space_error;
  // Asked of the nearest folder that exists, as the destination may not yet. If the system cannot
  // tell, the extraction goes on without this test.
  fs::space_info space = fs::space(existing_folder(dir), space_error);
  if (problem.empty() && !space_error && total > space.available) {
    problem = "the files need " + std::to_string(total) + " bytes, but only " +
              std::to_string(space.available) + " bytes are free there";
  }
  if (!problem.empty()) {
    throw PackError("refusing to unpack into " + in_quotes(path_to_utf8(dir)) + ": " + problem);
  }
  fs::create_directories(root, error);
  if (error) {
    throw PackError(in_quotes(path_to_utf8(dir)) +
                    ": cannot create the folder: " + error.message());
  }

  std::vector<std::string> problems;
  StreamWalk walk(header, nullptr);
  for (const ListedEntry& entry : listing.entries) {
    // The names hold no '/', so the backslashes can become the platform's separators.
    std::string relative = entry.name;
    std::replace(relative.begin(), relative.end(), '\\',
                 static_cast<char>(fs::path::preferred_separator));
    fs::path target = root / path_from_utf8(relative);
    fs::path parent = target.parent_path();
    if (!fs::is_directory(parent, error)) fs::create_directories(parent, error);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (error || !out) throw PackError(entry_label(entry) + ": cannot create the file");
    uLong crc = crc32(0, nullptr, 0);
    auto sink = [&](const uint8_t* data, size_t length) {
      out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(length));
      crc = crc32(crc, data, static_cast<uInt>(length));
    };
    std::string stream_problem;
    bool complete = walk.read_entry(entry.size, sink, &stream_problem);
    // Closing writes out what is still buffered, so a full disk may show only now. The state is
    // therefore tested after it.
    out.close();
    if (!out) throw PackError(entry_label(entry) + ": cannot write the file");
    if (!complete) {
      problems.push_back(entry_label(entry) + ": " + stream_problem);
      // The following entries cannot be found in the stream any more. The files written so far
      // stay, the incomplete one among them.
      break;
    }
    uint32_t actual = static_cast<uint32_t>(crc) == 0 ? 1 : static_cast<uint32_t>(crc);
    if (entry.checksum != 0 && actual != entry.checksum) {
      problems.push_back(entry_label(entry) + ": checksum " + checksum_text(entry.checksum) +
                         " in the table, " + checksum_text(actual) + " of the unpacked bytes");
    }
  }
  return problems;
}

}  // namespace pack

namespace pack {

// Lends this file's JSON quoting to format_diff, so both reports escape text the same way.
std::string json_quoted(const std::string& text) { return json_string(text); }

// Gives one module per entry, in table order, including files that are no executables. The content
// of one file at a time is held in memory.
std::vector<PackagedModule> image_modules(const std::vector<uint8_t>& image, uint64_t max_size) {
  PayloadHeader header = checked_header(image);
  ImageListing listing = list_image(image);
  std::vector<PackagedModule> modules;
  StreamWalk walk(header, nullptr);
  std::string stream_problem;
  for (const ListedEntry& entry : listing.entries) {
    PackagedModule module;
    module.name = entry.name;
    // Once the stream has failed, all later entries are marked as damaged with the same reason,
    // and the walk is not asked again.
    if (!stream_problem.empty()) {
      module.reading = ImportReading::damaged;
      module.problem = "the image's stream cannot supply it: " + stream_problem;
      modules.push_back(std::move(module));
      continue;
    }
    // Only what starts like a Windows executable, and manifests, are kept, up to the limit.
    Bytes bytes;
    // An entry over the limit is still read through, just not stored, because the stream has to
    // move on to the next one. With a limit of 100, a file of 100 bytes is kept and one of 101 is
    // not.
    bool keep = entry.size <= max_size;
    auto sink = [&](const uint8_t* data, size_t length) {
      if (!keep) return;
      bytes.insert(bytes.end(), data, data + length);
      // Decided as soon as two bytes are there, so a large data file is dropped after its first
      // piece and not gathered to its end.
      if (bytes.size() >= 2 && (bytes[0] != 'M' || bytes[1] != 'Z') && !reads_text(entry.name)) {
        keep = false;
      }
      // Swapping with an empty buffer gives the memory back, which clear() need not do.
      if (!keep) Bytes().swap(bytes);
    };
    if (!walk.read_entry(entry.size, sink, &stream_problem)) {
      module.reading = ImportReading::damaged;
      module.problem = "the image's stream cannot supply it: " + stream_problem;
    } else if (keep) {
      MemoryReader reader(bytes);
      read_module(&reader, &module);
    } else if (entry.size > max_size) {
      module.reading = ImportReading::damaged;
      module.problem = "it is larger than " + std::to_string(max_size) + " bytes";
    }
    modules.push_back(std::move(module));
  }
  return modules;
}

}  // namespace pack
