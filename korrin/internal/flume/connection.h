#pragma once
// korrin/internal/flume/connection.h: one connection to a Flume agent's Thrift source, shared by
// the telemetry libraries (metrics, tracing, events).
//
// TCP to host:port, framed transport (frames up to 16384000 bytes), compact protocol, one
// time-out for connecting, reading and writing (10 s by default). A call ends in an error (the
// transport or protocol failed: Close and reconnect before the next call) or in the agent's
// status; only kOk means the agent took the events.
//
// Lifecycle: made unprepared; Prepare builds socket, transport and client without connecting;
// Connect connects (preparing first when needed); Close closes the socket and discards transport
// and client (a failed call can leave half a frame buffered), so the next Connect starts afresh.
// Append and AppendBatch need an open connection.
//
// Thread-safety: none, but for Interrupt; each user (a sender task, a status reporter) owns its
// connection. Every call blocks for at most the time-out (a call: once for sending, once per read
// of the reply). Interrupt, from any thread (a stop), ends a call in progress at once (the socket
// is shut down) and fails every later Connect and call of this connection.
// Thrift and its generated code stay inside the .cc.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/status.h"

namespace korrin::flume {

// One Flume event: text headers and a byte body.
struct Event {
  std::map<std::string, std::string> headers;
  std::string body;
};

// The agent's answer to a call. Values outside the four arrive as they are (never kOk).
enum class AgentStatus : int { kOk = 0, kFailed = 1, kError = 2, kUnknown = 3 };

// host ":" port; a host that holds a colon (IPv6) is enclosed in square brackets first.
std::string JoinHostPort(const std::string& host, const std::string& port);

class Connection {
 public:
  struct Options {
    std::chrono::milliseconds timeout{10000};  // connect, read and write time-out
    int max_frame_bytes = 16384000;            // largest reply frame accepted
  };

  Connection(std::string host, std::string port);
  Connection(std::string host, std::string port, Options options);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Builds socket, framed transport and client; does not connect. Fails when the port is not a
  // number from 1 to 65535 or the host cannot be resolved (the text says which).
  base::Status Prepare();
  bool prepared() const;
  // Connects an unconnected connection (an open one needs nothing). Prepares first when needed.
  // The error is the failure's text.
  base::Status Connect();
  // True while the socket is connected (as far as this side knows: a peer's close shows up on the
  // next call).
  bool IsOpen() const;
  // Closes the socket (errors ignored) and discards socket, transport and client.
  void Close();
  // Thread-safe: shuts the socket down (a call waiting on the agent fails now) and makes every
  // later Connect and call fail. For a stop; there is no way back.
  void Interrupt();
  bool interrupted() const;

  base::Result<AgentStatus> Append(const Event& event);
  base::Result<AgentStatus> AppendBatch(std::span<const Event> events);
  base::Result<AgentStatus> AppendBatch(const std::vector<Event>& events) {
    return AppendBatch(std::span<const Event>(events));
  }

 private:
  struct Impl;
  const std::string host_;
  const std::string port_;
  const std::string address_;
  const Options options_;
  std::unique_ptr<Impl> impl_;  // null until prepared
  mutable std::mutex fd_mu_;
  int fd_ = -1;               // guarded by fd_mu_: the connected socket, for Interrupt
  bool interrupted_ = false;  // guarded by fd_mu_
};

}  // namespace korrin::flume
