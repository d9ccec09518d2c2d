/*
 * Resolves host names and host lists into IPv4 address texts, creates directories, and decodes or
 * digests text. Lookups go through SplitHostPort and Resolve; the list forms cut their text with
 * Pieces, resolve from left to right and stop at the first piece that fails. The overload that
 * takes an HTTP host fetches a reply with TarvelHttpGetGrowing and has TarvelMessage parse it.
 * Error numbers have mixed origins (SDK numbers, errno values, a plain -1), so callers should
 * compare with 0 first. Nothing is kept between calls, but tarvel_options() is read for a buffer
 * size and a query URL.
 */
#include "tarvel/tarvel_util.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "luac_framework/lib/portable/zarvo/zarvo_md5.h"
#include "tarvel/tarvel_errors.h"
#include "tarvel/tarvel_http.h"
#include "tarvel/tarvel_log.h"
#include "tarvel/tarvel_message.h"
#include "tarvel/tarvel_options.h"

namespace tarvel {
namespace {

// Longest path TarvelCreateDir will create: 259 bytes pass, 260 give ENAMETOOLONG. A longer path
// that is a directory already still succeeds, because that test comes first.
constexpr std::size_t kMaxDirPath = 259;

// The IPv4 addresses of name as dotted texts, in the resolver's order; false when it fails.
bool Resolve(const std::string& name, std::vector<std::string>& out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type, which
  // would put duplicates into the host lists.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An empty name fails here without a lookup, so an empty piece in a host list such as "a:1,,b:2"
  // makes the whole list fail.
  if (name.empty() || ::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return false;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    char text[INET_ADDRSTRLEN];
    const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  ::freeaddrinfo(res);
  return true;
}

// Cuts at the first colon: "zk:2181" gives "zk" and "2181". Without a colon, substr(0, npos) takes
// the whole text. "zk:" gives an empty port, which the callers treat like no port; the port's
// digits are not checked.
void SplitHostPort(const std::string& address, std::string& name, std::string& port) {
  const std::size_t colon = address.find(':');
  name = address.substr(0, colon);
  port = colon == std::string::npos ? std::string() : address.substr(colon + 1);
}

// Comma-separated pieces from left to right; the last runs to the end (an empty piece is kept).
std::vector<std::string> Pieces(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    // Without a further comma the length is npos - start, which substr clips to the end of the
    // text. "a,,b" gives "a", "" and "b"; an empty list gives one empty piece.
    out.push_back(list.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

// A failed lookup leaves out as it was, unlike the list functions, which empty theirs.
int TarvelGetHost(const std::string& address, std::string& out) {
  std::string name;
  std::string port;
  SplitHostPort(address, name, port);
  std::vector<std::string> ips;
  if (!Resolve(name, ips)) {
    tarvel_log_warning("TarvelUtil::TarvelGetHost | get invalid host:%s, url:%s", name.c_str(),
                       address.c_str());
    return kTarvelHostUnknown;
  }
  if (!ips.empty()) {
    out = port.empty() ? ips[0] : ips[0] + ":" + port;
    tarvel_log_info("TarvelUtil::TarvelGetHost | get valid host:%s, url:%s, ip:%s", name.c_str(),
                    address.c_str(), out.c_str());
  }
  return 0;
}

int TarvelGetHosts(const std::string& address, std::vector<std::string>& out) {
  std::string name;
  std::string port;
  SplitHostPort(address, name, port);
  std::vector<std::string> ips;
  if (!Resolve(name, ips)) {
    tarvel_log_warning("TarvelUtil::TarvelGetHosts | get invalid host:%s, url:%s", name.c_str(),
                       address.c_str());
    return kTarvelHostUnknown;
  }
  for (const std::string& ip : ips) {
    out.push_back(port.empty() ? ip : ip + ":" + port);
    tarvel_log_info("TarvelUtil::TarvelGetHost | get valid host:%s, url:%s, ip:%s", name.c_str(),
                    address.c_str(), out.back().c_str());
  }
  return 0;
}

int TarvelGetLocalHost(std::string& out) {
  // At least 2 bytes, one character and its terminator, because the option can be 0 when its text
  // in the options file is no number. With 256, gethostname may fill 255 bytes and the last one
  // stays zero.
  const int size = tarvel_options().max_computer_name > 1 ? tarvel_options().max_computer_name : 2;
  std::string buf(static_cast<std::size_t>(size), '\0');
  if (::gethostname(buf.data(), buf.size() - 1) != 0) {
    // errno is copied before the log call can change it; -1 replaces a zero errno so that the
    // failure is not returned as success.
    const int err = errno != 0 ? errno : -1;
    tarvel_log_error("TarvelUtil::TarvelGetLocalHost | get host name fail with err:%d", err);
    return err;
  }
  // Drops the zero padding behind the name, which would otherwise count as part of the string.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  const int err = TarvelGetHost(buf, out);
  if (err != 0) {
    // TarvelGetHost does not touch out on failure, so an older address is removed here.
    out.clear();
    tarvel_log_error("TarvelUtil::TarvelGetLocalHost | get local host fail with err:%d", err);
  }
  return err;
}

// 0 may mean an empty path, a failed stat or an empty file; a caller cannot tell them apart. The
// empty path is not logged.
int TarvelGetFileSize(const std::string& path) {
  if (path.empty()) return 0;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    tarvel_log_error("TarvelUtil::TarvelGetFileSize | get file stat fail with err:%d", errno);
    return 0;
  }
  return static_cast<int>(st.st_size);
}

int TarvelGetZooHost(const std::string& hosts, std::string& out) {
  const bool multi = hosts.find(',') != std::string::npos;
  for (const std::string& piece : Pieces(hosts)) {
    std::vector<std::string> items;
    const int err = TarvelGetHosts(piece, items);
    if (err != 0) {
      out.clear();
      if (multi) {
        tarvel_log_error("TarvelUtil::TarvelGetZooHost | get Mulitzoo fail with err:%d", err);
      } else {
        tarvel_log_error("TarvelUtil::TarvelGetZooHost | fail with err:%d", err);
      }
      return err;
    }
    for (const std::string& item : items) {
      if (!out.empty()) out += ",";
      out += item;
    }
  }
  return 0;
}

int TarvelGetHttpHost(const std::string& hosts, std::vector<std::string>& out) {
  const bool multi = hosts.find(',') != std::string::npos;
  for (const std::string& piece : Pieces(hosts)) {
    const int err = TarvelGetHosts(piece, out);
    if (err != 0) {
      // Removes the addresses of earlier pieces and also whatever the caller had in out before the
      // call.
      out.clear();
      if (multi) {
        tarvel_log_error("TarvelUtil::TarvelGetHttpHost | get Multihttp fail with err:%d", err);
      } else {
        tarvel_log_error("TarvelUtil::TarvelGetHttpHost | fail with err:%d", err);
      }
      return err;
    }
  }
  return 0;
}

int TarvelGetZooHost(const std::string& http_host, std::vector<std::string>& out) {
  const std::vector<std::string> urls = {http_host + tarvel_options().zoo_query_url};
  std::string buf;
  int size = 0;
  const int err = TarvelHttpGetGrowing(urls, buf, size);
  // A failed request leaves out alone, whereas a failed parse empties it.
  if (err != 0) return err;
  const int perr = TarvelMessage().zooSrvParse(buf.data(), size, out);
  if (perr != 0) {
    out.clear();
    tarvel_log_error("TarvelUtil::TarvelGetZooHost | parse zoo service address fail with err:%d",
                     perr);
    return perr;
  }
  return 0;
}

int TarvelCreateDir(const std::string& path, bool fail_if_exists, bool all_levels) {
  if (TarvelIsDir(path)) return fail_if_exists ? -1 : 0;
  if (path.size() > kMaxDirPath) return ENAMETOOLONG;
  // Skips the root, so that "/", a leading double backslash or a drive such as "C:\" does not
  // become a level to create. "/a/b" gives "/a" and "/a/b".
  std::size_t skip = 0;
  if (path.size() > 2) {
    if (path[0] == '/') {
      skip = 1;
    } else if (path[0] == '\\' && path[1] == '\\') {
      skip = 2;
    } else if (path[1] == ':') {
      skip = 3;
    }
  }
  std::vector<std::string> levels;
  for (std::size_t i = skip; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      // A trailing separator must not add a level: "x/y/" gives "x" and "x/y", the end of the text
      // being ignored.
      const bool closing = i == path.size() && i > 0 && (path[i - 1] == '/' || path[i - 1] == '\\');
      if (i > 0 && !closing) {
        std::string level = path.substr(0, i);
        if (levels.empty() || levels.back() != level) levels.push_back(std::move(level));
      }
    }
  }
  // Counts the levels named in the path, whether they exist or not, and refuses before anything is
  // created.
  if (!all_levels && levels.size() > 1) return -1;
  for (const std::string& level : levels) {
    if (TarvelIsDir(level)) continue;
    // EEXIST passes because another process may create the level after the test above. A plain
    // file in the middle of the path shows at the next level, where mkdir gives ENOTDIR.
    if (::mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

bool TarvelIsFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool TarvelIsDir(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Returns 0 for malformed text as well; the result is then merely shorter.
int TarvelBase64Decode(const std::string& text, std::string& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    const int v = value(c);
    if (v < 0) break;  // "=", a line break or any other character ends the text
    bits = (bits << 6) | static_cast<unsigned>(v);
    // Four characters of 6 bits make 24 bits, or three bytes: "YWJj" is 24, 22, 9, 35, which joins
    // to 0x616263, "abc".
    if (++count == 4) {
      out.push_back(static_cast<char>((bits >> 16) & 0xff));
      out.push_back(static_cast<char>((bits >> 8) & 0xff));
      out.push_back(static_cast<char>(bits & 0xff));
      bits = 0;
      count = 0;
    }
  }
  // An unfinished group holds 12 or 18 bits; the 4 or 2 bits beyond whole bytes are dropped. "YQ"
  // is 24 and 16, joined 0x610, and shifting by 4 leaves 0x61, "a". A single character has too few
  // bits for a byte and yields nothing.
  if (count == 2) {
    out.push_back(static_cast<char>((bits >> 4) & 0xff));
  } else if (count == 3) {
    out.push_back(static_cast<char>((bits >> 10) & 0xff));
    out.push_back(static_cast<char>((bits >> 2) & 0xff));
  }
  return 0;
}

int TarvelMd5Hex(const std::string& text, std::string& out) {
  // Room for the 32 digits and a closing zero.
  char hex[33] = {};
  Zarvo_MD5String(text.data(), static_cast<int>(text.size()), hex);
  out.assign(hex, 32);
  return 0;
}

}  // namespace tarvel
