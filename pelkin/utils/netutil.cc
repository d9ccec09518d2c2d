/*
 * Finds the local address this machine uses to reach a given URL, by opening a TCP connection to
 * it and asking the socket for its own end. GetLocalIP cuts host and port out of the URL, resolves
 * the host and tries its addresses in order until one connects. Failed attempts are logged and
 * skipped, so the caller gets an error only for an unusable host or when no address worked.
 */
#include "pelkin/utils/netutil.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "pelkin/log/log.h"
#include "pelkin/utils/httputil.h"

namespace pelkin::utils::netutil {
namespace {

// Empty parts are kept, so "a::b" gives three parts and an empty string gives one. GetLocalIP
// chooses its case by this count.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t p = s.find(sep, start);
    parts.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return parts;
    start = p + 1;
  }
}

std::string NoSlashes(std::string s) {
  std::erase(s, '/');
  return s;
}

// "ip:port" of a socket address, IPv6 in square brackets.
std::string Endpoint(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    return "[" + std::string(ip) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a->sin_port));
}

// Connects the non-blocking fd within limit: "" on success, else why not ("i/o timeout" when the
// peer did not answer in time, as a host that drops the connection attempts does).
std::string ConnectWithin(int fd, const addrinfo& dest, std::chrono::milliseconds limit) {
  if (connect(fd, dest.ai_addr, dest.ai_addrlen) == 0) return "";
  // EINPROGRESS is the normal answer of a non-blocking socket; anything else is a real failure.
  if (errno != EINPROGRESS) return strerror(errno);
  // A fixed end time, so that polls repeated after a signal do not extend the total wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "i/o timeout";
    pollfd p{fd, POLLOUT, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return strerror(errno);
    if (n == 0) return "i/o timeout";
    // The socket becomes writable when the attempt is over, whether it succeeded or failed;
    // SO_ERROR holds the outcome, with 0 for connected.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return strerror(errno);
    return err == 0 ? "" : strerror(err);
  }
}

// The URL without the user information of its authority ("user:password@"), whose colon would
// otherwise split the URL into four parts and make the whole URL the host name.
std::string WithoutUserInfo(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = url.find('/', start);
  const size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
  if (at == std::string::npos || at < start || (end != std::string::npos && at > end)) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

}  // namespace

base::Result<std::string> GetLocalIP(const std::string& url_in) {
  const std::string url = WithoutUserInfo(url_in);
  std::vector<std::string> parts = Split(url, ':');
  std::string host, port;
  if (parts.size() == 3) {
    host = NoSlashes(parts[1]);
    port = parts[2];
  } else if (parts.size() == 2) {
    // The form "h:8848" without a scheme.
    host = NoSlashes(parts[0]);
    port = parts[1];
  } else {
    host = url;
    port = "80";
  }
  if (host.empty()) return base::Status("GetLocalIP:invalid remote url");
  // A trailing colon, as in "h:", leaves the port empty and falls back to 80 as well.
  if (port.empty()) port = "80";

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0)
    return base::Status("lookup " + httputil::MaskUrlPassword(host) + ": " +
                        (rc == EAI_SYSTEM ? std::string(strerror(errno)) : gai_strerror(rc)));
  // Frees the address list on every way out of the function, the early return from the loop
  // included.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> hold(list, freeaddrinfo);

  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    char ip[INET6_ADDRSTRLEN] = {0};
    const void* src =
        ai->ai_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
    inet_ntop(ai->ai_family, src, ip, sizeof ip);
    const std::string target =
        (ai->ai_family == AF_INET6 ? "[" + std::string(ip) + "]" : ip) + std::string(":") + port;
    // The port goes through the resolver's service lookup, as a dial of "host:port" would.
    addrinfo phints{};
    phints.ai_family = ai->ai_family;
    phints.ai_socktype = SOCK_STREAM;
    // The address is already numeric, so this second call makes no name lookup and fails only over
    // the port.
    phints.ai_flags = AI_NUMERICHOST;
    addrinfo* dest = nullptr;
    if (int rc = getaddrinfo(ip, port.c_str(), &phints, &dest); rc != 0) {
      (void)log::StdLog().Println({"GetLocalIP:", "dial tcp " + target + ": unknown port"});
      continue;
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> hold_dest(dest, freeaddrinfo);
    // ConnectWithin needs the non-blocking mode; in a blocking one, connect would wait as long as
    // the system allows.
    int fd = socket(dest->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      (void)log::StdLog().Println({"GetLocalIP:", "dial tcp " + target + ": " + strerror(errno)});
      continue;
    }
    if (std::string why = ConnectWithin(fd, *dest, kConnectTimeout); !why.empty()) {
      close(fd);
      (void)log::StdLog().Println({"GetLocalIP:", "dial tcp " + target + ": " + why});
      continue;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    // The kernel picks the local address and port while connecting, so they are read after the
    // connection is made and before the close.
    const bool named = getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
    (void)log::StdLog().Println({"GetLocalIP:ok"});
    if (close(fd) != 0) (void)log::StdLog().Println({"GetLocalIP:", std::string(strerror(errno))});
    if (named) return Endpoint(local);
  }
  return base::Status("GetLocalIP:failed");
}

}  // namespace pelkin::utils::netutil
