#pragma once
// tests/peers/flume_agent/flume_agent.h: a stand-in Flume agent for tests. It speaks the Thrift
// source protocol of korrin/internal/flume (framed transport, compact protocol) on 127.0.0.1,
// records every event it receives in arrival order and answers each call as scripted.
//
// Scripting: each call (append or appendBatch) takes the next reply of the script; once the
// script is used up every call gets the default reply (kOk unless SetDefault changed it).
//   kOk, kFailed, kError, kUnknown   answer that status
//   kStall                           answer nothing; the connection stays silent until the client
//                                    gives up (closes), ReleaseStalls or Stop, then it is closed
//   kCloseMidReply                   send the first half of the reply frame, then close
//   kGarbage                         answer with a frame that is not a Thrift message
// AnswerEmptyCalls gives calls without events a reply of their own.
// Refuse(true) stops listening (connections are refused, open ones closed) until Refuse(false)
// listens again on the same port.
//
// The events of every call are recorded, whatever the reply. Thread-safe: one thread accepts,
// one thread serves each connection; every accessor may be called from any thread. Stop (also
// run by the destructor) closes everything and joins the threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"

namespace flume_agent {

enum class Reply { kOk, kFailed, kError, kUnknown, kStall, kCloseMidReply, kGarbage };
// "OK", "FAILED", "ERROR", "UNKNOWN", "STALL", "CLOSE", "GARBAGE"; ParseReply is its inverse.
const char* ReplyName(Reply r);
bool ParseReply(const std::string& name, Reply* out);

struct Event {
  std::map<std::string, std::string> headers;
  std::string body;
};

struct Call {
  std::string method;         // "append" or "appendBatch"
  std::vector<Event> events;  // in the order sent
  Reply reply;                // what the agent answered
};

class FlumeAgent {
 public:
  FlumeAgent() = default;
  FlumeAgent(const FlumeAgent&) = delete;
  FlumeAgent& operator=(const FlumeAgent&) = delete;
  ~FlumeAgent();

  // Listens on 127.0.0.1:port (0: any free port) and starts accepting.
  base::Status Start(int port = 0);
  void Stop();
  int port() const { return port_.load(); }
  std::string port_text() const { return std::to_string(port_.load()); }

  void Script(std::vector<Reply> replies);  // appended to what is left of the script
  void SetDefault(Reply r);
  // Calls that carry no event (a sender's probe) get r from now on, without taking a reply of
  // the script: an agent that answers probes OK and refuses every batch with events.
  void AnswerEmptyCalls(Reply r);
  void Refuse(bool on);
  void ReleaseStalls();

  // Called after each call is recorded, before the reply, on the connection's thread.
  void OnCall(std::function<void(const Call&)> fn);

  std::vector<Call> Calls() const;
  std::vector<Event> Events() const;  // every recorded event, calls in order
  std::size_t connections() const;    // connections accepted so far
  // Wait (bounded) until at least n calls / events have been recorded.
  bool WaitForCalls(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool WaitForEvents(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  base::Status Listen(int port);
  void CloseListener();
  void AcceptLoop(int listen_fd);
  void Serve(int fd);
  Reply NextReply(bool empty);
  bool Stalled(int fd);

  std::atomic<int> port_{0};  // the listening port, kept across Refuse
  mutable std::mutex mu_;
  std::condition_variable cv_;                // recorded calls, stall releases; waits on mu_
  int listen_fd_ = -1;                        // guarded by mu_
  std::thread acceptor_;                      // guarded by mu_
  std::list<std::thread> conn_threads_;       // guarded by mu_
  std::vector<int> conn_fds_;                 // guarded by mu_; open connections
  std::deque<Reply> script_;                  // guarded by mu_
  Reply default_reply_ = Reply::kOk;          // guarded by mu_
  std::optional<Reply> empty_reply_;          // guarded by mu_; AnswerEmptyCalls
  std::vector<Call> calls_;                   // guarded by mu_
  std::size_t events_ = 0;                    // guarded by mu_
  std::size_t accepted_ = 0;                  // guarded by mu_
  std::size_t stall_generation_ = 0;          // guarded by mu_
  bool stopping_ = false;                     // guarded by mu_
  std::function<void(const Call&)> on_call_;  // guarded by mu_ (copied out before the call)
};

// Standard Base64 with padding (the program's event lines carry bodies so), and its inverse
// (false on text that is not Base64).
std::string Base64(const std::string& bytes);
bool Unbase64(const std::string& text, std::string* bytes);

}  // namespace flume_agent
