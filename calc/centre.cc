// The configuration centre through a discovery manager that belongs to the metering client.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/format.h"
#include "calc/calc.h"
#include "pelkin/pelkin.h"

namespace calc {
namespace {

// The discovery manager's lines go to the metering client's logger (skipped while it has none).
class ManagerLog final : public pelkin::log::Logger {
 public:
  void Write(pelkin::log::Level level, const base::SourceLocation& at, std::string_view format,
             const base::FmtArg* args, std::size_t n) override {
    // Looked up for each line, so a logger set after the manager was made is used from then on.
    logger::Logger* l = logger::Current();
    if (!l) return;
    const logger::Level lv = level == pelkin::log::Level::kDebug   ? logger::Level::kDebug
                             : level == pelkin::log::Level::kError ? logger::Level::kError
                             : level == pelkin::log::Level::kWarn  ? logger::Level::kWarn
                                                                   : logger::Level::kInfo;
    // Tested before SprintfArgs so that a dropped line costs no formatting.
    if (!l->Enabled(lv)) return;
    l->Log(lv, base::SprintfArgs(format, args, n), {}, at);
  }
};

class PelkinCentre final : public CentreSource {
 public:
  base::Result<std::optional<std::string>> Subscribe(
      const CentreIdentity& id,
      std::shared_ptr<pelkin::common::ConfigChangedHandler> handler) override {
    // The zeroed buffer and the size less one keep the name terminated even if gethostname
    // truncates it. A failed call gives an empty name, which ResolveOwnAddress turns into an
    // error, so no manager is built without an address.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    auto own = ResolveOwnAddress(name);
    if (!own.ok()) return own.status();

    pelkin::common::BootConfig bc;
    bc.CompanionUrl = id.url;
    bc.CachePath = "./calc-cache";
    bc.CacheConfig = false;
    bc.CacheService = false;
    bc.ExpireTimeout = std::chrono::seconds(5);
    bc.MeteData = std::make_shared<pelkin::common::ServiceMeteData>();
    bc.MeteData->Project = id.project;
    bc.MeteData->Group = id.group;
    bc.MeteData->Service = id.service;
    bc.MeteData->Version = id.version;
    bc.MeteData->Address = *own;
    auto m = pelkin::NewPelkinWithLogger(std::move(bc), std::make_shared<ManagerLog>());
    if (!m.ok()) return m.status();
    manager_ = *m;
    auto files = manager_->configPelkin().UseAndSubscribeConfig({kConfigName}, handler);
    if (!files.ok()) return files.status();
    auto it = files->find(kConfigName);
    // A missing file, or a null entry for it, is not an error here: the result is ok and holds no
    // text, which lets the caller tell it from a failed subscription.
    if (it == files->end() || !it->second) return std::optional<std::string>();
    return std::optional<std::string>(it->second->File);
  }

 private:
  std::shared_ptr<pelkin::PelkinManager> manager_;  // kept for the subscription's life
};

}  // namespace

std::shared_ptr<CentreSource> NewPelkinCentre() { return std::make_shared<PelkinCentre>(); }

base::Result<std::string> ResolveOwnAddress(const std::string& hostname) {
  addrinfo hints{};
  // Either address family will do. Naming one socket type keeps getaddrinfo from listing the same
  // address again for other types.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc =
      hostname.empty() ? EAI_NONAME : ::getaddrinfo(hostname.c_str(), nullptr, &hints, &res);
  std::string out;
  if (rc == 0 && res) {
    char buf[INET6_ADDRSTRLEN] = {};
    // The first result is the one used. The address bytes lie at different offsets in the two
    // structures, so the family picks the cast; a family other than AF_INET is read as IPv6.
    const void* src =
        res->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr);
    if (::inet_ntop(res->ai_family, src, buf, sizeof buf)) out = buf;
  }
  // src points into this list, so it is freed after the text has been copied to out.
  if (res) ::freeaddrinfo(res);
  // One test covers an empty host name, a failed lookup and a failed inet_ntop.
  if (out.empty()) {
    return MakeError(CalcPelkinInitFailed,
                     "own host name \"" + hostname + "\" does not resolve to an address")
        .ToStatus();
  }
  return out;
}

}  // namespace calc
