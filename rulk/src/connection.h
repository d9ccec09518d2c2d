#pragma once
// TConnection: one client connection to one HBase Thrift gateway (socket, buffered transport of
// 512/512 bytes, binary protocol, generated client), created closed by the pool and used by one
// call at a time. TConnectionPool: idle connections per "host:port", handed out oldest first
// after a liveness probe (a non-blocking MSG_PEEK that must give EAGAIN), taken back only after
// a successful call, at most "rulk.conn_max_size" kept per key. A call that ended at its
// caller's own short budget after sending its whole request and before any of the reply came
// leaves a sound connection: it goes back too, owing that one reply, which the next call reads
// and drops before its own (a connection owes at most one; data waiting then counts as alive;
// while none has come the connection is passed over, not closed). The pool is thread-safe: one
// lock guards the map and every buffer; creating a connection does no network traffic.
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korrin/zandle/hbase/Hbase.h"
#include "rulk/src/timer.h"

namespace apache::thrift::transport {
class TSocket;
class TTransport;
}  // namespace apache::thrift::transport

namespace halcor::rulk {

class DeadlineSocket;
class BoundedProtocol;

using HbaseClient = korrin::zandle::hbase_thrift::HbaseClient;

// Largest string (a cell's value) and container a gateway reply may announce. Announced sizes
// are only upper limits: strings grow with the bytes that arrive, and a list or a map may hold no
// more items than the call can produce (set_list_limit).
inline constexpr int32_t kMaxStringBytes = 64 << 20;
inline constexpr int32_t kMaxContainerItems = 1 << 20;

// Reading and writing on a connection's socket under whole-phase deadlines: a request's writes
// all fall within the send time-out from its first write, a reply's reads within the receive
// time-out from its first read, however the peer spreads its bytes. Past the deadline the call
// fails with a Thrift time-out (TIMED_OUT).

// The clock those deadlines read: steady_clock::now unless a test sets another through
// rulk_testing.h.

class TConnection : public std::enable_shared_from_this<TConnection> {
 public:
  TConnection(std::string host, int port);
  ~TConnection();  // cancels its timer and closes
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  int open();   // 0, or -1 (logged); nothing when open already
  int close();  // 0, or -1 (logged)
  bool is_open() const;
  // Milliseconds; each at least 1 (0 would mean no time-out to the socket).
  void set_timeouts(int connect_ms, int send_ms, int recv_ms);
  // Cancels the timer; true when the transport is open, nothing waits to be read and the peer
  // has not closed.
  bool fetch();
  // What fetch does for a connection going back to the pool, whose liveness nobody would read:
  // the timer cancelled, no probe (a system call per call saved).
  void settle();

  // Lists and maps in the next replies longer than this are refused as soon as their count is
  // read
  // (kMaxContainerItems when never set).
  void set_list_limit(int32_t items);
  // The coming call's sends and reads end by this point whatever their time-outs
  // (time_point::max(): only the time-outs bound them).
  void set_call_deadline(std::chrono::steady_clock::time_point deadline);

  // After a call that timed out: true when the connection can serve the next call, because the
  // whole request went out and nothing of the reply came (the reply, when it comes, is read and
  // dropped before the next call's own); false when it must be closed (a reply cut in the
  // middle, or one owed already).
  bool keep_after_time_out();
  // True when the call that timed out had begun to read its reply (bytes of it came).
  bool reply_begun() const;
  // True when the connection owes an earlier call's reply.
  bool owes_reply() const;
  // True while a reply owed by an earlier call has not begun to arrive; the pool then hands out
  // another connection, so that no call waits on another caller's reply.
  bool reply_pending() const;

  HbaseClient& client() { return *client_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }

 private:
  std::string host_;
  int port_;
  std::shared_ptr<apache::thrift::transport::TSocket> socket_;
  std::shared_ptr<DeadlineSocket> timed_;  // over socket_: the call's deadlines
  std::shared_ptr<apache::thrift::transport::TTransport> transport_;
  std::shared_ptr<BoundedProtocol> protocol_;
  std::shared_ptr<HbaseClient> client_;
  std::unique_ptr<Timer> timer_;
  int applied_[3] = {-1, -1, -1};  // connect, send, receive ms last given to the socket
};

class TConnectionPool {
 public:
  TConnectionPool();  // max size from "rulk.conn_max_size" (50)
  explicit TConnectionPool(int max_size);

  // A live pooled connection or a new one (not opened); none when the max size is 0 or less.
  // Dead pooled connections are dropped; when all were dead a new one is made in this call.
  std::shared_ptr<TConnection> get_conn(const std::string& host, int port);
  std::shared_ptr<TConnection> create_conn(const std::string& host, int port);
  // Keeps the connection after status 0 while fewer than max size are idle; else drops it.
  void release_conn(std::shared_ptr<TConnection> conn, int status);

 private:
  const int max_size_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<std::shared_ptr<TConnection>>> pools_;  // guarded by mu_
};

}  // namespace halcor::rulk
