// Watches every folder below a root through inotify and reports each file opened for writing
// (seen when it is closed, written to or not), created, moved, deleted, modified or given new
// metadata. A Windows test starts it under Wine as a Unix program, to see what a launch does
// to the files that Windows' own change notifications cannot show:
//   onefile-watch-writes <root> <ready-file> <stop-file> <report-file>
// <ready-file> appears once the watches are set. When <stop-file> appears, the events are
// written to <report-file>, one "<event> <path>" per line, and the program ends.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint32_t WATCHED =
    IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_MODIFY | IN_ATTRIB;

std::string event_name(uint32_t mask) {
  if (mask & IN_CLOSE_WRITE) return "close-write";
  if (mask & IN_CREATE) return "create";
  if (mask & IN_MOVED_FROM) return "moved-from";
  if (mask & IN_MOVED_TO) return "moved-to";
  if (mask & IN_DELETE) return "delete";
  if (mask & IN_MODIFY) return "modify";
  if (mask & IN_ATTRIB) return "attrib";
  return "other";
}

bool write_whole(const std::string& path, const std::string& text) {
  std::string part = path + ".part";
  {
    std::ofstream out(part, std::ios::binary);
    out << text;
    if (!out) return false;
  }
  return std::rename(part.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <root> <ready-file> <stop-file> <report-file>\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watcher < 0) return 1;
  std::map<int, std::string> folders;
  auto watch = [&](const std::string& folder) {
    int id = inotify_add_watch(watcher, folder.c_str(), WATCHED);
    if (id >= 0) folders[id] = folder;
  };
  watch(root);
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root, error)) {
    if (entry.is_directory(error)) watch(entry.path().string());
  }
  if (!write_whole(argv[2], "ready\n")) return 1;

  std::string report;
  alignas(inotify_event) char buffer[65536];
  for (bool stopping = false;;) {
    pollfd ready{watcher, POLLIN, 0};
    poll(&ready, 1, 50);
    for (;;) {
      ssize_t got = read(watcher, buffer, sizeof buffer);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        std::string path = folders[event->wd];
        if (event->len > 0) path += "/" + std::string(event->name);
        report += event_name(event->mask) + " " + path + "\n";
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    if (stopping) break;
    stopping = access(argv[3], F_OK) == 0;
  }
  return write_whole(argv[4], report) ? 0 : 1;
}
