#pragma once
// A stand-in for the deployment platform's two HTTP services on one loopback port: the
// deployment status service (GET kStatusPath) and the verification platform (POST
// kPlatformPath). Each answers what the test set (status, body, delay) and records what it got.
// Thread-safe, as the server it wraps.
#include <chrono>
#include <string>
#include <vector>

#include "tests/peers/companion/companion_server.h"

namespace peers::deploy {

inline constexpr char kStatusPath[] = "/dcos/quendar/app/status";
inline constexpr char kPlatformPath[] = "/bvt/verify";

class DeployPlatform {
 public:
  DeployPlatform() {
    server_.AddPath(kStatusPath);
    server_.AddPath(kPlatformPath);
  }
  bool Start() { return server_.Start(); }
  void Stop() { server_.Stop(); }

  // The status service's answer, e.g. R"({"status":0})".
  void SetStatus(std::string body, std::chrono::milliseconds delay = {}) {
    server_.SetAnswer(kStatusPath, {200, std::move(body), delay});
  }
  // The verification platform's answer, e.g. R"({"code":3,"message":"m"})".
  void SetVerdict(std::string body, std::chrono::milliseconds delay = {}) {
    server_.SetAnswer(kPlatformPath, {200, std::move(body), delay});
  }

  // "127.0.0.1:<port>", the form DEPLOY_STATUS_API usually holds (no scheme).
  std::string status_api() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::string platform_url() const { return server_.url() + kPlatformPath; }

  std::vector<companion::Record> StatusRequests() const { return server_.RecordsOf(kStatusPath); }
  std::vector<companion::Record> Verifications() const { return server_.RecordsOf(kPlatformPath); }

 private:
  companion::CompanionServer server_;
};

}  // namespace peers::deploy
