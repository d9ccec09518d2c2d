#pragma once
// Small services of the framework utilities: the host's own addresses, host-name resolution
// through a chosen DNS server, the JSON "extra" tag of load reports, log ids, the start-up status
// file and the lookup of a local configuration file.
//
// Thread-safety: all functions may run on any thread. LookupHost changes a process-wide resolver
// setting (later resolutions, Host2Ip's included, go to that server). Blocking: the resolving
// functions wait for the resolver (a DNS query waits at most about 5 s).
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/status.h"

namespace brask::utils {

// The service's own address: the first address of `host` when given; else the IPv4 address of
// the network card `card` (empty text when there is none); else the machine's host name resolved.
base::Result<std::string> Host2Ip(const std::string& host, const std::string& card);
// True for a dotted IPv4 address or an IPv4-mapped IPv6 address.
bool IsIpv4(std::string_view text);
// The last non-loopback IPv4 address of the host ("" when none); "get ip err" when the system
// refuses the interface list.
base::Result<std::string> GetAddr();
// The IPv4 address of each network card (loopback included), a later one replacing an earlier.
base::Result<std::map<std::string, std::string>> GetAddrs();
// Resolves `host`, sending DNS queries to `dns_server` ("ip:port"; empty: the system's servers).
// The server choice stays in force for every later resolution of the process.
base::Result<std::vector<std::string>> LookupHost(const std::string& host,
                                                  const std::string& dns_server);
// Resolves through the process-wide resolver (the LookupHost override when one is set).
base::Result<std::vector<std::string>> ResolveHost(const std::string& host);

// Merges the pairs into the JSON object `base` (values must be texts); compact, keys sorted.
base::Result<std::string> addExtraTag(std::string_view base,
                                      const std::map<std::string, std::string>& pairs);

// Log ids "log@" + tag + counter + Unix seconds. Thread-safe.
class LogSidGenerator {
 public:
  explicit LogSidGenerator(base::Clock& clock = base::Clock::Real()) : clock_(clock) {}
  std::string GenerateSid(std::string_view tag);

 private:
  base::Clock& clock_;  // not owned
  std::atomic<uint64_t> count_{0};
};

inline constexpr char kStatusDir[] = "/brask_status";
inline constexpr char kStatusFile[] = "recording";
// Writes the start-up phase into "/brask_status/recording" (the directory is created when
// missing). A file that cannot be written stops the process with the error's text.
void flushStatus(std::string_view phase);
// The same into `dir`/recording, returning the error instead.
base::Status WriteStatusFile(const std::string& dir, std::string_view phase);

// `name` when it opens for reading, else <parent of the program's directory>/conf/<name>; when
// neither opens, writes "can't open <name>" on standard error and ends the process (status 1).
std::string fileNamePreProcessing(const std::string& name);
// The same lookup for a given program path, returning "can't open %v\n" instead of exiting.
base::Result<std::string> FindCfgFile(const std::string& name, const std::string& program_path);

const base::Status& InterErr();  // "inter error"

// DNS message helpers, exposed for tests and fuzzing. Builds a recursive query; parses a reply
// into address texts (A and AAAA answers). Malformed replies give an error, never a crash.
std::string BuildDnsQuery(uint16_t id, std::string_view name, uint16_t qtype);
struct DnsReply {
  uint16_t id = 0;
  int rcode = 0;
  std::vector<std::string> addrs;
};
base::Result<DnsReply> ParseDnsReply(std::string_view msg);

}  // namespace brask::utils
