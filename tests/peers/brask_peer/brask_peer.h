#pragma once
// BraskPeer: a scripted framework service for tests. A loopback gRPC server of
// "/utils.BraskCall/call" that records every call (one JSON line each) and answers per operation
// as scripted: code, error text, parameters, data items, a stall before the answer, or a
// refusal (the call fails at the transport). An operation without a script is echoed: its
// parameters and data items come back, with "op" and the session entry "PeerAddr" = the peer's
// own address.
//
// Record line: {"op":…,"params":{…},"data":[<item sizes>],"desc":[<item descriptions>],
// "handle":…,"trace":<hex of the trace text>,"peer":<the caller's address>,"budget_ms":<what is
// left of the caller's time-out on arrival, -1 for none>}.
// Thread-safety: every method may run on any thread; calls are served on gRPC's tasks. A stall
// ends early when the peer stops. This header keeps gRPC's headers out of its includers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace peers {

struct Answer {
  int32_t code = 0;
  std::string error{};                          // ErrorInfo
  std::map<std::string, std::string> params{};  // answer parameters
  std::vector<std::string> data{};              // data items (payloads)
  std::chrono::milliseconds stall{0};           // wait before answering
  bool refuse = false;                          // fail the call at the transport (UNAVAILABLE)
  bool echo = false;                            // also echo the request's parameters and items
};

class BraskPeer {
 public:
  // Serves on host:port (port 0: a free one).
  explicit BraskPeer(const std::string& host = "127.0.0.1", int port = 0);
  ~BraskPeer();
  BraskPeer(const BraskPeer&) = delete;
  BraskPeer& operator=(const BraskPeer&) = delete;

  bool ok() const;  // serving
  int port() const;
  std::string addr() const;  // "host:port"
  // The answer of an operation ("" for every operation without a script of its own).
  void Script(const std::string& op, Answer a);
  std::vector<std::string> Calls() const;  // the record lines so far
  std::size_t CallCount() const;
  // Called with each record line as its call arrives (on a serving task), before the answer.
  void SetRecordSink(std::function<void(const std::string& line)> sink);
  void Stop();  // ends serving (stalls end at once); idempotent

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Parses a script file: {"<op>": {"code":…,"error":…,"params":{…},"data":[…],"stall_ms":…,
// "refuse":true,"echo":true}, …}. Unknown keys are ignored; false on a malformed file.
bool LoadScript(const std::string& json_text, BraskPeer& peer);

}  // namespace peers
