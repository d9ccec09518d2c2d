/*
 * Names a socket's remote end as gRPC does, so that a descriptor can be matched with a call's
 * peer. A failed lookup or another address family gives "".
 */
#include "brask/server/conn_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace brask::server {

std::string PeerKey(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char ip[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    return std::string("ipv4:") + ip + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    const std::string port = std::to_string(ntohs(a->sin6_port));
    // An IPv4 client on an IPv6 socket appears as ::ffff:a.b.c.d. The last 4 of the 16 bytes, from
    // index 12, are its IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], ip, sizeof ip);
      return std::string("ipv4:") + ip + ":" + port;
    }
    ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    return std::string("ipv6:[") + ip + "]:" + port;
  }
  return "";
}

}  // namespace brask::server
