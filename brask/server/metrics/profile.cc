/*
 * Records CPU and heap profiles of this process and turns them into gzip-compressed profile
 * messages. RawCpu and RawHeap follow the same path: capture the profiler's own format, convert
 * it, compress it, and answer an empty string when a step reports failure. Both converters parse
 * every record before they hand the mappings and then the samples to a ProfileBuilder, because a
 * location looks up its mapping when it is first created. The one shared state is g_cpu_busy,
 * which RawCpu holds from its start until it returns.
 */
#include "brask/server/metrics/profile.h"
#include "brask/server/metrics/profile_testing.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <gperftools/profiler.h>
#include <zlib.h>

#include "brask/server/metrics/profile_proto.h"

#if BRASK_HEAP_PROFILE
#include <gperftools/malloc_extension.h>
#endif

namespace brask::server {
namespace {

// Process-wide: the CPU profiler is one per process, so is the mark that it is taken.
std::atomic<bool> g_cpu_busy{false};

int64_t WallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Undoes the heap sampler's bias: a sample of average size s stands for 1 / (1 - e^(-s/rate))
// allocations.
std::pair<int64_t, int64_t> Unsample(int64_t count, int64_t bytes, int64_t rate) {
  // Stacks whose memory is all freed have zero in use; they stay zero here instead of dividing by
  // zero.
  if (count <= 0 || bytes <= 0) return {0, 0};
  if (rate <= 1) return {count, bytes};
  const double avg_size = static_cast<double>(bytes) / static_cast<double>(count);
  // For 2 objects of 2048 bytes in total at rate 524288, the average is 1024, the scale about
  // 512.5, and the results are 1025 objects and 1049600 bytes.
  const double scale = 1 / (1 - std::exp(-avg_size / static_cast<double>(rate)));
  return {static_cast<int64_t>(static_cast<double>(count) * scale),
          static_cast<int64_t>(static_cast<double>(bytes) * scale)};
}

// Parses "0x1 0x2 ..." into addresses.
bool ParseAddresses(const char* p, std::vector<uint64_t>* out) {
  while (*p) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    char* end = nullptr;
    const uint64_t a = std::strtoull(p, &end, 16);
    if (end == p) return false;
    out->push_back(a);
    p = end;
  }
  return true;
}

// Owns one descriptor and closes it on every way out of the scope; a copy would close it twice.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// Reads from offset 0 with pread, so the result does not depend on the descriptor's file position.
// A read error ends the loop as end of file does, and the bytes so far are returned.
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  off_t off = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
  return out;
}

}  // namespace

base::Result<std::string> HeapTextToProfile(std::string_view heap_text, int64_t time_nanos) {
  pprof::ProfileBuilder b;
  std::size_t pos = 0;
  bool header = false;
  int64_t rate = 0;
  bool v2 = false;
  std::string_view maps;
  struct Rec {
    std::vector<uint64_t> stack;
    std::vector<int64_t> values;
  };
  std::vector<Rec> recs;
  while (pos < heap_text.size()) {
    std::size_t nl = heap_text.find('\n', pos);
    if (nl == std::string_view::npos) nl = heap_text.size();
    const std::string line(heap_text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.rfind("%warn", 0) == 0) return base::Status("heap sampling is off");
    if (!header) {
      long long c1, b1, c2, b2;
      char label[64] = {0};
      if (std::sscanf(line.c_str(), "heap profile: %lld: %lld [ %lld: %lld] @ %63s", &c1, &b1, &c2,
                      &b2, label) != 5)
        return base::Status("not a heap profile");
      const std::string l(label);
      // "heap_v2/524288" gives rate 524288 and turns on unsampling; a label without a slash leaves
      // rate 0 and the counts as they are.
      if (auto slash = l.find('/'); slash != std::string::npos) {
        rate = std::strtoll(l.c_str() + slash + 1, nullptr, 10);
        v2 = l.substr(0, slash) == "heap_v2";
      }
      header = true;
      b.AddSampleType("alloc_objects", "count");
      b.AddSampleType("alloc_space", "bytes");
      b.AddSampleType("inuse_objects", "count");
      b.AddSampleType("inuse_space", "bytes");
      b.SetDefaultSampleType("inuse_space");
      b.SetPeriod("space", "bytes", rate);
      b.SetTime(time_nanos, 0);
      continue;
    }
    if (line.rfind("MAPPED_LIBRARIES:", 0) == 0) {
      maps = heap_text.substr(pos);
      break;
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    long long ic, ib, ac, ab;
    int consumed = 0;
    // sscanf does not count %n in its result, so a line without the "] @" part can still return 4;
    // consumed staying 0 reveals it.
    if (std::sscanf(line.c_str(), " %lld: %lld [ %lld: %lld] @%n", &ic, &ib, &ac, &ab, &consumed) !=
            4 ||
        consumed == 0)
      return base::Status("bad heap sample line: " + line);
    std::vector<uint64_t> stack;
    if (!ParseAddresses(line.c_str() + consumed, &stack))
      return base::Status("bad heap sample line: " + line);
    // Return addresses: step back into the call instruction.
    for (auto& a : stack)
      if (a > 0) --a;
    auto in = v2 ? Unsample(ic, ib, rate) : std::pair<int64_t, int64_t>{ic, ib};
    auto al = v2 ? Unsample(ac, ab, rate) : std::pair<int64_t, int64_t>{ac, ab};
    // The text puts in-use numbers first and allocated ones in brackets; the sample types above
    // are declared the other way round, so the pairs swap here.
    recs.push_back(Rec{std::move(stack), {al.first, al.second, in.first, in.second}});
  }
  if (!header) return base::Status("not a heap profile");
  b.AddMappings(maps);  // before the samples, so that their locations find their mappings
  for (const Rec& r : recs) b.AddSample(r.stack, r.values);
  return b.Encode();
}

base::Result<std::string> CpuDataToProfile(std::string_view cpu_data, int64_t time_nanos,
                                           int64_t duration_nanos) {
  const std::size_t nwords = cpu_data.size() / 8;
  auto word = [&](std::size_t i) {
    uint64_t w;
    std::memcpy(&w, cpu_data.data() + i * 8, 8);
    return w;
  };
  // Word 1 counts the header words after it, at least 3: a zero, the period in microseconds and
  // one more. With 3, the records start at word 5.
  if (nwords < 5 || word(0) != 0 || word(1) < 3 || word(2) != 0)
    return base::Status("not a CPU profile");
  const std::size_t hdr = 2 + word(1);
  if (hdr > nwords) return base::Status("not a CPU profile");
  const int64_t period_us = static_cast<int64_t>(word(3));
  const int64_t period_ns = period_us * 1000;
  pprof::ProfileBuilder b;
  b.AddSampleType("samples", "count");
  b.AddSampleType("cpu", "nanoseconds");
  b.SetPeriod("cpu", "nanoseconds", period_ns);
  b.SetTime(time_nanos, duration_nanos);
  struct Rec {
    uint64_t count;
    std::vector<uint64_t> stack;
  };
  std::vector<Rec> recs;
  std::size_t i = hdr;
  bool trailer = false;
  while (i + 2 <= nwords) {
    const uint64_t count = word(i), depth = word(i + 1);
    // The trailer is 0, 1, 0. Its depth of 1 would also fit a record, so this test comes before
    // the words are read as one.
    if (count == 0 && depth == 1 && i + 2 < nwords && word(i + 2) == 0) {
      i += 3;
      trailer = true;
      break;
    }
    // The loop condition keeps i + 2 within nwords, so the subtraction cannot wrap, while adding a
    // huge depth to i could.
    if (depth > nwords - i - 2) return base::Status("truncated CPU profile");
    Rec r{count, {}};
    for (uint64_t d = 0; d < depth; ++d) {
      uint64_t pc = word(i + 2 + d);
      if (d > 0 && pc > 0) --pc;  // callers: step back into the call instruction
      r.stack.push_back(pc);
    }
    recs.push_back(std::move(r));
    i += 2 + depth;
  }
  if (!trailer) return base::Status("truncated CPU profile");
  b.AddMappings(cpu_data.substr(i * 8));
  for (const Rec& r : recs) {
    const int64_t n = static_cast<int64_t>(r.count);
    b.AddSample(r.stack, {n, n * period_ns});
  }
  return b.Encode();
}

base::Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // 15 is the largest window; adding 16 asks zlib for a gzip wrapper instead of a zlib one.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return base::Status("gzip: cannot start");
  std::string out;
  // Room for the worst case, since deflate is called once and cannot come back for more output
  // space.
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t used = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Status("gzip: cannot compress");
  out.resize(used);
  return out;
}

// Also true while a finished recording is converted and compressed, as the flag falls only when
// RawCpu returns.
bool CpuProfileRunning() { return g_cpu_busy.load(); }

std::string RawCpu(std::chrono::nanoseconds duration) {
  // exchange tests and takes the mark in one step. The refused caller leaves before Release
  // exists, so it cannot clear the mark of the one recording.
  if (g_cpu_busy.exchange(true)) return "";
  struct Release {
    ~Release() { g_cpu_busy.store(false); }
  } release;
  const int fd = memfd_create("brask-cpu-profile", MFD_CLOEXEC);
  if (fd < 0) return "";
  FdCloser closer(fd);
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // Wall time dates the profile; the steady clock measures its length, unaffected by clock
  // changes.
  const int64_t t0 = WallNanos();
  const auto s0 = std::chrono::steady_clock::now();
  if (!ProfilerStart(path.c_str())) return "";  // another profile runs, or it cannot start
  std::this_thread::sleep_for(duration);
  // Must come before ReadAll: stopping writes out the buffered records and the trailer.
  ProfilerStop();
  const int64_t dur =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - s0)
          .count();
  auto prof = CpuDataToProfile(ReadAll(fd), t0, dur);
  if (!prof.ok()) return "";
  auto gz = Gzip(*prof);
  return gz.ok() ? *gz : "";
}

std::string HeapProfileText() {
#if BRASK_HEAP_PROFILE
  std::string text;
  MallocExtension::instance()->GetHeapSample(&text);
  if (text.rfind("heap profile:", 0) != 0) return "";  // sampling off, or no sampler
  return text;
#else
  return "";
#endif
}

std::string RawHeap() {
  const std::string text = HeapProfileText();
  if (text.empty()) return "";
  auto prof = HeapTextToProfile(text, WallNanos());
  if (!prof.ok()) return "";
  auto gz = Gzip(*prof);
  return gz.ok() ? *gz : "";
}

std::string RawTrace() { return ""; }

}  // namespace brask::server
