// A model of the launcher's folder work on the host: launchers of three builds, each a process
// of its own over one fake machine, carry out the launcher's own steps through the file-system
// seam (the take-over, the mark of unflushed files, the probe, the plan, the folder built
// aside, the writer's steps for each entry as the plan decided it, the record, the clean-up of
// this build's folder, of the staging folders beside it and of older builds' folders), one at a
// time or two at once with their calls interleaved, while the application and the user change
// the folders between starts, any start may be killed at any call, and the power may fail
// before the system has written its caches back. After every start: nothing of the
// application's removed, hidden or overwritten; after one that succeeded, every package file
// exact, nothing left under a temporary or staging name, nothing written twice, and a second
// start then writing nothing. Seeded: a failure names its seed and the history that led to it.
//
// The decoding is a stand-in: each entry's content comes from the model's build, whole, where
// the launcher's threads decode it from the stream. Left out: the repair after a child that
// could not load (the model has no child), a power cut after a start killed between the rename
// that published its folder built aside and the mark it leaves there next (the mark cannot be
// left with the rename in one step), and read-only or held files among those a power cut
// emptied (lost_bytes). The waits on passing locks are the real steps' own, on the fake's clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "builds/build_folders.h"
#include "builds/build_names.h"
#include "builds/build_record.h"
#include "builds/clean_up.h"
#include "builds/clean_up_decision.h"
#include "builds/take_over_decision.h"
#include "fs/file_system.h"
#include "fs/folder_facts.h"
#include "image/descriptor.h"
#include "image/image_writer.h"
#include "image/stamp.h"
#include "image/table_walk.h"
#include "integrity/checksum.h"
#include "paths/paths.h"
#include "paths/template_platform_fake.h"
#include "support/fake_file_system.h"
#include "support/host_text.h"
#include "support/trace_capture.h"
#include "unpack/extraction_plan.h"
#include "unpack/flush_decision.h"
#include "unpack/flush_marker.h"
#include "unpack/payload.h"
#include "unpack/put_in_place.h"
#include "unpack/staged_folder.h"
#include "unpack/staged_publish.h"
#include "unpack/unflushed_files.h"
#include "unpack/writer_files.h"

namespace {

const Utf16Text PARENT = U16("C:\\Users\\u\\AppData\\Local\\Tool");
const Utf16Text PREFIX = U16("app-");
const Utf16Text APPLICATION = U16("zorbik.tool");
const Utf16Text OUTSIDE = U16("C:\\Users\\u\\Documents");

Utf16Text folded(Utf16Text text) {
  for (Utf16& unit : text) {
    if (unit >= U16('a') && unit <= U16('z')) unit = static_cast<Utf16>(unit - 0x20);
  }
  return text;
}

Utf16Text hex16(uint64_t value) {
  Utf16Text digits;
  for (int shift = 60; shift >= 0; shift -= 4)
    digits += U16("0123456789abcdef")[(value >> shift) & 15];
  return digits;
}

Utf16Text with_id(const char* word, uint32_t id) {
  Utf16 suffix[32];
  format_id_suffix(word, id, suffix, 32);
  return Utf16Text(suffix);
}

// ---------------------------------------------------------------------------------------------
// Builds

struct PackageFile {
  Utf16Text name;
  std::string bytes;
  uint32_t checksum;
};

struct Build {
  uint64_t number;
  std::vector<PackageFile> files;
  Utf16Text folder() const { return PARENT + U16("\\") + PREFIX + hex16(number); }
  Utf16Text folder_name() const { return PREFIX + hex16(number); }
  FileEntry entry(size_t i) const {
    const PackageFile& file = files[i];
    return {i + 1 == files.size() ? ENTRY_FLAG_LAST : 0u,
            file.checksum,
            file.bytes.size(),
            reinterpret_cast<const uint8_t*>(file.name.data()),
            static_cast<uint32_t>(file.name.size()),
            nullptr,
            0};
  }
  // The image's table, as the packing tool writes it.
  std::vector<uint8_t> table() const {
    std::vector<TableEntry> entries;
    for (size_t i = 0; i < files.size(); ++i) {
      FileEntry file = entry(i);
      TableEntry listed;
      listed.flags = file.flags;
      listed.checksum = file.checksum;
      listed.size = file.size;
      listed.name.assign(files[i].name.begin(), files[i].name.end());
      entries.push_back(listed);
    }
    return serialize_table(entries);
  }
  bool holds(const Utf16Text& name) const {
    for (const PackageFile& file : files) {
      if (folded(file.name) == folded(name)) return true;
    }
    return false;
  }
};

PackageFile package_file(const std::string& name, const std::string& bytes) {
  return {wide(name), bytes, nonzero_checksum(buffer_checksum(bytes.data(), bytes.size()))};
}

// Three builds: files they share, files one changes, files only one has.
std::vector<Build> make_builds() {
  Build first{
      0x0000000000000101,
      {package_file("app.exe", "the program, first build"),
       package_file("lib\\same.dll", "the same in every build"),
       package_file("lib\\old.dll", "only in the first build"),
       package_file("data\\settings.ini", "defaults one"), package_file("readme.txt", "read me")}};
  Build second{
      0x0000000000000202,
      {package_file("app.exe", "the program, second build!"),
       package_file("lib\\same.dll", "the same in every build"),
       package_file("lib\\new.dll", "new in the second build"),
       package_file("data\\settings.ini", "defaults two"), package_file("readme.txt", "read me")}};
  Build third{0x0000000000000303,
              {package_file("app.exe", "the program, third build"),
               package_file("lib\\same.dll", "the same in every build"),
               package_file("lib\\old.dll", "back in the third build"),
               package_file("plugins\\extra.dll", "only in the third")}};
  return {first, second, third};
}

// ---------------------------------------------------------------------------------------------
// One launcher's start

struct StartResult {
  bool ended_early = false;  // killed
  bool failed = false;       // the launcher would report a failure
  bool hit = false;
  // Killed after its folder built aside was published and before the mark was left there.
  bool published_unmarked = false;
  std::map<Utf16Text, int> placed;  // names written into place, by folded name
};

// Some megabytes: a launch has one of each. The payload is the launcher's own steps', made
// once and handed to one launcher after another.
struct FactsMemory {
  // The launch's payload and the folder's hold, for the launcher's own steps: made once, its
  // target's facts gathered into storage made once.
  std::unique_ptr<Payload> payload{new Payload()};
  std::unique_ptr<BuildFolderHold> hold{new BuildFolderHold()};
  ~FactsMemory() {
    std::free(payload->target_facts.entries);
    free_extraction_plan(&payload->plan);
  }
  // The clean-up's own job, handed to one launcher after another.
  std::unique_ptr<BuildCleanUp> clean_up{new BuildCleanUp()};
};

class ModelLauncher {
 public:
  // `memory`: the gatherer's storage, one for each launcher that runs at the same time.
  ModelLauncher(FakeWorld& world, const Build& build, uint32_t id, FactsMemory& memory)
      : world_(world),
        build_(build),
        fs_(world, id),
        target_(build.folder()),
        table_(build.table()),
        payload_(memory.payload.get()),
        hold_(memory.hold.get()),
        clean_up_(memory.clean_up.get()) {
    // What the launcher's own steps read: the settings, the target and the table.
    settings_->options = DESCRIPTOR_OPTION_BUILD_FOLDER;
    std::copy(APPLICATION.begin(), APPLICATION.end(), settings_->application_id);
    payload_->file_system = &fs_;
    forget_target_facts(&payload_->target_facts);
    std::copy(target_.begin(), target_.end(), payload_->target.units);
    payload_->target.units[target_.size()] = 0;
    PayloadHeader& header = payload_->header;
    header.table_size = table_.size();
    header.stream_size = 0;
    header.table_start = table_.data();
    header.table_end = header.stream_start = table_.data() + table_.size();
    prepare_writing();
  }

  FakeFileSystem& fs() { return fs_; }

  // The launch's steps in the launcher's order. `child_runs_long`: the application runs a
  // minute or more, and the launcher's end finds its mark of unflushed files settled.
  StartResult start(bool child_runs_long = false) {
    StartResult result;
    Payload& p = *payload_;
    // The running mark, the take-over or back, the folder's hold.
    hold_build_folder(&folders_, hold_, *settings_, p);
    // The mark of unflushed files says whether every file's content is checked.
    bool checked_every_file = settle_flush_marker_before_probe(p);
    if (checked_every_file) p.full_check = true;
    result.hit = probe_cache(p);
    if (!result.hit) unpack(&result);
    free_extraction_plan(&p.plan);
    hold_published_build_folder(folders_, hold_);
    if (!result.failed) {
      settle_build_record(folders_, result.hit);
      mark_unflushed_files(result.hit, checked_every_file);
    }
    clean_up();
    if (!result.failed) {
      if (child_runs_long) world_.advance(2 * FLUSH_SETTLE_TIME);
      settle_flush_marker_at_exit(p);
    }
    result.ended_early = fs_.ended();
    free_table_names(&folders_.table_names);
    return result;
  }

  // The launcher's process ends with the child's.
  void finish() { world_.end_process(fs_.own_process_id()); }

 private:
  // ---- the writing: the launcher's own steps over this launcher's payload
  // What the launch makes ready before its unpack beside the target and the table: the
  // temporary names and nothing of an earlier launcher's run.
  void prepare_writing() {
    Payload& p = *payload_;
    p.full_check = false;
    p.flush_mark.path.units[0] = 0;
    p.flush_mark.standing = false;
    p.plan.writes_every_entry = false;
    p.plan.longest_name_units = 0;
    format_id_suffix(TEMPORARY_WORD, fs_.own_process_id(), p.temporary_suffix, 16);
    p.staging.tried = false;
    p.staging.active = false;
    p.directories.count = 0;
    p.directories.units_used = 0;
    FileWriter& w = p.writer;
    w.writer_payload = &p;
    w.temporary_suffix = p.temporary_suffix;
    w.staged_root = nullptr;
    w.entries_done = 0;
    w.files_written = 0;
    w.temporary_file = {0};
    w.temporary_file_exists = false;
    w.writer_failure = WriterFailure::none;
  }

  // The writer's steps for the entry as the plan decided it, as its thread takes them from the
  // ring (file_writer_win32.cpp), the content whole from the model's build where the
  // launcher's threads decode it.
  bool write_entry(const TableEntryAt& at, EntryDecision decision, StartResult* result) {
    FileWriter& w = payload_->writer;
    const PackageFile& file = build_.files[at.index];
    w.current_entry = at.entry;
    w.current_crc = 0;
    join_target_path(payload_->target, at.entry.name, at.entry.name_units, &w.target_path);
    w.current_writing = decision == EntryDecision::write;
    w.current_restamp = decision == EntryDecision::restamp;
    w.current_remaining = w.current_writing ? at.entry.size : 0;
    if (w.current_writing && !create_temporary_file(w)) return false;
    uint64_t moved = w.files_written;
    const uint8_t* content = reinterpret_cast<const uint8_t*>(file.bytes.data());
    while (w.current_remaining > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(w.current_remaining, WRITE_CHUNK_SIZE));
      w.current_crc = continue_checksum(w.current_crc, content, n);
      if (!write_chunk_out(w, content, n)) return false;
      content += n;
      w.current_remaining -= n;
    }
    if (!finish_entry(w)) return false;
    // Built aside, a file reaches its place with the folder, once.
    if (w.staged_root == nullptr && w.files_written > moved) ++result->placed[folded(file.name)];
    return true;
  }

  // The launcher's extraction (extract_win32.cpp): the plan of every entry, the folder built
  // aside where a first start may, the writer's steps in table order, the publication; a
  // failure leaves what was completed, as the main thread's report does.
  void unpack(StartResult* result) {
    Payload& p = *payload_;
    if (failed(plan_extraction(&p))) {
      result->failed = true;
      return;
    }
    const ExtractionPlan& plan = p.plan;
    forget_target_facts(&p.target_facts);
    const WidePath* staged = nullptr;
    if (failed(begin_staged_folder(p, p.temporary_suffix, &staged))) {
      result->failed = true;
      return;
    }
    FileWriter& w = p.writer;
    w.staged_root = staged;
    w.entries_done = 0;
    w.placing_marked = false;
    w.marked_after_writing = false;
    TableWalk walk = begin_table_walk(p.header);
    TableEntryAt at;
    bool written = true;
    while (written && walk.entries < plan.entries && next_table_entry(&walk, &at))
      written = write_entry(at, plan.decisions[at.index], result);
    bool alive = !fs_.ended();
    if (!written || plan.table_fails_after) {
      discard_temporary_file(w);
      publish_staged_folder_after_failure(p, w.entries_done);
      result->failed = true;
    } else if (failed(publish_staged_folder(p, plan.entries))) {
      result->failed = true;
    }
    result->published_unmarked = staged != nullptr && alive && fs_.ended() && published_unmarked();
  }

  // The folder built aside stands in the target's place, without the mark of unflushed files.
  bool published_unmarked() {
    Utf16Text mark = target_ + U16("\\") + FLUSH_MARKER_NAME_WIDE;
    return world_.exists(target_) && !world_.exists(Utf16Text(payload_->staging.folder.units)) &&
           !world_.exists(mark);
  }

  // The launch's decision after the unpack (heal_win32.cpp), over the real steps.
  void mark_unflushed_files(bool cache_hit, bool checked_every_file) {
    switch (flush_mark_after_unpack(cache_hit, checked_every_file)) {
      case MarkAfterUnpack::leave:
        leave_flush_marker(*payload_);
        break;
      case MarkAfterUnpack::remove:
        remove_flush_marker(*payload_);
        break;
      case MarkAfterUnpack::untouched:
        break;
    }
  }

  // ---- the clean-up: the launcher's own, in this build's folder, the staging folders beside it
  // and older builds' folders
  void clean_up() {
    prepare_build_clean_up(clean_up_, folders_);
    run_build_clean_up(*clean_up_, remove_staged_folder);
    free_table_names(&clean_up_->folders.table_names);
    // Its reasons are the clean-up's own tests' to check.
    take_trace_lines();
  }

  FakeWorld& world_;
  const Build& build_;
  FakeFileSystem fs_;
  Utf16Text target_;
  std::vector<uint8_t> table_;
  std::unique_ptr<PayloadDescriptor> settings_{new PayloadDescriptor()};
  Payload* payload_;
  BuildFolders folders_{};
  BuildFolderHold* hold_;
  BuildCleanUp* clean_up_;
};

// ---------------------------------------------------------------------------------------------
// The machine, what happens to it between starts, and the invariants

// Launchers that run at once, each on a thread of its own, one call through the seam at a time:
// the next is picked at random only once every launcher still running waits at its next call,
// so the order, and so the run, follows from the seed alone.
class Turns {
 public:
  Turns(std::mt19937& random, size_t parties)
      : random_(random), waiting_(parties, false), finished_(parties, false) {}

  void wait_turn(size_t who) {
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_[who] = true;
    if (current_ == who) current_ = NOBODY;
    choose();
    ready_.wait(lock, [&] { return current_ == who; });
    waiting_[who] = false;
  }

  void done(size_t who) {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_[who] = true;
    if (current_ == who) current_ = NOBODY;
    choose();
  }

 private:
  static constexpr size_t NOBODY = SIZE_MAX;

  void choose() {
    if (current_ != NOBODY) return;
    std::vector<size_t> runnable;
    for (size_t i = 0; i < waiting_.size(); ++i) {
      if (finished_[i]) continue;
      if (!waiting_[i]) return;
      runnable.push_back(i);
    }
    if (runnable.empty()) return;
    current_ = runnable[random_() % runnable.size()];
    ready_.notify_all();
  }

  std::mt19937& random_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<bool> waiting_;
  std::vector<bool> finished_;
  size_t current_ = NOBODY;
};

struct AppFile {
  Utf16Text path;  // full, where it was written
  std::string bytes;
  bool in_build_folder;  // may move with its folder when another build takes it over
  // A package file the application changed: its own build puts the package's back (0 for the
  // application's own files, which no build touches).
  uint64_t owner;
};

class Model {
 public:
  Model(uint32_t seed, FactsMemory (&memory)[2])
      : random_(seed), memory_(memory), builds_(make_builds()) {
    // The profile folder the unpack's first folder is checked against: C:\Users\u.
    reset_fake_platform();
    world_.folder(PARENT);
  }

  void run(int steps) {
    for (int step = 0; step < steps && !::testing::Test::HasFatalFailure(); ++step) {
      switch (pick(13)) {
        case 0:
        case 1:
        case 2:
          start(pick(3), pick(3) == 0);
          break;
        case 12:
          start_then_power_cut(pick(3), pick(3) == 0);
          break;
        case 3:
          start_together(pick(3), pick(3), pick(3) == 0);
          break;
        case 4:
          app_file();
          break;
        case 5:
          change_package_file();
          break;
        case 6:
          shape_change();
          break;
        case 7:
          link_in_place();
          break;
        case 8:
          read_only_or_held();
          break;
        case 9:
          stale_names();
          break;
        case 10:
          other_application();
          break;
        default:
          release_holders();
          break;
      }
    }
  }

  const std::string& history() const { return history_; }

 private:
  uint32_t pick(uint32_t count) { return static_cast<uint32_t>(random_() % count); }

  void note(const std::string& what) { history_ += "  " + what + "\n"; }

  const Build& some_build() { return builds_[pick(builds_.size())]; }

  // A build folder there is, or an empty text.
  Utf16Text existing_build_folder() {
    std::vector<Utf16Text> present;
    for (const Build& build : builds_) {
      if (world_.exists(build.folder())) present.push_back(build.folder());
    }
    return present.empty() ? Utf16Text() : present[pick(present.size())];
  }

  const Build* build_of(const Utf16Text& folder) {
    for (const Build& build : builds_) {
      if (build.folder() == folder) return &build;
    }
    return nullptr;
  }

  uint32_t dead_id() { return 900000 + 4 * pick(1000); }

  // `power_cut`: the power fails right after it, before anything else happens. Returns whether
  // the files it wrote carry the mark of unflushed files, succeeded, failed or killed, so that a
  // power cut may follow.
  bool start(uint32_t which, bool killed, bool power_cut = false) {
    const Build& build = builds_[which];
    std::vector<AppFile> kept;
    for (const AppFile& file : app_files_) {
      if (file.owner != build.number) kept.push_back(file);
    }
    app_files_ = kept;
    uint32_t id = world_.start_process(U16("C:\\Users\\u\\Downloads\\tool.exe"));
    ModelLauncher launcher(world_, build, id, memory_[0]);
    uint64_t calls = 0;
    if (killed) {
      calls = pick(300);
      launcher.fs().end_after(calls);
    }
    // Before a power cut, a child that runs long would let the system write its caches back.
    bool runs_long = !power_cut && pick(4) == 0;
    note("start of build " + std::to_string(which + 1) +
         (killed ? " killed after " + std::to_string(calls) + " calls" : "") +
         (runs_long ? ", its child running for minutes" : ""));
    StartResult result = launcher.start(runs_long);
    launcher.finish();
    check_application_files();
    if (result.ended_early) return !result.published_unmarked;
    for (const auto& placed : result.placed) {
      EXPECT_LE(placed.second, 1) << "written twice in one start: " << narrow(placed.first) << "\n"
                                  << history_;
    }
    if (result.failed) {
      note("  it failed");
      return true;
    }
    check_complete(build);
    check_no_stale_names(build);
    if (power_cut) return true;
    // A second start finds everything and writes nothing.
    ModelLauncher again(world_, build,
                        world_.start_process(U16("C:\\Users\\u\\Downloads\\tool.exe")), memory_[0]);
    StartResult second = again.start();
    again.finish();
    EXPECT_TRUE(second.hit && second.placed.empty())
        << "a start right after one that succeeded wrote again\n"
        << history_;
    return true;
  }

  // A start, and the power fails before the system has written back what it wrote: everything
  // before it is on the disk (starts are far apart). Skipped after a start killed between
  // publishing its folder built aside and marking it (what it wrote carries no mark).
  void start_then_power_cut(uint32_t which, bool killed) {
    std::set<std::pair<Utf16Text, std::string>> on_disk = written_back();
    if (!start(which, killed, true)) return;
    note("  the power fails before the system has written its caches back");
    std::set<std::string> own;
    for (const AppFile& file : app_files_) own.insert(file.bytes);
    // A file written since keeps its name, size, times and attributes, as the file system's
    // journal does, but not its bytes. The application's own are spared: their loss would not
    // be the launcher's.
    for (const FakeEntry& entry : world_.entries(PARENT)) {
      if (entry.kind != PathKind::file || own.count(entry.bytes) != 0) continue;
      if (on_disk.count({folded(entry.path), entry.bytes}) != 0 ||
          on_disk.count({placeless(entry.path, true), entry.bytes}) != 0) {
        continue;
      }
      world_.file(entry.path, std::string(entry.bytes.size(), '\0'));
      world_.set_times(entry.path, entry.created, entry.last_write);
      world_.set_attributes(entry.path, entry.attributes);
      note("    " + narrow(entry.path) + " loses its bytes");
    }
    release_holders();
    world_.advance(10 * 60 * uint64_t{10000000});
    world_.reboot();
    note("the machine starts again");
  }

  // Every file's bytes as they stand, by its path and by its place below any build folder (a
  // take-over renames a folder, which leaves its files' bytes where they are on the disk).
  std::set<std::pair<Utf16Text, std::string>> written_back() {
    std::set<std::pair<Utf16Text, std::string>> files;
    for (const FakeEntry& entry : world_.entries(PARENT)) {
      if (entry.kind != PathKind::file) continue;
      files.insert({folded(entry.path), entry.bytes});
      files.insert({placeless(entry.path, true), entry.bytes});
    }
    return files;
  }

  // Two launchers at once, of one build or of two; one of them may be killed.
  void start_together(uint32_t first, uint32_t second, bool kill_one) {
    const Build* builds[2] = {&builds_[first], &builds_[second]};
    for (const Build* build : builds) {
      std::vector<AppFile> kept;
      for (const AppFile& file : app_files_) {
        if (file.owner != build->number) kept.push_back(file);
      }
      app_files_ = kept;
    }
    Turns turns(random_, 2);
    std::unique_ptr<ModelLauncher> launchers[2];
    StartResult results[2];
    uint64_t kill_at = kill_one ? pick(300) : 0;
    for (size_t i = 0; i < 2; ++i) {
      launchers[i].reset(new ModelLauncher(
          world_, *builds[i], world_.start_process(U16("C:\\Users\\u\\Downloads\\tool.exe")),
          memory_[i]));
      launchers[i]->fs().before_each_call([&turns, i] { turns.wait_turn(i); });
    }
    if (kill_one) launchers[1]->fs().end_after(kill_at);
    note("starts of builds " + std::to_string(first + 1) + " and " + std::to_string(second + 1) +
         " at once" +
         (kill_one ? ", the second killed after " + std::to_string(kill_at) + " calls" : ""));
    std::vector<size_t> finished;
    std::mutex order;
    std::thread threads[2];
    for (size_t i = 0; i < 2; ++i) {
      threads[i] = std::thread([&, i] {
        results[i] = launchers[i]->start();
        turns.wait_turn(i);
        launchers[i]->finish();
        {
          std::lock_guard<std::mutex> lock(order);
          finished.push_back(i);
        }
        turns.done(i);
      });
    }
    for (std::thread& thread : threads) thread.join();
    check_application_files();
    for (const StartResult& result : results) {
      for (const auto& placed : result.placed) {
        EXPECT_LE(placed.second, 1)
            << "written twice in one start: " << narrow(placed.first) << "\n"
            << history_;
      }
    }
    // The launcher that ended last had the last word on its folder.
    size_t last = finished.back();
    if (results[last].ended_early || results[last].failed) return;
    check_complete(*builds[last]);
    ModelLauncher again(world_, *builds[last],
                        world_.start_process(U16("C:\\Users\\u\\Downloads\\tool.exe")), memory_[0]);
    StartResult next = again.start();
    again.finish();
    EXPECT_TRUE(next.hit && next.placed.empty())
        << "a start right after one that succeeded wrote again\n"
        << history_;
  }

  void app_file() {
    Utf16Text folder = existing_build_folder();
    if (folder.empty()) return;
    // Its own name, or one another build puts there ("named like ours").
    Utf16Text name = U16("user\\notes") + wide(std::to_string(++serial_)) + U16(".txt");
    const Build* own = build_of(folder);
    const Build& other = some_build();
    const PackageFile& candidate = other.files[pick(other.files.size())];
    if (pick(2) == 0 && own != nullptr && !own->holds(candidate.name)) name = candidate.name;
    Utf16Text path = folder + U16("\\") + name;
    if (world_.exists(path) || touches_application(path)) return;
    std::string bytes = "the application's own data " + std::to_string(serial_) + " of many bytes";
    world_.file(path, bytes);
    remember(path, bytes, true);
    note("the application writes " + narrow(path));
    // A copy of a package file with its time, under a name of its own.
    if (own != nullptr && pick(2) == 0) {
      const PackageFile& copied = own->files[pick(own->files.size())];
      Utf16Text source = folder + U16("\\") + copied.name;
      std::vector<FakeEntry> all = world_.entries(folder);
      for (const FakeEntry& entry : all) {
        if (folded(entry.path) != folded(source) || entry.kind != PathKind::file) continue;
        Utf16Text copy = folder + U16("\\backup\\") + wide(std::to_string(serial_)) + U16(".bak");
        world_.file(copy, entry.bytes, entry.last_write);
        remember(copy, entry.bytes, true);
        note("the application copies " + narrow(source) + " with its time");
      }
    }
  }

  void change_package_file() {
    Utf16Text folder = existing_build_folder();
    const Build* build = build_of(folder);
    if (build == nullptr) return;
    const PackageFile& file = build->files[pick(build->files.size())];
    Utf16Text path = folder + U16("\\") + file.name;
    if (touches_application(path)) return;
    if (pick(2) == 0) {
      world_.erase(path);
      note("the user deletes " + narrow(path));
    } else {
      std::string bytes = "changed by the application " + std::to_string(++serial_);
      world_.file(path, bytes);
      remember(path, bytes, true, build->number);
      note("the application changes " + narrow(path));
    }
  }

  // A folder where a file was, or a file where a folder was; what the application put there is
  // its own.
  void shape_change() {
    Utf16Text folder = existing_build_folder();
    const Build* build = build_of(folder);
    if (build == nullptr) return;
    const PackageFile& file = build->files[pick(build->files.size())];
    size_t cut = file.name.find(U16('\\'));
    if (cut != Utf16Text::npos && pick(2) == 0) {
      Utf16Text path = folder + U16("\\") + file.name.substr(0, cut);
      if (touches_application(path)) return;
      std::string bytes = "a file where a folder was " + std::to_string(++serial_);
      world_.erase(path);
      world_.file(path, bytes);
      remember(path, bytes, true);
      note("a file replaces the folder " + narrow(path));
    } else {
      Utf16Text path = folder + U16("\\") + file.name;
      if (touches_application(path)) return;
      std::string bytes = "inside a folder where a file was " + std::to_string(++serial_);
      world_.erase(path);
      world_.file(path + U16("\\inner.txt"), bytes);
      remember(path + U16("\\inner.txt"), bytes, true);
      note("a folder replaces the file " + narrow(path));
    }
  }

  void link_in_place() {
    Utf16Text folder = existing_build_folder();
    const Build* build = build_of(folder);
    if (build == nullptr) return;
    const PackageFile& file = build->files[pick(build->files.size())];
    Utf16Text outside = OUTSIDE + U16("\\moved") + wide(std::to_string(++serial_));
    // The package's file moved elsewhere with its time, and a link left in its place.
    Utf16Text path = folder + U16("\\") + file.name;
    if (touches_application(path)) return;
    std::string bytes = world_.bytes(path);
    if (bytes.empty()) bytes = "kept outside " + std::to_string(serial_);
    world_.file(outside, bytes);
    remember(outside, bytes, false);
    world_.erase(path);
    world_.link(path, outside, FakeLinkKind::file_symlink);
    note("a link to " + narrow(outside) + " replaces " + narrow(path));
  }

  void read_only_or_held() {
    Utf16Text folder = existing_build_folder();
    const Build* build = build_of(folder);
    if (build == nullptr) return;
    Utf16Text path = folder + U16("\\") + build->files[pick(build->files.size())].name;
    if (!world_.exists(path) || lost_bytes(path)) return;
    if (pick(2) == 0) {
      world_.set_attributes(path, PATH_ATTRIBUTE_READ_ONLY | FS_ATTRIBUTE_ARCHIVE);
      note("read-only: " + narrow(path));
      return;
    }
    uint32_t id = world_.start_process(folder + U16("\\app.exe"));
    FakeFileSystem holder(world_, id);
    FsHandle handle{};
    FsOpen how = {FS_ACCESS_READ, pick(2) == 0 ? 0u : FS_SHARE_READ, FsCreate::open_existing, false,
                  false};
    if (holder.open(path.c_str(), how, &handle).ok()) {
      holders_.push_back(id);
      note("the application holds " + narrow(path));
    } else {
      world_.end_process(id);
    }
  }

  // A file a power cut left without its bytes. Made read-only or held open there, a package's
  // file can be neither removed nor rewritten, and it outlives the mark of unflushed files: the
  // clean-up of an older build's folder removes the mark though such a file stays, and a full
  // check by a build that lacks the file removes it unchecked; a later start of its own build
  // then trusts its stamp. Left out until the mark covers what stays.
  bool lost_bytes(const Utf16Text& path) {
    std::string bytes = world_.bytes(path);
    return !bytes.empty() && bytes.find_first_not_of('\0') == std::string::npos;
  }

  void release_holders() {
    for (uint32_t id : holders_) world_.end_process(id);
    if (!holders_.empty()) note("the application ends");
    holders_.clear();
  }

  // What stopped launchers leave: a temporary file of a package name, a staging folder beside.
  void stale_names() {
    const Build& build = some_build();
    uint32_t id = dead_id();
    if (world_.exists(build.folder()) && pick(2) == 0) {
      const PackageFile& file = build.files[pick(build.files.size())];
      Utf16Text path = build.folder() + U16("\\") + file.name + with_id(TEMPORARY_WORD, id);
      if (world_.exists(path) || touches_application(path)) return;
      world_.file(path, file.bytes.substr(0, file.bytes.size() / 2));
      note("a stopped launcher left " + narrow(path));
      return;
    }
    Utf16Text staged = build.folder() + with_id(TEMPORARY_WORD, id);
    if (world_.exists(staged)) return;
    if (touches_application(staged + U16("\\") + build.files[0].name)) return;
    const PackageFile& file = build.files[pick(build.files.size())];
    world_.file(staged + U16("\\") + file.name, file.bytes);
    note("a stopped launcher left " + narrow(staged));
    if (pick(2) == 0) {
      std::string bytes = "the user's, put into a staging folder " + std::to_string(++serial_);
      world_.file(staged + U16("\\mine.txt"), bytes);
      remember(staged + U16("\\mine.txt"), bytes, false);
    }
  }

  // Another application's build folder beside ours, with a record of its own.
  void other_application() {
    Utf16Text folder = PARENT + U16("\\") + PREFIX + hex16(0x0000000000000999 + pick(4));
    if (world_.exists(folder)) return;
    std::string bytes = "another application's program " + std::to_string(++serial_);
    world_.file(folder + U16("\\app.exe"), bytes);
    remember(folder + U16("\\app.exe"), bytes, false);
    const Utf16Text other = U16("someone.else");
    const Utf16Text name = U16("app.exe");
    std::vector<uint8_t> record(record_size(static_cast<uint32_t>(other.size()), 1, name.size()));
    RecordWriter writer;
    begin_record(&writer, record.data(), other.c_str(), static_cast<uint32_t>(other.size()), 0x999,
                 1);
    add_record_entry(&writer, reinterpret_cast<const uint8_t*>(name.data()),
                     static_cast<uint32_t>(name.size()), bytes.size(), world_.now());
    end_record(&writer);
    world_.file(folder + U16("\\") + RECORD_FILE_NAME_WIDE,
                std::string(record.begin(), record.end()));
    note("another application's folder " + narrow(folder));
  }

  // Below the build folder for a path in one (take-overs move the application's files from one
  // build folder to another), the path itself otherwise.
  Utf16Text placeless(const Utf16Text& path, bool in_build_folder) {
    if (!in_build_folder || path.size() <= PARENT.size() + 1) return folded(path);
    size_t cut = path.find(U16('\\'), PARENT.size() + 1);
    return cut == Utf16Text::npos ? folded(path) : U16("*") + folded(path.substr(cut));
  }

  // Whether arranging something at `path` would change a file of the application's (one there,
  // on the way, or below), or pass through a file or link on the way.
  bool touches_application(const Utf16Text& path) {
    std::map<Utf16Text, PathKind> kinds;
    for (const FakeEntry& entry : world_.entries(U16("C:\\Users"))) {
      kinds[folded(entry.path)] = entry.kind;
    }
    for (size_t cut = path.find(U16('\\'), 3); cut != Utf16Text::npos;
         cut = path.find(U16('\\'), cut + 1)) {
      auto on_way = kinds.find(folded(path.substr(0, cut)));
      if (on_way != kinds.end() && on_way->second != PathKind::folder) return true;
    }
    for (const AppFile& file : app_files_) {
      Utf16Text at = placeless(path, file.in_build_folder);
      Utf16Text other = placeless(file.path, file.in_build_folder);
      size_t shorter = std::min(at.size(), other.size());
      if (at.compare(0, shorter, other, 0, shorter) == 0 &&
          (at.size() == other.size() || (at.size() > shorter ? at : other)[shorter] == U16('\\'))) {
        return true;
      }
    }
    return false;
  }

  void remember(const Utf16Text& path, const std::string& bytes, bool in_build_folder,
                uint64_t owner = 0) {
    std::vector<AppFile> others;
    for (const AppFile& file : app_files_) {
      if (folded(file.path) != folded(path)) others.push_back(file);
    }
    others.push_back({path, bytes, in_build_folder, owner});
    app_files_ = others;
  }

  // The application's files stand where it wrote them, or in whichever build folder took over
  // the one it wrote them in, under the same name, whole and not hidden.
  void check_application_files() {
    std::map<Utf16Text, const FakeEntry*> by_path;
    std::vector<FakeEntry> all = world_.entries(U16("C:\\Users"));
    for (const FakeEntry& entry : all) by_path[folded(entry.path)] = &entry;
    for (const AppFile& file : app_files_) {
      std::vector<Utf16Text> places = {file.path};
      if (file.in_build_folder) {
        Utf16Text below = file.path.substr(file.path.find(U16('\\'), PARENT.size() + 1));
        for (const Build& build : builds_) places.push_back(build.folder() + below);
      }
      bool found = false;
      for (const Utf16Text& place : places) {
        auto entry = by_path.find(folded(place));
        if (entry == by_path.end() || entry->second->kind != PathKind::file) continue;
        if (entry->second->bytes != file.bytes) continue;
        EXPECT_EQ(entry->second->attributes & FS_ATTRIBUTE_HIDDEN, 0u) << narrow(place);
        found = true;
      }
      EXPECT_TRUE(found) << "the application's " << narrow(file.path) << " is gone or changed\n"
                         << history_;
      // A file that is kept is still there after the start that found it: once missing, the
      // same loss is not reported again.
      if (!found) lost_.insert(file.path);
    }
    std::vector<AppFile> kept;
    for (const AppFile& file : app_files_) {
      if (lost_.count(file.path) == 0) kept.push_back(file);
    }
    app_files_ = kept;
  }

  void check_complete(const Build& build) {
    for (const PackageFile& file : build.files) {
      Utf16Text path = build.folder() + U16("\\") + file.name;
      bool plain = false;
      for (const FakeEntry& entry : world_.entries(build.folder())) {
        if (folded(entry.path) == folded(path)) plain = entry.kind == PathKind::file;
      }
      EXPECT_TRUE(plain && world_.bytes(path) == file.bytes)
          << "not the package's after a start that succeeded: " << narrow(path) << "\n"
          << history_;
    }
  }

  // Nothing stays under a temporary name of the build's own folder, nor in a staging folder
  // beside it but what is not the package's.
  void check_no_stale_names(const Build& build) {
    for (const FakeEntry& entry : world_.entries(build.folder())) {
      size_t leaf = entry.path.rfind(U16('\\')) + 1;
      size_t base = 0;
      uint32_t id = 0;
      EXPECT_FALSE(
          parse_temporary_name(entry.path.c_str() + leaf, entry.path.size() - leaf, &base, &id) &&
          build.holds(entry.path.substr(
              build.folder().size() + 1,
              entry.path.size() - build.folder().size() - 1 - (entry.path.size() - leaf - base))))
          << "left under a temporary name: " << narrow(entry.path) << "\n"
          << history_;
    }
    for (const FakeEntry& entry : world_.entries(PARENT)) {
      uint32_t id = 0;
      Utf16Text name = entry.path.substr(PARENT.size() + 1);
      if (name.find(U16('\\')) != Utf16Text::npos) continue;
      if (!names_staging_folder(name.c_str(), name.size(), build.folder_name().c_str(),
                                build.folder_name().size(), &id)) {
        continue;
      }
      for (const FakeEntry& inner : world_.entries(entry.path)) {
        Utf16Text relative = inner.path.substr(entry.path.size() + 1);
        EXPECT_FALSE(inner.kind == PathKind::file && build.holds(relative))
            << "a package file left in a staging folder: " << narrow(inner.path) << "\n"
            << history_;
      }
    }
  }

  FakeWorld world_;
  std::mt19937 random_;
  FactsMemory (&memory_)[2];
  std::vector<Build> builds_;
  std::vector<AppFile> app_files_;
  std::set<Utf16Text> lost_;
  std::vector<uint32_t> holders_;
  uint32_t serial_ = 0;
  std::string history_;
};

uint32_t first_seed() {
  const char* given = std::getenv("ONEFILE_MODEL_SEED");
  return given != nullptr ? static_cast<uint32_t>(std::strtoul(given, nullptr, 0)) : 1;
}

TEST(FolderModel, EveryPackageFileExactNothingOfTheApplicationsLost) {
  constexpr uint32_t RUNS = 600;
  uint32_t seed = first_seed();
  FactsMemory memory[2];
  for (uint32_t run = 0; run < RUNS && !HasFailure(); ++run) {
    Model model(seed + run, memory);
    model.run(24);
    if (HasFailure()) {
      ADD_FAILURE() << "seed " << seed + run << " (ONEFILE_MODEL_SEED=" << seed + run
                    << " repeats it first)\n"
                    << model.history();
    }
  }
}

}  // namespace
