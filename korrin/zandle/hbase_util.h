#pragma once
// Event media in HBase. The shared HBase client speaks the HBase Thrift (version 1) gateway
// protocol (binary protocol over a buffered socket) to the gateway that ZK_HOSTS names
// ("host[:port]", port 9090 when absent). HbaseHub holds the shared client and runs the check
// task that rebuilds it when a check put times out. hbaseUtil is one task's writer: it puts
// each medium of an event into the hourly table of its sid and leaves the length in the event.
//
// Thread-safety: HbaseClient and HbaseHub are thread-safe; an hbaseUtil belongs to one task.
// Puts block for at most their deadline. The process-wide hub (NewHbaseUtil) lives to process
// end with its check task, as the library's senders do.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "korrin/zandle/event.h"

struct evp_md_ctx_st;

namespace korrin::zandle {

class HbaseClient {
 public:
  struct Options {
    std::string zk_hosts;   // the gateway, "host[:port]"
    int flush_interval_ms;  // HBASE_INTERVAL
    int rpc_queue_size;     // consumerClientNum / 2
  };
  explicit HbaseClient(Options options);
  ~HbaseClient();
  HbaseClient(const HbaseClient&) = delete;
  HbaseClient& operator=(const HbaseClient&) = delete;

  // Writes one cell (family:qualifier = value) of the row. Concurrent calls use separate
  // connections. Errors: the gateway's IOError or IllegalArgument message, a transport failure,
  // or a text containing "deadline exceeded" when the deadline passes first.
  base::Status Put(const std::string& table, const std::string& row, const std::string& family,
                   const std::string& qualifier, const std::string& value,
                   std::chrono::steady_clock::time_point deadline);
  // Closes every connection; puts in flight fail, later puts fail at once.
  void Close();

 private:
  struct Conn;
  // An idle connection, or a new one connected before the deadline.
  std::unique_ptr<Conn> Take(std::chrono::steady_clock::time_point deadline, base::Status* error);
  void Give(std::unique_ptr<Conn> conn);

  const Options options_;
  std::string host_;  // parsed from zk_hosts
  int port_ = 9090;
  std::string address_error_;  // non-empty: zk_hosts cannot be used
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_
  std::set<int> busy_fds_;                   // guarded by mu_: sockets of puts in flight
  bool closed_ = false;                      // guarded by mu_
};

// The shared HBase client and its check task.
class HbaseHub {
 public:
  struct Options {
    base::Clock* clock = &base::Clock::Real();  // drives the check period and the hour name
    std::chrono::seconds check_period{300};
    std::chrono::milliseconds check_deadline{60000};
  };
  HbaseHub(HbaseClient::Options client_options, Options options);
  ~HbaseHub();  // stops the check task
  HbaseHub(const HbaseHub&) = delete;
  HbaseHub& operator=(const HbaseHub&) = delete;

  // The current client, whole: either the one before or the one after a rebuild.
  std::shared_ptr<HbaseClient> client() const;
  void StartCheckTask();
  // One round of the check task: a put of "hell" into the current hour's table; a put that
  // times out logs and rebuilds the client with the same settings.
  void CheckOnce();

 private:
  const HbaseClient::Options client_options_;
  const Options options_;
  mutable std::mutex mu_;
  std::shared_ptr<HbaseClient> client_;  // guarded by mu_
  std::jthread check_task_;
};

// One task's HBase media writer.
class hbaseUtil {
 public:
  explicit hbaseUtil(HbaseHub* hub);  // hub not owned; may be null (every upload then fails)
  ~hbaseUtil();
  hbaseUtil(const hbaseUtil&) = delete;
  hbaseUtil& operator=(const hbaseUtil&) = delete;

  // Puts each medium (header, line feed, data) into row md5(sid)[0:8]+sid of the sid's hourly
  // table; each stored medium keeps the decimal text of its length. Stops at the first failure.
  base::Status UploadMedia(EventData& ev);
  void Close() {}  // the shared client stays open

  // The row key of a sid: the first 8 hexadecimal digits of its MD5, then the sid.
  std::string RowKey(std::string_view sid);

 private:
  HbaseHub* hub_;
  evp_md_ctx_st* hasher_;  // reused for every row key
  std::string buffer_;     // reused for every cell value
};

// The settings of the shared client from the library state: ZK_HOSTS, HBASE_INTERVAL and an RPC
// queue of consumerClientNum / 2.
HbaseClient::Options SharedHbaseOptions();

// The first call makes the shared client from ZK_HOSTS, HBASE_INTERVAL and consumerClientNum / 2
// and starts the check task (once, however many tasks call at the same time).
std::unique_ptr<hbaseUtil> NewHbaseUtil();

// Levels of the gateway client's own log entries, forwarded by lHook.
enum class HookLevel { kPanic, kFatal, kError, kWarning, kInfo, kDebug, kTrace };
// Forwards one entry of the gateway client's log: panic, fatal and error to the error log (the
// line as the whole message), info and debug with the library's prefix; others dropped.
void lHook(HookLevel level, std::string_view line);
// Takes the Thrift library's own output (otherwise written to standard error) through the
// process's one setting (korrin/internal/flume/thrift_output.h, with its repeat limit) and offers
// lHook as its sink: a host program's own sink comes first.
void InstallThriftLogHook();

}  // namespace korrin::zandle
