#include "vemor/catch/event.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "base/chan.h"
#include "base/format.h"
#include "base/json.h"

namespace vemor::catching {
namespace {

const auto g_start = std::chrono::steady_clock::now();

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Event Read() {
  Event e;
  e.cloudId = Env("EVENT_CLOUD_ID");
  e.serviceId = Env("EVENT_SERVICE_ID");
  e.podName = Env("EVENT_POD_NAME");
  e.eventAPI = Env("EVENT_PUSH_API");
  e.podZone = Env("EVENT_ZONE");
  e.eventContext = Env("EVENT_CONTEXT");
  e.pid = std::to_string(::getpid());
  return e;
}

Event& Ident() {
  // Process-wide: the identity comes from the process's environment.
  static Event e = Read();
  return e;
}
const bool g_loaded = (Ident(), true);  // read at load, before any task exists

std::mutex g_host_mu;
std::function<std::string()> g_host;  // guarded by g_host_mu

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// One POST; true on status 200. Reports failures as the kind asks.
bool Post(const std::string& kind, const std::string& api, const std::string& body,
          const Log& log) {
  const bool start = kind == "start";
  auto fail = [&](const std::string& what, const std::string& err) {
    if (start)
      Say("loader event notify, " + what + " with err " + err);
    else
      log.Error("loader event notify, " +
                    (what == "http post" ? std::string("http post fail") : what) + " with",
                {{"err", err}});
    return false;
  };
  const auto scheme = api.find("://");
  if (api.empty() || scheme == std::string::npos)
    return fail("http post", "Post \"" + api + "\": unsupported protocol scheme \"\"");
  const auto slash = api.find('/', scheme + 3);
  const std::string base = slash == std::string::npos ? api : api.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/" : api.substr(slash);
  httplib::Client cli(base);
  if (!cli.is_valid()) return fail("http post", "Post \"" + api + "\": invalid address");
  // Generous limits of our own so that an abandoned post ends at some point.
  cli.set_connection_timeout(60);
  cli.set_read_timeout(60);
  cli.set_write_timeout(60);
  auto res = cli.Post(path, body, "application/json");
  if (!res) return fail("http post", "Post \"" + api + "\": " + httplib::to_string(res.error()));
  if (res->status == 200) return true;
  return fail("http response fail", std::to_string(res->status) + " " + res->reason);
}

}  // namespace

const Event& Identity() { return Ident(); }
void ReloadIdentity() { Ident() = Read(); }

void SetHostSource(std::function<std::string()> host) {
  std::lock_guard lk(g_host_mu);
  g_host = std::move(host);
}
std::string Host() {
  std::function<std::string()> h;
  {
    std::lock_guard lk(g_host_mu);
    h = g_host;
  }
  return h ? h() : "";
}

Tuning& Tune() {
  // Process-wide, as the catcher it tunes is (one per process).
  static Tuning t;
  return t;
}

std::string TimeText(std::chrono::system_clock::time_point t, std::chrono::nanoseconds mono) {
  return base::WallMonoText(t, mono);
}

std::string TimeTextNow() {
  return TimeText(std::chrono::system_clock::now(), std::chrono::steady_clock::now() - g_start);
}

std::string NotificationJson(const std::string& kind, const std::string& path,
                             const std::string& time_text) {
  const Event& e = Identity();
  std::string j = "{";
  auto kv = [&j](const char* k, const std::string& v, bool last = false) {
    j += '"';
    j += k;
    j += "\":";
    base::AppendJsonString(j, v, true);
    if (!last) j += ',';
  };
  kv("type", kind);
  kv("cloud_id", e.cloudId);
  kv("area", e.podZone);
  kv("service_id", e.serviceId);
  kv("pod", e.podName);
  kv("context", e.eventContext);
  j += "\"metadata\":{";
  kv("file", path);
  kv("pid", e.pid);
  kv("host", Host());
  kv("time", time_text, true);
  j += "}}";
  return j;
}

void Notify(const std::string& kind, const std::string& path, const Log& log) {
  const std::string body = NotificationJson(kind, path, TimeTextNow());
  const std::string api = Identity().eventAPI;
  const auto wait = Tune().attempt_wait;
  constexpr int kRetryLimit = 3;
  // One slot per attempt: a late post never blocks on a completion nobody takes.
  auto done = std::make_shared<base::Chan<bool>>(kRetryLimit);
  for (int i = 0; i < kRetryLimit; ++i) {
    // Detached: an abandoned post must not hold up its caller (the crash path ends the process
    // right after); it ends when its request does and shares only `done`.
    std::thread([done, kind, api, body, log] {
      done->TryPush(Post(kind, api, body, log));
    }).detach();
    bool ok = false;
    const auto st = done->Pop(ok, wait);
    if (st == base::PopStatus::kOk) {
      if (ok) return;
      continue;
    }
    Say("http post event fail time out > " + std::to_string(wait.count()) + " ms");
  }
  if (kind == "start")
    Say("loader post event end");
  else
    log.Debug("loader post event end");
}

}  // namespace vemor::catching
