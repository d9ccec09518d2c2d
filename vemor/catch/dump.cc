/*
 * Builds the record of one dump, turns it into JSON text and stores that text as a new file.
 * NewDump supplies the identity and time, the caller adds stacks and sessions, DumpJson serialises
 * the record, and WriteDumpFile takes the finished text without looking into it. Only the identity
 * and the settings in event.h are shared between calls.
 */
#include "vemor/catch/dump.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/json.h"
#include "vemor/catch/event.h"

namespace vemor::catching {

DumpMsg NewDump(const std::string& kind) {
  DumpMsg m;
  m.Type = kind;
  m.Pid = Identity().pid;
  m.Host = Host();
  m.Timestamp = TimeTextNow();
  return m;
}

std::string DumpJson(const DumpMsg& m) {
  std::string j = "{\"cstack\":";
  base::AppendJsonString(j, m.Cstack, true);
  j += ",\"gostack\":";
  base::AppendJsonString(j, m.Gostack, true);
  j += ",\"sid\":";
  // An unset list and an empty one both become null, so a reader never sees an empty array.
  if (!m.Sessions || m.Sessions->empty()) {
    j += "null";
  } else {
    j += '[';
    for (std::size_t i = 0; i < m.Sessions->size(); ++i) {
      if (i) j += ',';
      base::AppendJsonString(j, (*m.Sessions)[i], true);
    }
    j += ']';
  }
  auto kv = [&j](const char* k, const std::string& v) {
    j += ",\"";
    j += k;
    j += "\":";
    base::AppendJsonString(j, v, true);
  };
  kv("type", m.Type);
  kv("pid", m.Pid);
  kv("timestamp", m.Timestamp);
  kv("host", m.Host);
  j += '}';
  return j;
}

base::Status WriteDumpFile(const std::string& kind, const std::string& json, std::string& path) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  const std::string name = Tune().dump_dir + "/" + kind + "_" + Identity().serviceId + "_" +
                           Identity().pid + "_" + std::to_string(secs);
  path = name;
  int fd = -1;
  for (int n = 1;; ++n) {
    // Exclusive create: a second dump of the kind in the same second keeps the first.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // The plain name is tried first, then "_1" up to "_1000"; any error other than a taken name
    // ends the search at once.
    if (fd >= 0 || errno != EEXIST || n > 1000) break;
    path = name + "_" + std::to_string(n);
  }
  if (fd < 0) {
    // Saved first, because building the strings below may change errno.
    const int e = errno;
    path = name;
    return base::Status("open " + name + ": " + std::strerror(e));
  }
  const std::string text = json + "\n";
  std::size_t off = 0;
  // A write may take only part of the text, so the next one resumes at off.
  while (off < text.size()) {
    const ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;  // write errors are not reported
    off += static_cast<std::size_t>(w);
  }
  ::close(fd);
  return base::Status();
}

}  // namespace vemor::catching
