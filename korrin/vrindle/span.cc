// Span operations: timing, annotations, tags, children, Meta, the JSON text and dump files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/json.h"
#include "korrin/vrindle/vrindle.h"

namespace korrin::vrindle {
namespace {

// Types other than 1 and 2 fall to the "ms"/"mr" pair. StartKind and EndKind need the same cases,
// or the two annotations of one span no longer belong together.
const char* StartKind(int32_t type) {
  switch (type) {
    case 1:
      return "cs";
    case 2:
      return "sr";
    default:
      return "ms";
  }
}
const char* EndKind(int32_t type) {
  switch (type) {
    case 1:
      return "cr";
    case 2:
      return "ss";
    default:
      return "mr";
  }
}

// Calls f(first, second) for each entry of an annotation or tag text: the text without its
// first byte, split at 0x1E, each piece split at its first 0x1D (none: all of it is `first`).
template <typename F>
void ForEachEntry(const std::string& text, F&& f) {
  if (text.empty()) return;
  std::string_view rest(text);
  // Annotate and WithTag put kEntrySep in front of each entry, so the text opens with a separator
  // that would otherwise yield an empty first entry. The text 0x1E cs 0x1D 5 0x1E cr 0x1D 12 gives
  // f("cs", "5"), then f("cr", "12").
  rest.remove_prefix(1);
  while (true) {
    size_t end = rest.find(kEntrySep);
    std::string_view entry = rest.substr(0, end);
    size_t sep = entry.find(kValueSep);
    if (sep == std::string_view::npos) {
      f(entry, std::string_view());
    } else {
      f(entry.substr(0, sep), entry.substr(sep + 1));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

// The thread's reusable text buffer for ToString.
std::string& ScratchBuffer() {
  // The reservation is made once per thread. The reference stays usable only until the next call
  // on the same thread clears the text, which is why ToString returns a copy.
  thread_local std::string buf = [] {
    std::string s;
    s.reserve(16384);
    return s;
  }();
  buf.clear();
  return buf;
}

}  // namespace

// Room for what most spans come to hold, so that the texts grow without copies: the tag text
// of a request span with its parameters and the two annotations.
Span::Span(Key, Library* lib) : lib_(lib) {
  traceId_.reserve(32);
  spanIdTs_.reserve(32);
  spanIdHierarchy_.reserve(8);
  annos_.reserve(64);
  tags_.reserve(256);
}

// Brings the span back to an empty server span but leaves lib_ alone, so it stays tied to the same
// library. The child counter restarts too, so the next child is again number 1.
void Span::Clear() {
  traceId_.clear();
  name_.clear();
  spanIdTs_.clear();
  spanIdHierarchy_.clear();
  timestamp_ = 0;
  duration_ = 0;
  annos_.clear();
  tags_.clear();
  spanType_ = kServerSpan;
  currentChildId_.store(0, std::memory_order_relaxed);
  tmpMeta_.clear();
}

Span& Span::WithName(std::string_view name) {
  name_.assign(name);
  return *this;
}

// For a span of type 1, a start at time 5 appends 0x1E, "cs", 0x1D, "5". The type is read at the
// moment of the call, so it has to be set before Start and kept until End.
void Span::Annotate(bool start, int64_t t) {
  annos_ += kEntrySep;
  annos_ += start ? StartKind(spanType_) : EndKind(spanType_);
  annos_ += kValueSep;
  annos_ += std::to_string(t);
}

Span& Span::Start() {
  int64_t t = lib_->CurrentTimeMicros();
  timestamp_ = t;
  Annotate(true, t);
  return *this;
}

// A one-way send: the span gets its start annotation and a duration of 0, with no End expected.
Span& Span::Send() {
  Start();
  duration_ = 0;
  return *this;
}

// Needs an earlier Start, since the duration is measured from timestamp_: started at 5 and ended
// at 12 gives 7.
Span& Span::End() {
  int64_t t = lib_->CurrentTimeMicros();
  duration_ = t - timestamp_;
  Annotate(false, t);
  return *this;
}

// A receipt has no start of its own, so the time of the call becomes the timestamp and only the
// end annotation is written.
Span& Span::Recv() {
  int64_t t = lib_->CurrentTimeMicros();
  timestamp_ = t;
  duration_ = 0;
  Annotate(false, t);
  return *this;
}

// A repeated key adds a second entry; the earlier one is not replaced.
Span& Span::WithTag(std::string_view key, std::string_view value) {
  tags_ += kEntrySep;
  tags_.append(key);
  tags_ += kValueSep;
  tags_.append(value);
  return *this;
}

// The child shares the trace id and extends this span's hierarchy: under "0" the first child is
// "0.1" and the second "0.2". Its spanIdTs_ stays as getSpan() left it.
SpanPtr Span::Next(int32_t spanType) {
  SpanPtr child = lib_->getSpan();
  child->traceId_ = traceId_;
  child->timestamp_ = lib_->CurrentTimeMicros();
  child->spanType_ = spanType;
  // fetch_add returns the old count, hence the + 1 for numbers from 1. The atomic step gives
  // concurrent callers different numbers; nothing else depends on its ordering, so relaxed is
  // enough.
  int32_t n = currentChildId_.fetch_add(1, std::memory_order_relaxed) + 1;
  child->spanIdHierarchy_ = spanIdHierarchy_;
  child->spanIdHierarchy_ += '.';
  child->spanIdHierarchy_ += std::to_string(n);
  return child;
}

// Layout: trace id, one byte with the length of spanIdTs_, spanIdTs_, hierarchy. Trace id "t",
// "ab" and "0" give t, 0x02, a, b, 0. The length byte can express at most 255. tmpMeta_ is
// rewritten here, so calls on one span must not overlap.
std::string Span::Meta() {
  tmpMeta_.clear();
  tmpMeta_ += traceId_;
  tmpMeta_ += static_cast<char>(static_cast<unsigned char>(spanIdTs_.size()));
  tmpMeta_ += spanIdTs_;
  tmpMeta_ += spanIdHierarchy_;
  return tmpMeta_;
}

std::string Span::ToString() const {
  const Library::Identity* id = lib_->id();
  // Built once because the same object is repeated in every annotation and tag. ipRune and port go
  // in without quotes, so both must already be valid JSON numbers.
  std::string endpoint = "\"endpoint\":{\"serviceName\":";
  base::AppendJsonString(endpoint, id->serviceName, false);
  endpoint += ", \"ip\":" + id->ipRune + ", \"port\":" + id->port + "}";

  std::string& b = ScratchBuffer();
  b += "{\"traceId\":";
  base::AppendJsonString(b, traceId_, false);
  b += ",\"name\":";
  base::AppendJsonString(b, name_, false);
  b += ",\"id\":";
  base::AppendJsonString(b, spanIdTs_ + spanIdHierarchy_, false);
  b += ",\"timestamp\":" + std::to_string(timestamp_);
  b += ",\"duration\":" + std::to_string(duration_);
  b += ",\"annotations\":[";
  bool first = true;
  ForEachEntry(annos_, [&](std::string_view kind, std::string_view time) {
    if (!first) b += ',';
    first = false;
    b += "{\"timestamp\":";
    b.append(time);
    b += ", \"value\":";
    base::AppendJsonString(b, kind, false);
    b += ", ";
    b += endpoint;
    b += '}';
  });
  b += "],\"tags\":[";
  // The flag is shared by both lists and must be reset, or the tag array would open with a comma
  // after any annotation.
  first = true;
  ForEachEntry(tags_, [&](std::string_view key, std::string_view value) {
    if (!first) b += ',';
    first = false;
    b += "{\"key\":";
    base::AppendJsonString(b, key, false);
    b += ", \"value\":";
    base::AppendJsonString(b, value, false);
    b += ", ";
    b += endpoint;
    b += '}';
  });
  b += "]}";
  return b;
}

void Span::dump(const std::string& dir) const {
  std::string path =
      dir + "/" + FileNameSafe(traceId_) + "_" + FileNameSafe(spanIdTs_ + spanIdHierarchy_);
  // O_APPEND adds a line to an existing file, so dumping the same ids again keeps the earlier
  // lines.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::string err = "open " + path + ": " + std::strerror(errno);
    lib_->errorf("open %s failed: %v\n", path, err);
    return;
  }
  std::string line = ToString();
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    // An interrupted write is repeated from the same place. A write may also take only part of the
    // line, so p and left move by what was really written.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

// '%' is not in the kept set and becomes "%25", so different inputs never share an output. "a/b"
// becomes "a%2Fb", which keeps an id within one path component.
std::string FileNameSafe(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                c == '.' || c == '_' || c == '-';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

int32_t IPv4toRune(std::string_view ip) {
  uint32_t v = 0;
  size_t pos = 0;
  while (true) {
    size_t dot = ip.find('.', pos);
    std::string_view part = ip.substr(pos, dot == std::string_view::npos ? ip.npos : dot - pos);
    // A decimal integer with an optional sign; anything else (or out of range) counts 0.
    int64_t num = 0;
    bool neg = false;
    size_t i = 0;
    if (!part.empty() && (part[0] == '+' || part[0] == '-')) {
      neg = part[0] == '-';
      i = 1;
    }
    bool ok = i < part.size();
    for (; ok && i < part.size(); ++i) {
      char c = part[i];
      // The bound is tested before multiplying, so num * 10 + 9 still fits in int64_t.
      if (c < '0' || c > '9' || num > (INT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      num = num * 10 + (c - '0');
    }
    if (!ok) num = 0;
    if (neg) num = -num;
    v = (v << 8) | static_cast<uint32_t>(static_cast<int32_t>(num));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return static_cast<int32_t>(v);
}

}  // namespace korrin::vrindle
