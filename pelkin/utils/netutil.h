#pragma once
// The process's own network address as the companion sees it: the local end of a TCP connection
// towards the companion's host. Blocks for the resolution and the connects, each connect at most
// kConnectTimeout (1 s, as the companion requests): a host that drops connection attempts costs
// one second per address, not the system's two minutes. Thread-safe (no state).
#include <chrono>
#include <string>

#include "base/status.h"

namespace pelkin::utils::netutil {

inline constexpr std::chrono::milliseconds kConnectTimeout{1000};

// The URL split at every ":": three parts (scheme, "//host", port and the rest) or two parts
// (host, port) give host and port, slashes removed from the host; anything else is all host and
// port 80. The result is "ip:port" ("[ip6]:port"). An empty host: "GetLocalIP:invalid remote
// url"; a resolution error as the resolver gives it; no address connects: "GetLocalIP:failed",
// each failed connect written as "GetLocalIP: dial tcp <ip>:<port>: <why>" to standard error.
base::Result<std::string> GetLocalIP(const std::string& url);

}  // namespace pelkin::utils::netutil
