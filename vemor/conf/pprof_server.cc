/*
 * Serves profiling data over HTTP on a thread of its own. Start registers the routes and binds, so
 * a bad address is reported to the caller, and then launches Serve, which blocks in listening
 * until the server ends. Stop wakes a sleeping CPU profile through the stop token, keeps asking
 * the server to end until Serve sets done_, and joins. It keeps srv_, so an object that has been
 * started once refuses another Start.
 */
#include "vemor/conf/pprof_server.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <httplib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gperftools/profiler.h>
#if VEMOR_CONF_HEAP_PROFILE
#include <gperftools/malloc_extension.h>
#endif

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/format.h"

namespace vemor::conf {
namespace {

constexpr int64_t kDefaultCpuSeconds = 30;
constexpr int64_t kMaxCpuSeconds = 10LL * 365 * 86400;  // keeps deadline arithmetic in range
constexpr size_t kMaxSymbolBody = 1 << 20;

// gperftools has one CPU profiler per process: one profile at a time.
std::mutex& CpuProfileMutex() {
  // Shared by all PprofServer objects of the process, not one per server.
  static std::mutex mu;
  return mu;
}

// Reads from the start whatever the current offset is. An error gives what was read so far, or an
// empty text if the seek fails.
std::string ReadAllFd(int fd) {
  std::string out;
  if (lseek(fd, 0, SEEK_SET) < 0) return out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Text(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(body, "text/plain; charset=utf-8");
}

void Index(httplib::Response& res) {
  static const char* const kEntries[][2] = {
      {"allocs", "A sampling of memory allocations (same as heap)"},
      {"cmdline", "The command line invocation of the current program"},
      {"heap", "A sampling of memory allocations of live objects"},
      {"profile", "CPU profile; the duration is given by the seconds parameter (default 30)"},
      {"symbol", "Looks up the program counters listed in the request"},
  };
  std::string body = "<html><head><title>/debug/pprof/</title></head><body>\n/debug/pprof/<br>\n";
  for (const auto& e : kEntries) {
    body += "<a href=\"";
    body += e[0];
    body += "\">";
    body += e[0];
    body += "</a>: ";
    body += e[1];
    body += "<br>\n";
  }
  body += "</body></html>\n";
  res.set_content(body, "text/html; charset=utf-8");
}

void Cmdline(httplib::Response& res) {
  std::string s = ReadFile("/proc/self/cmdline");
  if (!s.empty() && s.back() == '\0') s.pop_back();  // arguments are separated, not ended
  Text(res, 200, s);
}

void Heap(httplib::Response& res) {
#if VEMOR_CONF_HEAP_PROFILE
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  res.set_header("Content-Disposition", "attachment; filename=\"heap\"");
  res.set_content(sample, "application/octet-stream");
#else
  Text(res, 501, "heap profile not available in this build\n");
#endif
}

void SymbolGet(httplib::Response& res) { Text(res, 200, "num_symbols: 1\n"); }

// Body: program counters in hex joined by '+'; answer one "0xADDR name" line for each found.
void SymbolPost(const httplib::Request& req, httplib::Response& res) {
  if (req.body.size() > kMaxSymbolBody) return Text(res, 413, "request too large\n");
  std::string out = "num_symbols: 1\n";
  std::string_view body = req.body;
  size_t pos = 0;
  // The <= lets an empty body make one empty word, which is skipped. For "0x10+0x20", 9 characters
  // long, pos goes 0, 5, 10 and the loop ends.
  while (pos <= body.size()) {
    size_t end = body.find('+', pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view word = body.substr(pos, end - pos);
    while (!word.empty() && (word.back() == '\n' || word.back() == '\r' || word.back() == ' '))
      word.remove_suffix(1);
    // Needs a digit after the prefix: a bare "0x" stays as it is and then fails the full-length
    // check, as from_chars stops at the x.
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X'))
      word.remove_prefix(2);
    uintptr_t addr = 0;
    auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), addr, 16);
    if (ec == std::errc() && p == word.data() + word.size() && !word.empty()) {
      Dl_info info{};
      if (dladdr(reinterpret_cast<void*>(addr), &info) != 0 && info.dli_sname != nullptr) {
        // Enough for "0x", 16 digits, the blank and the final NUL: 20 bytes.
        char line[32];
        std::snprintf(line, sizeof line, "%#llx ", static_cast<unsigned long long>(addr));
        out += line;
        out += info.dli_sname;
        out += '\n';
      }
    }
    pos = end + 1;
  }
  Text(res, 200, out);
}

}  // namespace

void LogStderr(const std::string& text) {
  std::cerr << base::FormatTime(std::chrono::system_clock::now(), "2006/01/02 15:04:05") << ' '
            << text << std::endl;
}

PprofServer::PprofServer(base::Clock& clock) : clock_(clock) {}

PprofServer::~PprofServer() { Stop(); }

base::Status PprofServer::Start(const std::string& host, int port) {
  if (srv_) return base::Status("pprof server already started");
  srv_ = std::make_unique<httplib::Server>();
  // One byte above the limit in SymbolPost, so a body of 1048577 bytes still gets its answer from
  // there; httplib turns away larger ones itself.
  srv_->set_payload_max_length(kMaxSymbolBody + 1);

  srv_->Get(R"(/debug/pprof(?:/(.*))?)", [this](const httplib::Request& req,
                                                httplib::Response& res) {
    const std::string name = req.matches.size() > 1 ? std::string(req.matches[1]) : "";
    if (name.empty()) return Index(res);
    if (name == "cmdline") return Cmdline(res);
    if (name == "heap" || name == "allocs") return Heap(res);
    if (name == "symbol") return SymbolGet(res);
    if (name != "profile") return Text(res, 404, "Unknown profile\n");

    int64_t secs = 0;
    const std::string arg = req.get_param_value("seconds");
    auto [p, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), secs);
    // A missing, partly numeric or non-positive value falls back to 30: "5s" and "-1" both do. So
    // does a number too big for 64 bits, while a large one that fits is cut to the maximum below.
    if (ec != std::errc() || p != arg.data() + arg.size() || secs <= 0) secs = kDefaultCpuSeconds;
    if (secs > kMaxCpuSeconds) secs = kMaxCpuSeconds;

    // Held until the answer is filled in; a second request is turned away at once instead of
    // queueing behind a long profile.
    std::unique_lock lk(CpuProfileMutex(), std::try_to_lock);
    if (!lk.owns_lock())
      return Text(res, 500, "Could not enable CPU profiling: cpu profiling already in use\n");
    // The profile goes to an anonymous memory file, never to disk.
    int fd = memfd_create("vemor-cpu-profile", MFD_CLOEXEC);
    if (fd < 0)
      return Text(res, 500,
                  std::string("Could not enable CPU profiling: ") + std::strerror(errno) + "\n");
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // Opens the file by its path, with an offset separate from that of fd. It also fails when
    // other code in the process has the profiler running, which the mutex cannot see.
    if (ProfilerStart(path.c_str()) == 0) {
      close(fd);
      return Text(res, 500, "Could not enable CPU profiling: cpu profiling already in use\n");
    }
    clock_.SleepFor(std::chrono::seconds(secs), stop_.get_token());
    // Has to come before the read, as it flushes the samples still buffered.
    ProfilerStop();
    std::string data = ReadAllFd(fd);
    close(fd);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
    res.set_content(data, "application/octet-stream");
  });
  srv_->Post("/debug/pprof/symbol",
             [](const httplib::Request& req, httplib::Response& res) { SymbolPost(req, res); });

  // A bind can fail without setting errno; an old value would then be reported as the reason.
  errno = 0;
  int bound =
      port == 0 ? srv_->bind_to_any_port(host) : (srv_->bind_to_port(host, port) ? port : -1);
  where_ = host + ":" + std::to_string(port);
  if (bound < 0) {
    // Saved first, as destroying the server may change errno.
    const int err = errno;
    srv_.reset();
    return base::Status("listen tcp " + where_ +
                        ": bind: " + (err != 0 ? std::strerror(err) : "cannot bind"));
  }
  port_ = bound;
  // Now with the real port: for port 0 the text above ended in ":0". Set before the thread starts,
  // since Serve reads it without a lock.
  where_ = host + ":" + std::to_string(port_);
  task_ = std::thread([this] { Serve(); });
  return base::Status();
}

void PprofServer::Serve() {
  srv_->listen_after_bind();
  {
    // Under the lock, so that the change cannot slip in between Stop's test of done_ and its wait.
    std::lock_guard lk(done_mu_);
    done_ = true;
  }
  done_cv_.notify_all();
  if (!stopping_) LogStderr("accept tcp " + where_ + ": serving ended");
}

void PprofServer::Stop() {
  if (!task_.joinable()) return;
  // Set before the server is stopped, so that Serve does not log this end as a failure.
  stopping_ = true;
  // Listening does not return until running handlers are done, so a sleeping profile would hold up
  // the join for its full duration.
  stop_.request_stop();
  {
    // stop() is a no-op until the serving task has begun to listen: repeat until it has ended.
    std::unique_lock lk(done_mu_);
    while (!done_) {
      srv_->stop();
      // Gives up the lock while waiting, so Serve can take it to set done_.
      done_cv_.wait_for(lk, std::chrono::milliseconds(10));
    }
  }
  task_.join();
}

}  // namespace vemor::conf
