#pragma once
// The library's Flume connection as its tasks use it: open logs why it could not connect and
// leaves the caller to find the socket closed; reset drops the connection and opens afresh.
// While the agent cannot be reached, attempts back off (100 ms doubling to 5 s on the library
// clock; the first attempt after a working connection is made at once).
// One per task; not thread-safe.
#include <chrono>
#include <string>

#include "base/backoff.h"
#include "korrin/internal/flume/connection.h"

namespace korrin::zandle {

class FlumeClient {
 public:
  FlumeClient(std::string host, std::string port,
              std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : conn_(std::move(host), std::move(port), flume::Connection::Options{timeout}) {}
  // Prepares when needed and connects an unconnected socket; failures are only logged.
  void Open();
  // Close, forget socket and client, Open.
  void Reset();
  // Reset, connecting at once whatever the backoff says: for a caller that paces its attempts
  // itself (a sender that is down asks once per tick, or when a peer has just found the agent
  // back).
  void ResetNow();
  void Close();
  // True when a client is prepared and its socket connected.
  bool Usable() const { return conn_.prepared() && conn_.IsOpen(); }
  flume::Connection& conn() { return conn_; }

 private:
  flume::Connection conn_;
  base::Backoff backoff_;
};

}  // namespace korrin::zandle
