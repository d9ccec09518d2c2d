/*
 * Creates session ids as fixed-position text and takes them apart again. NewSidGenerator checks
 * the address and runs Init, which must come before GenerateSid because it sets the start time and
 * the hex address. The parsing functions need no generator: they cut an id at fixed offsets and
 * convert the hex pieces, so they must change together with the format string in GenerateSid.
 */
#include "brask/server/sid_generator.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "brask/utils/std_logger.h"

namespace brask::server {
namespace {

int64_t WallSeconds(base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch())
      .count();
}

// Reads hex text as a number; an invalid character reads as the whole number 0 (as a
// failed conversion does).
uint64_t HexValue(std::string_view hex) {
  if (hex.empty()) return 0;
  uint64_t v = 0;
  for (char c : hex) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return 0;
    // With any of the top four bits set, the next shift would lose them. Below that limit each
    // digit multiplies by 16: "1f90" runs 1, 31, 505, 8080.
    if (v > (UINT64_MAX >> 4)) return 0;  // out of range
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

bool IsDottedIpv4(const std::string& ip) {
  in_addr a{};
  return inet_pton(AF_INET, ip.c_str(), &a) == 1;
}

}  // namespace

void VopraSidGenerator::Init(int64_t version, const std::string& ip, int64_t port) {
  start_time_ = WallSeconds(clock_);
  ver_ = version;
  port_ = port;
  ip_hex_.clear();
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    std::size_t dot = ip.find('.', pos);
    std::string field = ip.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    long n = std::strtol(field.c_str(), nullptr, 10);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%.2lx", static_cast<unsigned long>(n) & 0xffUL);
    ip_hex_ += buf;
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
}

std::string VopraSidGenerator::GenerateSid() {
  // The atomic add alone gives concurrent callers distinct numbers; no other data depends on its
  // order, so relaxed is enough.
  int64_t n = count_.fetch_add(1, std::memory_order_relaxed) + 1;
  int64_t age = WallSeconds(clock_) - start_time_;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%1lld%8.8s%04llx%06llx%07llx", static_cast<long long>(ver_),
                ip_hex_.c_str(), static_cast<unsigned long long>(port_),
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(age));
  return buf;
}

base::Result<std::unique_ptr<VopraSidGenerator>> NewSidGenerator(int64_t version,
                                                                 const std::string& ip,
                                                                 int64_t port, base::Clock& clock) {
  // Only the dotted form: the handle layout has room for exactly four address bytes.
  if (!IsDottedIpv4(ip)) return base::Status("ip:" + ip + " is not a legal ipv4 addr");
  auto g = std::make_unique<VopraSidGenerator>(clock);
  g->Init(version, ip, port);
  return g;
}

std::string IpHex2Dec(std::string_view hex) {
  // Needs four pairs of digits; anything after the eighth character is ignored.
  if (hex.size() < 8) return "";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i) out += '.';
    out += std::to_string(HexValue(hex.substr(static_cast<std::size_t>(i) * 2, 2)));
  }
  return out;
}

std::string Hex2Dec(std::string_view hex) { return std::to_string(HexValue(hex)); }

std::string Sid2Ip(std::string_view sid) {
  // 13 covers version, address and port (1 + 8 + 4), so an id cut off after the port still
  // resolves.
  if (sid.size() < 13) return "";
  return IpHex2Dec(sid.substr(1, 8)) + ":" + Hex2Dec(sid.substr(9, 4));
}

std::string ParseSidText(std::string_view sid) {
  std::string s(sid);
  std::string out = s + " " + s + "\n";
  // 26 is the sum of the field widths 1, 8, 4, 6 and 7. The ts field is seconds since the
  // generator's Init, not a calendar time.
  if (sid.size() < 26) return out + "sid too short\n";
  std::string ver(sid.substr(0, 1)), ip(sid.substr(1, 8)), port(sid.substr(9, 4)),
      count(sid.substr(13, 6)), ts(sid.substr(19, 7));
  out +=
      "ver:" + ver + ", ipHex:" + ip + ", port:" + port + ", count:" + count + ", ts:" + ts + "\n";
  out += "ver:" + ver + ", ipDec:" + IpHex2Dec(ip) + ", port:" + Hex2Dec(port) +
         ", count:" + Hex2Dec(count) + ", ts:" + Hex2Dec(ts) + "\n";
  return out;
}

void ParseSid(std::string_view sid) {
  std::string text = ParseSidText(sid);
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ParseSidText ends every line with a newline, so find succeeds on each pass and the loop
    // stops exactly at the end of the text.
    std::size_t nl = text.find('\n', pos);
    utils::loggerStd().Println(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

}  // namespace brask::server
