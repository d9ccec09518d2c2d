// Spill files: writing spilled spans by the hour and sending them again.
#include "korrin/vrindle/spill.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "korrin/vrindle/span_batch.h"

namespace korrin::vrindle {
namespace {

// Starts both names of a segment: the .data file holds the records back to back, the .idx file one
// decimal record length per line.
constexpr char kPrefix[] = "span.spill.";
// Fixed, so a record stores no length for its trace id.
constexpr std::size_t kTraceIdLen = 32;

std::string Errno() { return std::strerror(errno); }

// Writes all of s at offset; the error text, or "" when every byte was written.
std::string WriteAt(int fd, std::string_view s, int64_t offset) {
  std::size_t done = 0;
  while (done < s.size()) {
    // pwrite may take fewer bytes than asked, so the loop goes on behind what was written: if 60
    // of 100 bytes went out, the next call writes 40 at offset + 60. The file position is not
    // used, which is why callers keep track of the size themselves.
    ssize_t n = ::pwrite(fd, s.data() + done, s.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno();
    }
    // A write of zero bytes would otherwise repeat forever; it ends up as a short write error
    // below.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done < s.size()) {
    return "short write: " + std::to_string(done) + " of " + std::to_string(s.size()) + " bytes";
  }
  return "";
}

// Reads n bytes at offset; false on an error or end of file before n bytes.
bool ReadAt(int fd, std::string& out, std::size_t n, int64_t offset) {
  // After a false return out still has n bytes, only partly filled, so callers must not use it.
  out.resize(n);
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, out.data() + done, n - done, offset + static_cast<int64_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

bool ReadWhole(const std::string& path, std::string& out, std::string& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = path + ": " + Errno();
    return false;
  }
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is taken before close, which can set errno anew.
      err = path + ": " + Errno();
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

// Replaces path's content with s through a temporary file beside it.
std::string Rewrite(const std::string& path, std::string_view s) {
  // Lies in the same directory so that rename stays within one file system and swaps the content
  // in one step. The .tmp ending also keeps a leftover from passing IsSpillDataName.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return tmp + ": " + Errno();
  std::string err = WriteAt(fd, s, 0);
  // close can report a delayed write error, so it is checked before the rename; an earlier error
  // keeps precedence.
  if (::close(fd) != 0 && err.empty()) err = Errno();
  if (err.empty() && ::rename(tmp.c_str(), path.c_str()) != 0) err = Errno();
  // Up to a successful rename path itself is untouched, so a failure costs only the temporary
  // file.
  if (!err.empty()) ::unlink(tmp.c_str());
  return err;
}

// Replaces path's content with what src holds from offset on, copied in chunks through a
// temporary file beside it.
std::string RewriteTail(int src, int64_t offset, const std::string& path) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return tmp + ": " + Errno();
  std::string err;
  std::vector<char> buf(1 << 16);
  // Reads from offset on but writes from 0: for a 500 byte file and offset 300, bytes 300 to 499
  // land at 0 to 199.
  for (int64_t in = offset, out = 0;;) {
    ssize_t n = ::pread(src, buf.data(), buf.size(), in);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Errno();
      break;
    }
    if (n == 0) break;
    err = WriteAt(fd, std::string_view(buf.data(), static_cast<std::size_t>(n)), out);
    if (!err.empty()) break;
    in += n;
    out += n;
  }
  if (::close(fd) != 0 && err.empty()) err = Errno();
  // src still refers to the replaced file after this, so the caller has to close it and not read
  // the new content through it.
  if (err.empty() && ::rename(tmp.c_str(), path.c_str()) != 0) err = Errno();
  if (!err.empty()) ::unlink(tmp.c_str());
  return err;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> BuildRecord(const Span& span, std::string_view body) {
  const std::size_t idLen = span.spanIdTs().size() + span.spanIdHierarchy().size();
  // The id length has to fit in one byte, and the trace id must have its fixed width, or
  // RetrieveSpanInfo would cut the record at the wrong places.
  if (idLen > 255 || span.traceId().size() != kTraceIdLen) return std::nullopt;
  std::string r;
  // Type letter, length byte, span id with hierarchy, trace id, body. An id of 29 and a body of
  // 100 bytes give 2 + 29 + 32 + 100 = 163. The body length is not stored; it follows from the
  // record length in the index.
  r.reserve(2 + idLen + kTraceIdLen + body.size());
  r += TypeLetter(span.spanType());
  r += static_cast<char>(static_cast<unsigned char>(idLen));
  r += span.spanIdTs();
  r += span.spanIdHierarchy();
  r += span.traceId();
  r += body;
  return r;
}

std::optional<SpillRecord> RetrieveSpanInfo(std::string_view record) {
  if (record.size() < 2) return std::nullopt;
  // Going through unsigned char keeps lengths of 128 and more from turning negative where char is
  // signed.
  const std::size_t idLen = static_cast<unsigned char>(record[1]);
  // Once this holds, none of the substr calls below can start past the end. With an id of 29 the
  // minimum is 63 bytes, which leaves an empty body.
  if (record.size() < 2 + idLen + kTraceIdLen) return std::nullopt;
  SpillRecord r;
  r.typeLetter = record[0];
  r.spanId.assign(record.substr(2, idLen));
  r.traceId.assign(record.substr(2 + idLen, kTraceIdLen));
  r.body.assign(record.substr(2 + idLen + kTraceIdLen));
  return r;
}

std::string SegmentName(const std::tm& t) {
  char buf[32];
  // tm counts years from 1900 and months from 0. Zero padding gives fixed widths, so sorting the
  // names as text sorts them by time, as ReadBackAll needs.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour);
  return buf;
}

bool IsSpillDataName(std::string_view name, std::string* segment) {
  constexpr std::string_view prefix = kPrefix, suffix = ".data";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  // Prefix and suffix can share their dot: for span.spill.data the count is 15 - 11 - 5, which
  // wraps to the largest size_t, substr then yields data, and the length check refuses it.
  std::string_view seg = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // YYYY-MM-DD-HH
  if (seg.size() != 13 || seg[4] != '-' || seg[7] != '-' || seg[10] != '-') return false;
  if (!AllDigits(seg.substr(0, 4)) || !AllDigits(seg.substr(5, 2)) ||
      !AllDigits(seg.substr(8, 2)) || !AllDigits(seg.substr(11, 2))) {
    return false;
  }
  // Written only for a matching name; callers that need just the answer pass null.
  if (segment) segment->assign(seg);
  return true;
}

// Leaves both files closed: Create opens them, and Run opens the client.
SpillTask::SpillTask(Library& lib, const Settings& s, std::string host, std::string port,
                     std::chrono::milliseconds timeout)
    : lib_(lib),
      settings_(s),
      chSpillBuffer_(static_cast<std::size_t>(s.BuffSize)),
      reverseSpillFlumeClient_(lib, std::move(host), std::move(port), timeout),
      reverseSpillEvent_(SpanEventBase(s.Topic)) {}

SpillTask::~SpillTask() {
  if (data_.fd >= 0) ::close(data_.fd);
  if (index_.fd >= 0) ::close(index_.fd);
}

base::Result<std::unique_ptr<SpillTask>> SpillTask::Create(Library& lib, const Settings& s,
                                                           std::string host, std::string port,
                                                           std::chrono::milliseconds timeout) {
  // An empty folder name is the one error handed to the caller. If the folder or a file fails
  // later on, the caller still gets a task, with its files closed.
  if (s.SpillDir.empty()) {
    lib.errorf("unvalid spill dir : %v", s.SpillDir);
    return base::Status("unvalid spill dir : " + s.SpillDir);
  }
  lib.debugf("mkdir spill dir");
  std::unique_ptr<SpillTask> t(new SpillTask(lib, s, std::move(host), std::move(port), timeout));
  t->spillSegmentDateName_ = t->CurrentSegment();
  // A folder or file that fails now is tried again by spillSpan, at most once per period.
  if (base::Status st = MakeDirs(s.SpillDir); !st.ok()) {
    lib.errorfCounted("mkdir spillDir err : %v", st);
    t->OpenFailed();
    return t;
  }
  const std::string dataPath = t->PathOf(t->spillSegmentDateName_, "data");
  if (!t->OpenFile(t->data_, dataPath, "open spill data file %s failed : %v")) {
    t->OpenFailed();
    return t;
  }
  lib.infof("create spill data file success, now seek it to end");
  const std::string indexPath = t->PathOf(t->spillSegmentDateName_, "idx");
  if (!t->OpenFile(t->index_, indexPath, "open spill index file %s failed : %v")) {
    t->OpenFailed();
    return t;
  }
  lib.infof("create spill index file success, now seek it to send");
  // Needs both files open and has to precede Run, which takes data_.size as the starting content
  // size.
  t->Reconcile();
  return t;
}

void SpillTask::OpenFailed() {
  // Closes both even if only one failed, so the pair is never left half open. The emptied path and
  // descriptor send the next spillSpan into its reopening branch, where reopen_ decides whether to
  // try.
  for (File* f : {&data_, &index_}) {
    if (f->fd >= 0) ::close(f->fd);
    *f = File{};
  }
  reopen_.Failed(lib_.clock().Now());
}

std::string SpillTask::CurrentSegment() {
  // Wall time, since the segment is a calendar hour; the retry period and the queue deadline use
  // Now() instead.
  const std::time_t secs = std::chrono::system_clock::to_time_t(lib_.clock().WallNow());
  return SegmentName(lib_.LocalTime(secs));
}

std::string SpillTask::PathOf(const std::string& segment, const char* ext) const {
  return settings_.SpillDir + "/" + kPrefix + segment + "." + ext;
}

bool SpillTask::OpenFile(File& f, const std::string& path, const char* failMsg) {
  // The old file goes first, so after a failure f is empty and does not still point to the
  // previous hour.
  if (f.fd >= 0) ::close(f.fd);
  f = File{};
  // Without O_TRUNC an existing segment is continued: f.size becomes its end, and writes go there.
  // Reading is needed as well, because Reconcile reads the index through this descriptor.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    // Logged before the close below, while errno still belongs to open or fstat.
    lib_.errorfCounted(failMsg, path, Errno());
    if (fd >= 0) ::close(fd);
    return false;
  }
  f.fd = fd;
  f.path = path;
  f.size = st.st_size;
  return true;
}

void SpillTask::Reconcile() {
  if (data_.fd < 0 || index_.fd < 0) return;
  std::string index;
  // An index that cannot be read proves nothing about the data, so nothing is cut.
  if (!ReadAt(index_.fd, index, static_cast<std::size_t>(index_.size), 0)) return;
  // The longest run of complete, well-formed lines whose records all lie in the data file.
  std::size_t keep = 0;
  int64_t bytes = 0;
  for (std::size_t pos = 0; pos < index.size();) {
    const std::size_t nl = index.find('\n', pos);
    // A last line without its newline is an unfinished write and does not count.
    if (nl == std::string::npos) break;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(index.data() + pos, index.data() + nl, n);
    // The number must fill the whole line; from_chars alone would accept 12x as 12.
    if (ec != std::errc() || end != index.data() + nl || n < 0 || bytes + n > data_.size) break;
    bytes += n;
    pos = nl + 1;
    keep = pos;
  }
  if (static_cast<int64_t>(keep) == index_.size && bytes == data_.size) return;
  lib_.errorf("spill files %s and %s disagree, cut back to %d records' bytes", data_.path,
              index_.path, bytes);
  // The index is cut first: a stop in between leaves only surplus data bytes, which the next
  // Reconcile removes. The sizes follow only a cut that worked, as they are the next write
  // offsets.
  if (::ftruncate(index_.fd, static_cast<off_t>(keep)) == 0)
    index_.size = static_cast<int64_t>(keep);
  if (::ftruncate(data_.fd, bytes) == 0) data_.size = bytes;
}

void SpillTask::Run(std::stop_token st) {
  lib_.Guard("spill task", [&] {
    lib_.infof("spill task started.");
    currentContentSize_ = data_.size;
    reverseSpillFlumeClient_.Open();
    base::Clock& clock = lib_.clock();
    const auto linger = std::chrono::seconds(settings_.LingerSec);
    // The setting is in GiB, and 2 becomes 2 << 30 = 2147483648 bytes. From (2^63 - 1) >> 30 =
    // 8589934591 on, the limit is set to the largest int64_t instead of shifting.
    constexpr int64_t kMaxGiB = std::numeric_limits<int64_t>::max() >> 30;
    const int64_t limit = settings_.MaxSpillContentSize >= kMaxGiB
                              ? std::numeric_limits<int64_t>::max()
                              : settings_.MaxSpillContentSize << 30;
    while (!st.stop_requested()) {
      SpanPtr span;
      // The deadline restarts with each pass, so read back begins only after LingerSec without a
      // new span. Spilling and reading back share this thread and cannot overlap.
      const base::PopStatus r = chSpillBuffer_.PopUntil(span, clock, clock.Now() + linger, st);
      if (r == base::PopStatus::kStopped || r == base::PopStatus::kClosed) return;
      if (r == base::PopStatus::kOk) {
        if (currentContentSize_ < limit) spillSpan(span);
      } else {
        ReadBackAll();
      }
    }
  });
}

void SpillTask::spillSpan(const SpanPtr& span) {
  lib_.Guard("spillSpan", [&] {
    base::Result<std::string> body = SerializeSpans(lib_, {span});
    if (!body.ok()) {
      lib_.errorf("spill serialize error : %v", body.status());
      return;
    }
    std::optional<std::string> record = BuildRecord(*span, *body);
    if (!record) {
      lib_.errorf("span %s of trace %s cannot be spilled",
                  span->spanIdTs() + span->spanIdHierarchy(), span->traceId());
      return;
    }
    // Worked out per span, so the first span of a new hour moves the task to new files.
    spillSegmentDateName_ = CurrentSegment();
    const std::string& seg = spillSegmentDateName_;
    if (data_.fd < 0 || index_.fd < 0 || data_.path.find(seg) == std::string::npos) {
      // Between attempts spans are dropped here, without touching the disk again for each of them.
      if (!reopen_.Ready(lib_.clock().Now())) {
        lib_.errorfCounted("spill file not open, span dropped");
        return;
      }
      // Repeated on every opening, since the folder may have been missing or removed since Create.
      if (base::Status made = MakeDirs(settings_.SpillDir); !made.ok()) {
        lib_.errorfCounted("mkdir spillDir err : %v", made);
        OpenFailed();
        return;
      }
      const std::string path = PathOf(seg, "data");
      if (OpenFile(data_, path, "open spill data file %s failed : %v")) {
        lib_.infof(
            "update spill data file - [%s] success, now reset curContSize and seek it to end",
            path);
        currentContentSize_ = data_.size;
      }
      const std::string ipath = PathOf(seg, "idx");
      if (OpenFile(index_, ipath, "open spill index file %s failed : %v")) {
        lib_.infof("update spill index file - [%s] success, now seek it to end", ipath);
      }
      // The segment may already exist with a torn end, so it is cut before anything is appended,
      // and the content size is taken again afterwards.
      Reconcile();
      currentContentSize_ = data_.fd >= 0 ? data_.size : 0;
      if (data_.fd < 0 || index_.fd < 0) {
        OpenFailed();
        return;
      }
      reopen_.Succeeded();
    }
    // The branch above looks only at the data file's path; this also holds the index to the same
    // hour, since a line in another hour's index would shift the offsets there.
    if (data_.fd < 0 || index_.fd < 0 || data_.path.find(seg) == std::string::npos ||
        index_.path.find(seg) == std::string::npos) {
      lib_.errorfCounted("spill with diff data name - [%s] and index name - [%s]", data_.path,
                         index_.path);
      return;
    }
    const std::string line = std::to_string(record->size()) + "\n";
    // Bytes first, then the line that announces them. If the process stops in between, the surplus
    // has no line and Reconcile cuts it.
    std::string err = WriteAt(data_.fd, *record, data_.size);
    const char* which = "data";
    if (err.empty()) {
      err = WriteAt(index_.fd, line, index_.size);
      which = "index";
    }
    if (!err.empty()) {
      // Both files back to their last good size (before the line, so that whoever reads the
      // line finds them cut): no bytes without an index line, no line without its bytes.
      (void)::ftruncate(data_.fd, data_.size);
      (void)::ftruncate(index_.fd, index_.size);
      lib_.errorfCounted(std::string("spill ") + which + " error with %v", err);
      OpenFailed();  // a full disk: the files are opened again after the period
      return;
    }
    // Advanced only after both writes succeeded, because these sizes are the offsets of the next
    // record and line. A record of 163 bytes moves the index by 4, for 163 and the newline.
    data_.size += static_cast<int64_t>(record->size());
    index_.size += static_cast<int64_t>(line.size());
    currentContentSize_ += static_cast<int64_t>(record->size());
  });
}

bool SpillTask::ReadBackAll() {
  DIR* d = ::opendir(settings_.SpillDir.c_str());
  if (!d) {
    lib_.errorfCounted("read spill dir files error with %v", Errno());
    // False is kept for a failed send, so an unreadable folder still gives true.
    return true;
  }
  std::vector<std::string> segments;
  while (dirent* e = ::readdir(d)) {
    std::string seg;
    // Skips the segment last named by Create or spillSpan, as its files may still be open for
    // appending.
    if (IsSpillDataName(e->d_name, &seg) && seg != spillSegmentDateName_) segments.push_back(seg);
  }
  ::closedir(d);
  std::sort(segments.begin(), segments.end());  // oldest hour first
  for (const std::string& seg : segments) {
    // A failed send ends the whole round. Later hours wait for the next quiet period, so records
    // keep going out oldest first.
    if (!readBack(seg)) return false;
  }
  return true;
}

bool SpillTask::readBack(const std::string& segment) {
  // Turns false only when a send fails; a damaged segment leaves it true, so ReadBackAll goes on
  // to the next hour.
  bool more = true;
  lib_.Guard("readBack", [&] {
    const std::string name = kPrefix + segment + ".data";
    lib_.debugf("current read back file name = %s", name);
    const std::string dataPath = PathOf(segment, "data");
    const std::string indexPath = PathOf(segment, "idx");
    auto removeBoth = [&] {
      ::unlink(dataPath.c_str());
      ::unlink(indexPath.c_str());
    };
    std::string index, err;
    if (!ReadWhole(indexPath, index, err)) {
      lib_.errorf("read index file failed %v", err);
      // Without the index the data file cannot be divided into records, so both are removed.
      removeBoth();
      return;
    }
    // O_CREAT turns a missing data file into an empty one, so the first nonzero length then fails
    // in ReadAt and ends the loop.
    int fd = ::open(dataPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      lib_.errorf("read data file failed %v", Errno());
      removeBoth();
      return;
    }
    int64_t offset = 0;
    std::size_t pos = 0;
    std::string record;
    while (pos < index.size()) {
      std::size_t nl = index.find('\n', pos);
      // Here a last line without a newline is still used, up to the end of the index.
      if (nl == std::string::npos) nl = index.size();
      const std::string_view line(index.data() + pos, nl - pos);
      const std::size_t lineStart = pos;
      pos = nl + 1;
      if (line.empty()) continue;
      std::size_t n = 0;
      auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
      // Record positions are sums of the lengths before them, so after a bad length the rest
      // cannot be located. The loop ends and the pair is removed.
      if (ec != std::errc() || end != line.data() + line.size()) {
        lib_.errorf("read index value failed %v",
                    "invalid record length \"" + std::string(line) + "\"");
        break;
      }
      if (!ReadAt(fd, record, n, offset)) {
        lib_.errorf("read data file failed %v", "no record of " + std::to_string(n) +
                                                    " bytes at offset " + std::to_string(offset));
        break;
      }
      std::optional<SpillRecord> r = RetrieveSpanInfo(record);
      if (!r) {
        lib_.errorf("unparsable spill record of %d bytes at offset %d dropped", n, offset);
        // The length is known even though the content is not usable, so the next record can still
        // be found.
        offset += static_cast<int64_t>(n);
        continue;
      }
      if (!sendLog(*r)) {
        // Keep this record and the ones after it for the next quiet period.
        more = false;
        if (offset > 0) {
          if (std::string e1 = RewriteTail(fd, offset, dataPath); !e1.empty()) {
            lib_.errorf("keep unsent spill records of %s failed : %v", name, e1);
          } else if (std::string e2 = Rewrite(indexPath, std::string_view(index).substr(lineStart));
                     !e2.empty()) {
            lib_.errorf("keep unsent spill records of %s failed : %v", name, e2);
          }
        }
        ::close(fd);
        return;
      }
      offset += static_cast<int64_t>(n);
    }
    ::close(fd);
    // Reached when the lines are used up or the loop broke off, not after a failed send, which
    // returns above.
    removeBoth();
  });
  return more;
}

bool SpillTask::sendLog(const SpillRecord& r) {
  // Becomes true only on a kOk answer, so every other way out makes readBack keep the record.
  bool sent = false;
  lib_.Guard("reverse spill send log", [&] {
    lib_.infof("retrieve tid=%s, sid=%s", r.traceId, r.spanId);
    // One event is reused for all records, so body and both headers are overwritten before each
    // send.
    reverseSpillEvent_.body = r.body;
    // The milliseconds follow 4 characters of cluster and 4 of idc:
    // 00bj00dx17000000001230042n005090 gives 1700000000123. RetrieveSpanInfo ensures the 32
    // characters this relies on.
    reverseSpillEvent_.headers["timestamp"] = r.traceId.substr(8, 13);
    reverseSpillEvent_.headers["r.k"] = r.traceId + "#" + r.spanId + "#" + r.typeLetter + "#1";
    if (!reverseSpillFlumeClient_.IsOpen()) {
      lib_.errorfCounted("reverse spill flume client is not open, now reset it");
      // Gives up on this record for now; it stays in the file, and the next quiet period tries it
      // again.
      reverseSpillFlumeClient_.Reset();
      return;
    }
    base::Result<flume::AgentStatus> res =
        reverseSpillFlumeClient_.conn().Append(reverseSpillEvent_);
    if (!res.ok()) {
      lib_.errorfCounted("reverseSpill send 1 log to flume failed, will try again later.");
      // Only a failed call resets the connection. An answer other than kOk, handled below, means
      // the agent was reached, so the connection is kept.
      reverseSpillFlumeClient_.Reset();
    } else if (*res != flume::AgentStatus::kOk) {
      lib_.debugf("reverseSpill send 1 log to flume failed, will try again later.");
    } else {
      lib_.debugf("reverseSpill send 1 log successful.");
      sent = true;
    }
  });
  return sent;
}

}  // namespace korrin::vrindle
