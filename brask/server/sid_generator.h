#pragma once
// brask/server/sid_generator.h: session handles of the server.
//
// A handle is "%1d%08.8s%04x%06x%07x": version digit, the server's IPv4 address as 8 hex
// digits, its port, a per-generator counter (1 for the first handle) and the whole seconds
// since the generator was made; 26 characters while every part fits its width, e.g.
// "00a01020300500000010000000" for version 0, 10.1.2.3, port 80, first handle.
//
// Thread-safety: GenerateSid may be called from any number of tasks (one atomic add);
// the free functions are pure. Nothing blocks. The clock is injected for tests.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/status.h"

namespace brask::server {

class VopraSidGenerator {
 public:
  explicit VopraSidGenerator(base::Clock& clock = base::Clock::Real()) : clock_(clock) {}
  VopraSidGenerator(const VopraSidGenerator&) = delete;
  VopraSidGenerator& operator=(const VopraSidGenerator&) = delete;

  // Fills the fields; the address must be four dot-separated decimal parts.
  void Init(int64_t version, const std::string& ip, int64_t port);
  std::string GenerateSid();

 private:
  base::Clock& clock_;  // not owned; outlives the generator
  int64_t ver_ = 0;
  std::string ip_hex_;
  int64_t port_ = 0;
  std::atomic<int64_t> count_{0};
  int64_t start_time_ = 0;  // wall seconds since 1970 at Init
};

// Fails with "ip:<ip> is not a legal ipv4 addr" when ip is not a dotted IPv4 address.
base::Result<std::unique_ptr<VopraSidGenerator>> NewSidGenerator(
    int64_t version, const std::string& ip, int64_t port, base::Clock& clock = base::Clock::Real());

// "a.b.c.d:port" of the server that made the handle; the empty text for a handle shorter
// than 13 characters.
std::string Sid2Ip(std::string_view sid);
// The three lines that ParseSid writes (handle twice; raw parts; decoded parts); a handle
// shorter than 26 characters gives the first line and "sid too short".
std::string ParseSidText(std::string_view sid);
// Writes ParseSidText to the standard-error logger.
void ParseSid(std::string_view sid);
// 8 hex characters -> dotted decimal address; "" when fewer than 8 are given.
std::string IpHex2Dec(std::string_view hex);
// Hex characters -> decimal text; characters that are not hex count as 0.
std::string Hex2Dec(std::string_view hex);

}  // namespace brask::server
