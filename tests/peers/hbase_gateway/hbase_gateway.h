#pragma once
// A stand-in HBase Thrift (version 1) gateway for tests, served in-process on 127.0.0.1 with a
// port of its own (binary protocol, buffered transport), generated from the same IDL as the
// client. Tables live in memory (createTable; cells keep the family's maxVersions versions).
// Knobs make the next puts or gets fail with IOError, every call wait, or connections close
// without a reply or mid-reply, answer with garbage or with sizes they do not send, trickle their
// replies, or stop reading. Every call is recorded with its attributes; versions
// carry millisecond time stamps (set by SetCell, or the wall clock at a put). Thread-safe.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

class HbaseGateway {
 public:
  // How connections answer from now on: normally; closed without a reply; with bytes that are
  // no reply; with a reply whose first cell's row announces a string of nearly 2 GiB; with the
  // start of a reply, then closed; with the start of a reply that announces what SetAnnounce
  // says, then closed; with the true reply one byte per trickle interval; never reading the
  // request (nor answering) until the gateway ends; with a true reply to a get whose row holds
  // only the other columns SetOtherColumns says (the connection stays for the next call).
  enum class Mode {
    kNormal,
    kCloseBeforeReply,
    kGarbage,
    kHugeLength,
    kCloseMidReply,
    kAnnounce,
    kTrickle,
    kNoRead,
    kOtherColumns
  };
  struct Put {
    std::string table, row, column, value;
    bool isDelete = false;
    bool writeToWAL = false;
    std::size_t mutations = 0;
    std::size_t attributes = 0;
  };

  // One call as the gateway saw it (getVer, getRowWithColumns, mutateRow).
  struct Call {
    std::string method, table, row;
    std::vector<std::string> columns;
    std::map<std::string, std::string> attributes;
  };

  explicit HbaseGateway(int port = 0);  // serving on 127.0.0.1:port (0: any) when constructed
  ~HbaseGateway();
  HbaseGateway(const HbaseGateway&) = delete;
  HbaseGateway& operator=(const HbaseGateway&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  void CreateTable(const std::string& table, const std::string& family, int max_versions = 3);
  // The nth put from now (1 = the next) answers IOError with this message.
  void FailPut(int nth, std::string message);
  // The nth get (getRowWithColumns) from now answers IOError with this message.
  void FailGet(int nth, std::string message);
  // Makes the table and family when missing and puts one version with this time stamp.
  void SetCell(const std::string& table, const std::string& row, const std::string& column,
               const std::string& value, int64_t timestamp_ms);
  void SetDelay(std::chrono::milliseconds delay);
  // kAnnounce: a get's reply announces `rows` row results; with value_bytes > 0 the first one's
  // cell value announces that many bytes (of which none follow).
  void SetAnnounce(int32_t rows, int32_t value_bytes);
  // kOtherColumns: how many cells of other columns a get's row carries.
  void SetOtherColumns(int32_t columns);
  // kTrickle: the pause after each byte of a reply.
  void SetTrickle(std::chrono::milliseconds every);
  void SetMode(Mode mode) { mode_.store(mode); }
  // Normal mode: of every n calls from now on (counted across connections) only the first is
  // answered; the others are never read nor answered, their connection held until the client
  // closes it. 1: every call answered.
  void SetAnswerOneIn(int n);

  std::vector<Put> puts() const;    // every mutateRow seen, in order
  std::vector<Call> calls() const;  // every call seen, in order
  int accepts() const;              // connections accepted so far
  // Replies written whole so far (a call is recorded before its reply goes out).
  int replies() const { return replies_.load(); }
  // Writes each later call as one line to this file ("method table row col,col k=v;k=v").
  void RecordTo(const std::string& path);
  // Versions of a cell ("family:qualifier"), newest first.
  std::vector<std::string> Versions(const std::string& table, const std::string& row,
                                    const std::string& column) const;

  // Used by the generated handler.
  struct Table {
    std::map<std::string, int> families;  // family name (without ':') -> max versions
    struct Version {
      std::string value;
      int64_t timestamp = 0;  // ms
    };
    std::map<std::pair<std::string, std::string>, std::vector<Version>> cells;  // newest first
  };
  class Handler;

 private:
  void AcceptLoop();
  void Serve(int fd);
  void Wait(std::chrono::milliseconds d);
  bool Answers();  // whether the call that arrives now is answered (SetAnswerOneIn)
  std::chrono::milliseconds CurrentDelay();

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<Mode> mode_{Mode::kNormal};
  std::atomic<bool> stopping_{false};
  std::atomic<int> replies_{0};

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  std::map<std::string, Table> tables_;      // guarded by mu_
  std::vector<Put> puts_;                    // guarded by mu_
  std::map<int, std::string> failures_;      // guarded by mu_: put number -> IOError message
  int put_count_ = 0;                        // guarded by mu_
  std::map<int, std::string> get_failures_;  // guarded by mu_: get number -> IOError message
  int get_count_ = 0;                        // guarded by mu_
  std::vector<Call> calls_;                  // guarded by mu_
  int accepts_ = 0;                          // guarded by mu_
  std::string record_path_;                  // guarded by mu_
  void RecordLocked(const Call& c);
  std::chrono::milliseconds delay_{0};      // guarded by mu_
  int32_t announce_rows_ = 1;               // guarded by mu_
  int32_t announce_value_ = 0;              // guarded by mu_
  std::chrono::milliseconds trickle_{100};  // guarded by mu_
  int32_t other_columns_ = 1;               // guarded by mu_
  int answer_one_in_ = 1;                   // guarded by mu_
  int arrived_ = 0;                         // guarded by mu_; calls counted for answer_one_in_
  std::vector<int> conn_fds_;               // guarded by mu_
  std::vector<std::thread> conns_;          // guarded by mu_
  std::vector<std::thread::id> ended_;      // guarded by mu_; threads of conns_ that end now
  std::thread acceptor_;

  friend class Handler;
};

// A gateway whose connects hang: a listener on 127.0.0.1 whose accept queue is full (never
// accepting), so that further connects wait until their time-out.
class FullListener {
 public:
  FullListener();
  ~FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  std::string address() const { return address_; }

 private:
  int fd_ = -1;
  std::vector<int> fillers_;  // the connects that fill the queue
  std::string address_;
};

}  // namespace peers
