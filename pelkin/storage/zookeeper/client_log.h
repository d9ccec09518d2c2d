#pragma once
// ClientLog: the log callback of one ZooKeeper C client handle, for the component that owns the
// handle (the storage manager, the load reporter).
//
// It keeps the client's warnings and errors and drops its informational and debug lines. A kept
// line goes to the sink at most once per window (10 s); the lines left out meanwhile are counted
// and told in one line just before the next line that goes through, or when the ClientLog ends.
// During an outage a handle therefore writes about two lines per window instead of dozens per
// second. The process-wide level and stream of the client library are left alone: other
// libraries in the process keep their own handles and settings.
//
//   ClientLog log(ClientLog::Through(logger));  // or a sink of its own: (Level, line)
//   zhandle_t* zh = zookeeper_init2(hosts, watcher, ms, nullptr, ctx, 0, log.callback());
//   ...
//   zookeeper_close(zh);  // before the ClientLog ends
//
// The C client's callback carries no context, so each ClientLog takes one of a fixed set of
// callback functions for its life; when all are taken, the extra ones share one more, which
// writes through the process-wide discovery log.
//
// Thread-safety: the callback may run on any of the client's threads at once; the destructor waits
// for a line being written, and the callback finds nothing after it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <string>

namespace pelkin::log {
class Logger;
}

namespace pelkin::storage::zookeeper {

class ClientLog {
 public:
  enum class Level { kWarn, kError };
  using Sink = std::function<void(Level, const std::string&)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Callback = void (*)(const char*);

  // A sink that writes each line through l at the client's level (Errorf, Warnf).
  static Sink Through(std::shared_ptr<log::Logger> l);

  explicit ClientLog(Sink sink, std::chrono::milliseconds window = std::chrono::seconds(10),
                     Clock now = {});
  ~ClientLog();
  ClientLog(const ClientLog&) = delete;
  ClientLog& operator=(const ClientLog&) = delete;

  // The function to give the C client as the handle's log callback.
  Callback callback() const { return callback_; }
  // One message of the client, as its callback receives it.
  void Write(const char* message);

 private:
  struct SharedTag {};
  ClientLog(SharedTag, Sink sink);  // the one that the extra handles share
  friend void SharedCallback(const char*);
  void Flush();  // the count line; mu_ held

  Sink sink_;
  const std::chrono::milliseconds window_;
  Clock now_;
  int slot_ = -1;
  Callback callback_ = nullptr;

  mutable std::mutex mu_;
  uint64_t left_out_ = 0;                            // guarded by mu_
  bool passed_any_ = false;                          // guarded by mu_
  std::chrono::steady_clock::time_point last_pass_;  // guarded by mu_
};

}  // namespace pelkin::storage::zookeeper
