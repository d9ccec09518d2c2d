#pragma once
// A stand-in HBase Thrift (version 1) gateway for tests, served in-process on 127.0.0.1 with a
// port of its own (binary protocol, buffered transport), generated from the same IDL as the
// client. Tables live in memory (createTable; cells keep the family's maxVersions versions).
// Knobs make the next puts fail with IOError, every call wait, or connections close without a
// reply or answer with garbage. Thread-safe.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

class HbaseGateway {
 public:
  enum class Mode { kNormal, kCloseBeforeReply, kGarbage };
  struct Put {
    std::string table, row, column, value;
    bool isDelete = false;
    bool writeToWAL = false;
    std::size_t mutations = 0;
    std::size_t attributes = 0;
  };

  HbaseGateway();  // serving when constructed
  ~HbaseGateway();
  HbaseGateway(const HbaseGateway&) = delete;
  HbaseGateway& operator=(const HbaseGateway&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  void CreateTable(const std::string& table, const std::string& family, int max_versions = 3);
  // The nth put from now (1 = the next) answers IOError with this message.
  void FailPut(int nth, std::string message);
  void SetDelay(std::chrono::milliseconds delay);
  void SetMode(Mode mode) { mode_.store(mode); }

  std::vector<Put> puts() const;  // every mutateRow seen, in order
  // Versions of a cell ("family:qualifier"), newest first.
  std::vector<std::string> Versions(const std::string& table, const std::string& row,
                                    const std::string& column) const;

  // Used by the generated handler.
  struct Table {
    std::map<std::string, int> families;  // family name (without ':') -> max versions
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> cells;  // newest first
  };
  class Handler;

 private:
  void AcceptLoop();
  void Serve(int fd);
  void Wait(std::chrono::milliseconds d);
  std::chrono::milliseconds CurrentDelay();

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<Mode> mode_{Mode::kNormal};
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  std::map<std::string, Table> tables_;  // guarded by mu_
  std::vector<Put> puts_;                // guarded by mu_
  std::map<int, std::string> failures_;  // guarded by mu_: put number -> IOError message
  int put_count_ = 0;                    // guarded by mu_
  std::chrono::milliseconds delay_{0};   // guarded by mu_
  std::vector<int> conn_fds_;            // guarded by mu_
  std::vector<std::thread> conns_;       // guarded by mu_
  std::thread acceptor_;

  friend class Handler;
};

}  // namespace peers
