/*
 * Finds the addresses of this machine and of named hosts, and does start-up chores around files,
 * log ids and JSON tags. A lookup goes through ResolveHost: an address literal comes straight
 * back, otherwise the process-wide override decides between getaddrinfo and the UDP client here.
 * That client reads /etc/hosts first, then sends an A and an AAAA query, built by BuildDnsQuery
 * and read back by ParseDnsReply. LookupHost sets the override and leaves it set, so one call
 * affects later lookups everywhere. Errors travel as base::Status, except that flushStatus and
 * fileNamePreProcessing end the process.
 */
#include "brask/utils/host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "brask/utils/std_logger.h"

namespace brask::utils {
namespace {

std::mutex& ResolverMu() {
  // Process-wide: the resolver override it guards is one per process.
  static std::mutex mu;
  return mu;
}
// Hands out a reference, so the caller must hold ResolverMu() for as long as it reads or writes
// the text, not just for the call.
std::string& DnsOverride() {
  static std::string addr;  // guarded by ResolverMu(); empty: no override
  return addr;
}

// Lower-cases the first letter so that the system's text reads well after a prefix: "Permission
// denied" becomes "permission denied".
std::string ErrText(int err) {
  std::string why = std::strerror(err);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return why;
}

std::string AddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      // The IPv4 address is the last 4 of the 16 bytes, after the 12-byte mapping prefix.
      inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
    }
  }
  return buf;
}

// IPv4 text of an interface address, or "" when it has no IPv4 form.
std::string Ipv4Of(const sockaddr* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) return AddrText(sa);
  if (sa->sa_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) return AddrText(sa);
  }
  return {};
}

base::Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME ? "no such host" : gai_strerror(rc);
    return base::Status("lookup " + host + ": " + why);
  }
  std::vector<std::string> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    std::string a = AddrText(p->ai_addr);
    // Duplicates are dropped by a linear search, which keeps the resolver's order; Host2Ip relies
    // on that order when it takes the first address.
    if (!a.empty() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

// Addresses of `host` in /etc/hosts.
std::vector<std::string> HostsFile(const std::string& host) {
  std::vector<std::string> out;
  std::ifstream in("/etc/hosts");
  std::string line;
  while (std::getline(in, line)) {
    auto hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream ss(line);
    std::string addr, name;
    if (!(ss >> addr)) continue;
    while (ss >> name) {
      if (strcasecmp(name.c_str(), host.c_str()) == 0) {
        out.push_back(addr);
        // One match is enough for a line, so a name repeated on it does not add the address twice.
        break;
      }
    }
  }
  return out;
}

// "ip:port" or "[ip6]:port" (port 53 when absent) into a socket address.
bool ParseServer(const std::string& server, sockaddr_storage* ss, socklen_t* len) {
  std::string host = server, port = "53";
  if (!server.empty() && server[0] == '[') {
    auto close = server.find(']');
    if (close == std::string::npos) return false;
    host = server.substr(1, close - 1);
    if (close + 1 < server.size()) {
      if (server[close + 1] != ':') return false;
      port = server.substr(close + 2);
    }
  } else {
    auto colon = server.rfind(':');
    if (colon != std::string::npos && server.find(':') == colon) {
      host = server.substr(0, colon);
      port = server.substr(colon + 1);
    }
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  // The port must be a number; service names are not looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) return false;
  std::memcpy(ss, res->ai_addr, res->ai_addrlen);
  *len = res->ai_addrlen;
  freeaddrinfo(res);
  return true;
}

// One query over UDP to `server`; the reply or an error text.
base::Result<DnsReply> Exchange(const std::string& server, const std::string& host,
                                uint16_t qtype) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!ParseServer(server, &ss, &len))
    return base::Status("lookup " + host + " on " + server + ": bad DNS server address");
  // Process-wide: guards the one random source of the query ids below.
  static std::mutex rng_mu;
  static std::mt19937 rng{std::random_device{}()};
  uint16_t id;
  {
    // The generator is not safe for concurrent use, so the lock covers the draw and nothing
    // slower.
    std::lock_guard lk(rng_mu);
    id = static_cast<uint16_t>(rng());
  }
  std::string query = BuildDnsQuery(id, host, qtype);
  // Two attempts of 2500 ms each give the limit of about 5 s. Both send the same query and id, but
  // each has a fresh socket, so a late reply to the first attempt is not seen by the second.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Status("lookup " + host + ": " + ErrText(errno));
    // Connecting a UDP socket sends nothing; it limits what is received to this server and lets a
    // refused port show up as an error from recv instead of a silent wait.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::send(fd, query.data(), query.size(), 0) < 0) {
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return base::Status("lookup " + host + " on " + server + ": " + ErrText(err));
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    for (;;) {
      // Recomputed on each round, so that interrupted polls and stray datagrams use up the
      // attempt's time instead of extending it.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      // A timeout or a poll failure ends this attempt only; the outer loop may still send again.
      if (rc <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) {
        int err = errno;
        if (err == EINTR) continue;
        ::close(fd);
        return base::Status("lookup " + host + " on " + server + ": " + ErrText(err));
      }
      auto reply = ParseDnsReply(std::string_view(buf, static_cast<std::size_t>(n)));
      if (!reply.ok() || reply->id != id) continue;  // not ours: keep waiting
      ::close(fd);
      return reply;
    }
    ::close(fd);
  }
  return base::Status("lookup " + host + " on " + server + ": i/o timeout");
}

base::Result<std::vector<std::string>> DnsResolve(const std::string& host,
                                                  const std::string& server) {
  // A match in /etc/hosts settles the lookup and no query is sent.
  if (auto from_file = HostsFile(host); !from_file.empty()) return from_file;
  std::vector<std::string> out;
  bool nxdomain = false;
  base::Status last;
  // Type 1 asks for IPv4 and type 28 for IPv6 addresses. IPv4 goes first, so its addresses lead
  // the result, and a failure of one query does not discard what the other found.
  for (uint16_t qtype : {uint16_t{1}, uint16_t{28}}) {
    auto r = Exchange(server, host, qtype);
    if (!r.ok()) {
      last = r.status();
      continue;
    }
    if (r->rcode == 3) nxdomain = true;
    for (auto& a : r->addrs)
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  if (!out.empty()) return out;
  // A "name does not exist" answer (rcode 3) outweighs a transport error of the other query.
  // Without either, replies that held no address also end as "no such host".
  if (!last.ok() && !nxdomain) return last;
  return base::Status("lookup " + host + " on " + server + ": no such host");
}

}  // namespace

// One shared object, built on first use; the reference stays valid while the process runs
// normally.
const base::Status& InterErr() {
  static const base::Status s("inter error");
  return s;
}

bool IsIpv4(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string t(text);
  in_addr a4;
  if (inet_pton(AF_INET, t.c_str(), &a4) == 1) return true;
  in6_addr a6;
  return inet_pton(AF_INET6, t.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6);
}

base::Result<std::vector<std::string>> ResolveHost(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  // A literal is returned exactly as written, without consulting the override or any server.
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1)
    return std::vector<std::string>{host};
  std::string server;
  {
    // The override is copied out under the lock, so a slow lookup does not hold up other threads.
    std::lock_guard lk(ResolverMu());
    server = DnsOverride();
  }
  if (server.empty()) return SystemResolve(host);
  return DnsResolve(host, server);
}

base::Result<std::vector<std::string>> LookupHost(const std::string& host,
                                                  const std::string& dns_server) {
  {
    // The scope ends before ResolveHost runs, because that takes the same non-recursive mutex and
    // would deadlock.
    std::lock_guard lk(ResolverMu());
    DnsOverride() = dns_server;
  }
  return ResolveHost(host);
}

base::Result<std::string> Host2Ip(const std::string& host, const std::string& card) {
  // Replaces the resolver's detailed error with one fixed text naming the host, and treats an
  // empty address list as a failure too.
  auto resolve = [](const std::string& h) -> base::Result<std::string> {
    auto addrs = ResolveHost(h);
    if (!addrs.ok() || addrs->empty())
      return base::Status(base::Sprintf("can't convert host -> %v to ip", h));
    return addrs->front();
  };
  if (!host.empty()) return resolve(host);
  if (!card.empty()) {
    auto addrs = GetAddrs();
    if (!addrs.ok()) return addrs.status();
    auto it = addrs->find(card);
    // An unknown card is not an error: the result is ok and holds empty text.
    return it == addrs->end() ? std::string() : it->second;
  }
  char name[256] = {0};
  // One byte less than the buffer is offered, so the zeroed last byte still ends a name that fills
  // it.
  if (::gethostname(name, sizeof name - 1) != 0) return base::Status(ErrText(errno));
  // The failure text names the host argument, which is empty here.
  auto addrs = name[0] == '\0' ? base::Result<std::vector<std::string>>(base::Status("no name"))
                               : ResolveHost(name);
  if (!addrs.ok() || addrs->empty()) return base::Status("can't convert host ->  to ip");
  return addrs->front();
}

base::Result<std::string> GetAddr() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::Status("get ip err");
  std::string out;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    // The system lists interfaces without an address with a null pointer here.
    if (p->ifa_addr == nullptr) continue;
    std::string a = Ipv4Of(p->ifa_addr);
    if (a.empty()) continue;
    in_addr a4;
    if (inet_pton(AF_INET, a.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127) continue;
    out = a;  // the last one wins
  }
  freeifaddrs(list);
  return out;
}

base::Result<std::map<std::string, std::string>> GetAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::Status("get interface addresses: " + ErrText(errno));
  std::map<std::string, std::string> out;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_name == nullptr) continue;
    std::string a = Ipv4Of(p->ifa_addr);
    if (!a.empty()) out[p->ifa_name] = a;
  }
  freeifaddrs(list);
  return out;
}

base::Result<std::string> addExtraTag(std::string_view base,
                                      const std::map<std::string, std::string>& pairs) {
  std::map<std::string, std::string> obj;
  // Empty text is not valid JSON, so it skips the parser and counts as an object without members.
  if (!base.empty()) {
    nlohmann::json j = nlohmann::json::parse(base, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return base::Status("invalid character in extra tag JSON");
    if (j.is_object()) {
      for (auto& [k, v] : j.items()) {
        if (v.is_string()) {
          obj[k] = v.get<std::string>();
        } else if (v.is_null()) {
          obj[k] = "";
        } else {
          return base::Status(std::string("json: cannot unmarshal ") + v.type_name() +
                              " into value of type string");
        }
      }
    } else if (!j.is_null()) {  // null reads as an empty object
      return base::Status(std::string("json: cannot unmarshal ") + j.type_name() +
                          " into value of type map[string]string");
    }
  }
  // Runs after the base was read, so a pair replaces a base member of the same key: {"a":"2"} with
  // a=x gives {"a":"x"}.
  for (const auto& [k, v] : pairs) obj[k] = v;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : obj) out[k] = v;
  // Bytes that are not valid UTF-8 are replaced in the output; the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string LogSidGenerator::GenerateSid(std::string_view tag) {
  // The atomic step gives concurrent callers different numbers, starting at 1. Tag "x" at second
  // 1700000000 gives "log@x11700000000" first, then "log@x21700000000".
  uint64_t n = count_.fetch_add(1) + 1;
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count();
  std::string out = "log@";
  out += tag;
  out += std::to_string(n);
  out += std::to_string(secs);
  return out;
}

base::Status WriteStatusFile(const std::string& dir, std::string_view phase) {
  // Written beside the file and renamed over it, so that a reader never sees it empty or half
  // written.
  std::string path = dir + "/" + kStatusFile;
  // The temporary file sits in the same directory because rename cannot cross file systems, and
  // the process id keeps the files of two processes apart.
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Status("open " + path + ": " + ErrText(errno));
  std::size_t off = 0;
  // write may take only part of the data, so the loop goes on from the offset reached.
  while (off < phase.size()) {
    ssize_t w = ::write(fd, phase.data() + off, phase.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Status("write " + path + ": " + ErrText(err));
    }
    off += static_cast<std::size_t>(w);
  }
  // Some file systems report a failed write only at close, so the file is not renamed into place
  // until close has succeeded.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Status("close " + path + ": " + ErrText(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Status("rename " + path + ": " + ErrText(err));
  }
  return base::Status();
}

// A directory that could not be made shows up here as a failed open in WriteStatusFile.
void flushStatus(std::string_view phase) {
  // The status directory is one per machine: made once per process.
  static std::once_flag made;
  std::call_once(made, [] {
    std::error_code ec;
    std::filesystem::create_directories(kStatusDir, ec);  // outcome ignored, as `mkdir -p`
  });
  base::Status st = WriteStatusFile(kStatusDir, phase);
  if (!st.ok()) {
    std::string line = "panic: " + st.text() + "\n";
    (void)!::write(2, line.data(), line.size());
    // Ends at once with status 2, running no exit handlers or static destructors.
    std::_Exit(2);
  }
}

base::Result<std::string> FindCfgFile(const std::string& name, const std::string& program_path) {
  // A directory can be opened for reading on Linux, so opening alone does not prove a file; stat
  // rules directories out.
  auto readable = [](const std::string& p) {
    std::ifstream in(p);
    if (!in.is_open()) return false;
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  };
  if (readable(name)) return name;
  std::string dir = program_path;
  auto slash = dir.rfind('/');
  // A path without a slash means the working directory, and a program directly under the root
  // keeps "/" as its directory.
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  if (ec) return base::Status(ec.message());
  // Normalising resolves "." and "..", but may leave a trailing slash that would spoil the parent
  // step. For /opt/svc/bin/program the directory is /opt/svc/bin, the parent /opt/svc, and the
  // candidate /opt/svc/conf/<name>.
  std::string a = abs.lexically_normal().string();
  while (a.size() > 1 && a.back() == '/') a.pop_back();
  auto last = a.rfind('/');
  std::string parent = last == std::string::npos ? std::string() : a.substr(0, last);
  std::string candidate = parent + "/conf/" + name;
  if (readable(candidate)) return candidate;
  return base::Status(base::Sprintf("can't open %v\n", name));
}

std::string fileNamePreProcessing(const std::string& name) {
  // Uses the path the program was started with; the error text already ends in a newline.
  auto r = FindCfgFile(name, program_invocation_name ? program_invocation_name : "");
  if (r.ok()) return *r;
  loggerStd().Printf("%s", r.status().text());
  std::exit(1);
}

std::string BuildDnsQuery(uint16_t id, std::string_view name, uint16_t qtype) {
  std::string q;
  auto put16 = [&](uint16_t v) {
    q += static_cast<char>(v >> 8);
    q += static_cast<char>(v & 0xFF);
  };
  // The header is six 16-bit fields, 12 bytes, high byte first: id, flags, one question, and three
  // zero counts for the other sections.
  put16(id);
  put16(0x0100);  // recursion desired
  put16(1);
  put16(0);
  put16(0);
  put16(0);
  std::size_t pos = 0;
  while (pos < name.size()) {
    auto dot = name.find('.', pos);
    std::string_view label = name.substr(pos, dot == std::string_view::npos ? dot : dot - pos);
    // Each label goes out as a length byte and its text: "svc.test" becomes 3 svc 4 test. An empty
    // label would read as the end of the name, and lengths from 64 up collide with the bits that
    // mark compression.
    if (!label.empty() && label.size() < 64) {
      q += static_cast<char>(label.size());
      q.append(label);
    }
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  q += '\0';
  put16(qtype);
  put16(1);  // class IN
  return q;
}

base::Result<DnsReply> ParseDnsReply(std::string_view m) {
  const base::Status bad("dns: malformed reply");
  // Reads without a bounds check; each use must first make sure that both bytes lie inside the
  // message.
  auto u16 = [&](std::size_t at) {
    return static_cast<uint16_t>((static_cast<unsigned char>(m[at]) << 8) |
                                 static_cast<unsigned char>(m[at + 1]));
  };
  // Skips a (possibly compressed) name starting at *pos.
  auto skip_name = [&](std::size_t* pos) {
    int labels = 0;
    while (*pos < m.size()) {
      unsigned char len = static_cast<unsigned char>(m[*pos]);
      if (len == 0) {
        ++*pos;
        return true;
      }
      // A compression pointer takes two bytes and ends the name. It is stepped over, not followed,
      // so a pointer loop cannot trap the parser.
      if ((len & 0xC0) == 0xC0) {
        if (*pos + 2 > m.size()) return false;
        *pos += 2;
        return true;
      }
      if ((len & 0xC0) != 0 || ++labels > 127) return false;
      *pos += 1 + len;
    }
    return false;
  };
  if (m.size() < 12) return bad;
  DnsReply r;
  r.id = u16(0);
  uint16_t flags = u16(2);
  if ((flags & 0x8000) == 0) return bad;  // not a reply
  r.rcode = flags & 0x000F;
  uint16_t qd = u16(4), an = u16(6);
  std::size_t pos = 12;
  for (uint16_t i = 0; i < qd; ++i) {
    if (!skip_name(&pos) || pos + 4 > m.size()) return bad;
    pos += 4;
  }
  for (uint16_t i = 0; i < an; ++i) {
    // The fixed part of an answer is 10 bytes: type, class, a 4-byte lifetime that is ignored, and
    // the data length at offset 8.
    if (!skip_name(&pos) || pos + 10 > m.size()) return bad;
    uint16_t type = u16(pos), cls = u16(pos + 2), rdlen = u16(pos + 8);
    pos += 10;
    if (pos + rdlen > m.size()) return bad;
    char buf[INET6_ADDRSTRLEN] = {0};
    // The length must fit the type before the bytes are read as an address; other records, such as
    // aliases, are skipped by their length.
    if (cls == 1 && type == 1 && rdlen == 4) {
      inet_ntop(AF_INET, m.data() + pos, buf, sizeof buf);
      r.addrs.emplace_back(buf);
    } else if (cls == 1 && type == 28 && rdlen == 16) {
      inet_ntop(AF_INET6, m.data() + pos, buf, sizeof buf);
      r.addrs.emplace_back(buf);
    }
    pos += rdlen;
  }
  return r;
}

}  // namespace brask::utils
