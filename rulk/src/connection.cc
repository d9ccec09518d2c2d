#include "rulk/src/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/protocol/TVirtualProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>
#include <thrift/transport/TVirtualTransport.h>

#include "rulk/src/config.h"
#include "rulk/src/log.h"
#include "rulk/src/singleton.h"

namespace halcor::rulk {

namespace tt = apache::thrift::transport;
namespace tp = apache::thrift::protocol;

namespace {

using DeadlineNow = std::chrono::steady_clock::time_point (*)();
std::atomic<DeadlineNow> g_deadline_now{nullptr};
std::chrono::steady_clock::time_point DeadlineClock() {
  const DeadlineNow now = g_deadline_now.load(std::memory_order_relaxed);
  return now != nullptr ? now() : std::chrono::steady_clock::now();
}
}  // namespace

void TEST_SetDeadlineClock(DeadlineNow now) { g_deadline_now.store(now); }

class DeadlineSocket : public tt::TVirtualTransport<DeadlineSocket> {
 public:
  explicit DeadlineSocket(std::shared_ptr<tt::TSocket> socket) : socket_(std::move(socket)) {}

  void set_timeouts(int send_ms, int recv_ms) {
    send_ms_ = send_ms;
    recv_ms_ = recv_ms;
  }
  // No phase of the coming call ends later than this (time_point::max(): no such bound).
  void set_call_deadline(std::chrono::steady_clock::time_point deadline) {
    call_deadline_ = deadline;
  }
  bool isOpen() const override { return socket_->isOpen(); }
  bool peek() override { return socket_->peek(); }
  void open() override {
    phase_ = Phase::kIdle;
    socket_->open();
  }
  void close() override {
    phase_ = Phase::kIdle;
    socket_->close();
  }
  // The last call sent its whole request and nothing of its reply came: the stream stands
  // between two messages.
  bool between_messages() const { return phase_ == Phase::kReading && phase_bytes_ == 0; }
  bool reading_began() const { return phase_ == Phase::kReading && phase_bytes_ > 0; }
  // A whole message was read; `ahead` bytes beyond it wait in the buffer above.
  void message_read(std::uint32_t ahead) { phase_bytes_ = ahead; }

  uint32_t read(uint8_t* buf, uint32_t len) {
    if (phase_ != Phase::kReading) {
      Begin(Phase::kReading, recv_ms_);
      phase_bytes_ = 0;
    }
    const int fd = Fd();
    for (;;) {
      // Checked before every read, not only before a wait: a reply that keeps arriving (a large
      // cell at full speed) never makes a read wait.
      CheckDeadline("recv");
      const ssize_t n = ::recv(fd, buf, len, MSG_DONTWAIT);
      if (n >= 0) {  // 0: the peer closed
        phase_bytes_ += static_cast<std::uint64_t>(n);
        return static_cast<uint32_t>(n);
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        Wait(fd, POLLIN, "recv");
        continue;
      }
      if (err == ECONNRESET) return 0;
      throw tt::TTransportException(
          err == ENOTCONN ? tt::TTransportException::NOT_OPEN : tt::TTransportException::UNKNOWN,
          "recv()", err);
    }
  }

  void write(const uint8_t* buf, uint32_t len) {
    if (phase_ != Phase::kWriting) Begin(Phase::kWriting, send_ms_);
    const int fd = Fd();
    uint32_t done = 0;
    while (done < len) {
      CheckDeadline("send");
      const ssize_t n = ::send(fd, buf + done, len - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<uint32_t>(n);
        continue;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        Wait(fd, POLLOUT, "send");
        continue;
      }
      throw tt::TTransportException(err == EPIPE || err == ECONNRESET || err == ENOTCONN
                                        ? tt::TTransportException::NOT_OPEN
                                        : tt::TTransportException::UNKNOWN,
                                    "write() send()", err);
    }
  }

 private:
  enum class Phase { kIdle, kWriting, kReading };
  using SteadyClock = std::chrono::steady_clock;

  int Fd() const {
    if (!socket_->isOpen()) {
      throw tt::TTransportException(tt::TTransportException::NOT_OPEN, "Called on a closed socket");
    }
    return socket_->getSocketFD();
  }
  void Begin(Phase phase, int ms) {
    phase_ = phase;
    deadline_ =
        std::min(DeadlineClock() + std::chrono::milliseconds(std::max(ms, 1)), call_deadline_);
  }
  void CheckDeadline(const char* what) const {
    if (DeadlineClock() > deadline_) {
      throw tt::TTransportException(tt::TTransportException::TIMED_OUT,
                                    std::string(what) + " timed out");
    }
  }
  // Waits until the socket is ready or the phase's deadline has passed (a time-out).
  void Wait(int fd, short events, const char* what) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - DeadlineClock());
      // Rounded up: a wait of less than a millisecond is not cut to a busy poll.
      const int ms = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
      if (left.count() < 0) {
        throw tt::TTransportException(tt::TTransportException::TIMED_OUT,
                                      std::string(what) + " timed out");
      }
      pollfd p{fd, events, 0};
      const int r = ::poll(&p, 1, ms);
      if (r > 0) return;
      if (r < 0 && errno != EINTR) {
        throw tt::TTransportException(tt::TTransportException::UNKNOWN, "poll()", errno);
      }
    }
  }

  std::shared_ptr<tt::TSocket> socket_;
  int send_ms_ = 3000;
  int recv_ms_ = 3000;
  Phase phase_ = Phase::kIdle;
  std::uint64_t phase_bytes_ = 0;  // bytes read in the reading phase
  SteadyClock::time_point deadline_{};
  SteadyClock::time_point call_deadline_ = SteadyClock::time_point::max();
};

// The binary protocol with memory that follows the bytes: a string grows as its bytes arrive
// (its announced length only has to be within kMaxStringBytes), and a list or a map may announce
// no more items than the call can produce (refused when its count is read, before anything is
// allocated for its items).
class BoundedProtocol : public tp::TVirtualProtocol<BoundedProtocol, tp::TBinaryProtocol> {
 public:
  explicit BoundedProtocol(std::shared_ptr<tt::TTransport> trans)
      : tp::TVirtualProtocol<BoundedProtocol, tp::TBinaryProtocol>(trans), in_(std::move(trans)) {
    setStringSizeLimit(kMaxStringBytes);
    setContainerSizeLimit(kMaxContainerItems);
    setStrict(true, true);
  }

  void set_list_limit(int32_t items) { list_limit_ = items; }
  // The next reply read is one of an earlier call that ended without it: read and dropped
  // before the coming call's own.
  void owe_reply() { ++owed_; }
  int owed() const { return owed_; }
  // Called after an owed reply was read and dropped.
  void on_dropped(std::function<void()> fn) { on_dropped_ = std::move(fn); }

  uint32_t readMessageBegin(std::string& name, tp::TMessageType& type, int32_t& seqid) {
    while (owed_ > 0) {
      const int32_t limit = list_limit_;
      list_limit_ = std::max(list_limit_, 1);  // a reply of any call: one row, one cell
      ReadMessageBegin(name, type, seqid);
      skip(tp::T_STRUCT);
      readMessageEnd();
      list_limit_ = limit;
      --owed_;
      if (on_dropped_) on_dropped_();
    }
    return ReadMessageBegin(name, type, seqid);
  }
  uint32_t readString(std::string& str) { return ReadBytes(str); }
  uint32_t readBinary(std::string& str) { return ReadBytes(str); }
  uint32_t readListBegin(tp::TType& elem, uint32_t& size) {
    const uint32_t n = tp::TBinaryProtocol::readListBegin(elem, size);
    Limit("list", size);
    return n;
  }
  // A map (a row's cells) is held to the same count before any of its items is read.
  uint32_t readMapBegin(tp::TType& key, tp::TType& value, uint32_t& size) {
    const uint32_t n = tp::TBinaryProtocol::readMapBegin(key, value, size);
    Limit("map", size);
    return n;
  }

 private:
  uint32_t ReadMessageBegin(std::string& name, tp::TMessageType& type, int32_t& seqid) {
    int32_t word = 0;
    uint32_t n = readI32(word);
    if (word >= 0) {
      throw tp::TProtocolException(tp::TProtocolException::BAD_VERSION,
                                   "No version identifier... old protocol client in strict mode?");
    }
    if ((word & static_cast<int32_t>(VERSION_MASK)) != VERSION_1) {
      throw tp::TProtocolException(tp::TProtocolException::BAD_VERSION, "Bad version identifier");
    }
    type = static_cast<tp::TMessageType>(word & 0x000000ff);
    n += readString(name);
    n += readI32(seqid);
    return n;
  }
  void Limit(const char* what, uint32_t size) const {
    if (size > static_cast<uint32_t>(list_limit_)) {
      throw tp::TProtocolException(tp::TProtocolException::SIZE_LIMIT,
                                   std::string(what) + " of " + std::to_string(size) +
                                       " items, more than the " + std::to_string(list_limit_) +
                                       " the call can produce");
    }
  }
  uint32_t ReadBytes(std::string& str) {
    int32_t size = 0;
    uint32_t n = readI32(size);
    if (size < 0) throw tp::TProtocolException(tp::TProtocolException::NEGATIVE_SIZE);
    if (size > kMaxStringBytes) throw tp::TProtocolException(tp::TProtocolException::SIZE_LIMIT);
    str.clear();
    // In pieces: a peer that announces megabytes and sends a few bytes costs a few bytes.
    constexpr uint32_t kPiece = 64 << 10;
    uint32_t left = static_cast<uint32_t>(size);
    while (left > 0) {
      const uint32_t take = std::min(left, kPiece);
      const std::size_t at = str.size();
      str.resize(at + take);
      in_->readAll(reinterpret_cast<uint8_t*>(&str[at]), take);
      left -= take;
    }
    return n + static_cast<uint32_t>(size);
  }

  std::shared_ptr<tt::TTransport> in_;
  int32_t list_limit_ = kMaxContainerItems;
  int owed_ = 0;  // replies of earlier calls still to come, oldest first
  std::function<void()> on_dropped_;
};

// The buffered transport, telling how many read bytes it holds.
class BufferedTransport final : public tt::TBufferedTransport {
 public:
  using tt::TBufferedTransport::TBufferedTransport;
  std::uint32_t buffered() const { return static_cast<std::uint32_t>(rBound_ - rBase_); }
};

TConnection::TConnection(std::string host, int port) : host_(std::move(host)), port_(port) {
  socket_ = std::make_shared<tt::TSocket>(host_, port_);
  timed_ = std::make_shared<DeadlineSocket>(socket_);
  auto buffered = std::make_shared<BufferedTransport>(timed_, 512, 512);
  transport_ = buffered;
  // Bounded reads: a reply that announces a huge string or list (garbage, a broken gateway)
  // fails at once instead of allocating what it claims; replies must carry the version word.
  protocol_ = std::make_shared<BoundedProtocol>(transport_);
  // What comes after a dropped reply belongs to the call that reads it: its own reply begins.
  protocol_->on_dropped([timed = timed_.get(), buffered = buffered.get()] {
    timed->message_read(buffered->buffered());
  });
  client_ = std::make_shared<HbaseClient>(protocol_);
  timer_ = std::make_unique<Timer>(Singleton<TimerManager>::instance().io());
}

void TConnection::set_list_limit(int32_t items) { protocol_->set_list_limit(items); }

void TConnection::set_call_deadline(std::chrono::steady_clock::time_point deadline) {
  timed_->set_call_deadline(deadline);
}

TConnection::~TConnection() {
  timer_->cancel();
  close();
}

int TConnection::open() {
  try {
    if (!transport_->isOpen()) transport_->open();
    return 0;
  } catch (const std::exception& e) {
    RULK_ERR("TConnection::open | open socket to %s:%d failed, exception: %s", host_.c_str(), port_,
             e.what());
    return -1;
  }
}

int TConnection::close() {
  try {
    if (transport_->isOpen()) transport_->close();
    return 0;
  } catch (const std::exception& e) {
    RULK_ERR("TConnection::close | close socket to %s:%d failed, exception: %s", host_.c_str(),
             port_, e.what());
    return -1;
  }
}

bool TConnection::is_open() const { return transport_->isOpen(); }

void TConnection::set_timeouts(int connect_ms, int send_ms, int recv_ms) {
  connect_ms = std::max(connect_ms, 1);
  send_ms = std::max(send_ms, 1);
  recv_ms = std::max(recv_ms, 1);
  // Each setter is a system call on an open socket: only changes reach it.
  if (connect_ms != applied_[0]) socket_->setConnTimeout(connect_ms);
  if (send_ms != applied_[1]) socket_->setSendTimeout(send_ms);
  if (recv_ms != applied_[2]) socket_->setRecvTimeout(recv_ms);
  applied_[0] = connect_ms;
  applied_[1] = send_ms;
  applied_[2] = recv_ms;
  timed_->set_timeouts(send_ms, recv_ms);
}

bool TConnection::fetch() {
  RULK_TRACE("Timer::fetch");
  timer_->cancel();
  if (!transport_->isOpen()) return false;
  // A non-blocking peek of one byte (the byte stays in the socket) for this call only.
  char c;
  const ssize_t n = ::recv(socket_->getSocketFD(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  // Waiting data is the reply an earlier call left behind when one is owed.
  if (n > 0) return protocol_->owed() > 0;
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool TConnection::reply_pending() const {
  if (protocol_->owed() == 0 || !transport_->isOpen()) return false;
  char c;
  const ssize_t n = ::recv(socket_->getSocketFD(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool TConnection::reply_begun() const { return timed_->reading_began(); }

bool TConnection::owes_reply() const { return protocol_->owed() > 0; }

bool TConnection::keep_after_time_out() {
  if (!transport_->isOpen() || !timed_->between_messages() || protocol_->owed() > 0) return false;
  protocol_->owe_reply();
  return true;
}

void TConnection::settle() {
  RULK_TRACE("Timer::fetch");
  timer_->cancel();
}

TConnectionPool::TConnectionPool()
    : TConnectionPool(Settings().get_int_val("rulk.conn_max_size", 50)) {}

TConnectionPool::TConnectionPool(int max_size) : max_size_(max_size) {}

std::shared_ptr<TConnection> TConnectionPool::get_conn(const std::string& host, int port) {
  RULK_TRACE("TConnectionPool::get_conn");
  std::shared_ptr<TConnection> conn;
  if (max_size_ > 0) {
    const std::string key = host + ":" + std::to_string(port);
    // Connections whose owed reply has not begun to arrive: a call on one would first wait for
    // another caller's reply, so they are passed over for this call and kept.
    std::vector<std::shared_ptr<TConnection>> pending;
    for (;;) {
      std::unique_lock lk(mu_);
      auto it = pools_.find(key);
      if (it == pools_.end() || it->second.empty()) {
        conn = create_conn(host, port);
        break;
      }
      conn = std::move(it->second.front());
      it->second.pop_front();
      lk.unlock();
      if (conn->is_open() && conn->reply_pending()) {
        pending.push_back(std::move(conn));
        continue;
      }
      if (conn->is_open() && conn->fetch()) break;
      conn.reset();  // dead: closes when its last reference goes
    }
    if (!pending.empty()) {
      std::lock_guard lk(mu_);
      auto& buf = pools_[key];
      for (auto& p : pending) {
        if (static_cast<int>(buf.size()) < max_size_) buf.push_back(std::move(p));
      }
    }
  }
  if (conn) {
    RULK_INF("TConnectionPool::get_conn | get connection(%s:%d)", host.c_str(), port);
  } else {
    RULK_ERR("TConnectionPool::get_conn | get null connectioin(%s:%d)", host.c_str(), port);
  }
  return conn;
}

std::shared_ptr<TConnection> TConnectionPool::create_conn(const std::string& host, int port) {
  RULK_TRACE("TConnectionPool::create_conn");
  return std::make_shared<TConnection>(host, port);
}

void TConnectionPool::release_conn(std::shared_ptr<TConnection> conn, int status) {
  RULK_TRACE("TConnectionPool::release_conn");
  if (!conn) return;
  if (status != 0) {
    RULK_ERR("TConnectionPool::release_conn | error connection %s:%d ", conn->host().c_str(),
             conn->port());
    return;
  }
  const std::string key = conn->host() + ":" + std::to_string(conn->port());
  std::lock_guard lk(mu_);
  auto& buf = pools_[key];
  if (static_cast<int>(buf.size()) < max_size_) {
    conn->settle();
    buf.push_back(std::move(conn));
  }
}

}  // namespace halcor::rulk
