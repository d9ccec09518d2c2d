#include "rulk/src/connection.h"

#include <sys/socket.h>

#include <cerrno>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "rulk/src/config.h"
#include "rulk/src/log.h"
#include "rulk/src/singleton.h"

namespace halcor::rulk {

namespace tt = apache::thrift::transport;

TConnection::TConnection(std::string host, int port) : host_(std::move(host)), port_(port) {
  socket_ = std::make_shared<tt::TSocket>(host_, port_);
  transport_ = std::make_shared<tt::TBufferedTransport>(socket_, 512, 512);
  // Bounded reads: a reply that announces a huge string or list (garbage, a broken gateway)
  // fails at once instead of allocating what it claims; replies must carry the version word.
  auto protocol = std::make_shared<apache::thrift::protocol::TBinaryProtocol>(
      transport_, kMaxStringBytes, kMaxContainerItems, true, true);
  client_ = std::make_shared<HbaseClient>(protocol);
  timer_ = std::make_unique<Timer>(Singleton<TimerManager>::instance().io());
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
    RULK_ERR("TConnection::open | open socket to %s:%d failed, exception: %s", host_.c_str(),
             port_, e.what());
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
}

bool TConnection::fetch() {
  RULK_TRACE("Timer::fetch");
  timer_->cancel();
  if (!transport_->isOpen()) return false;
  // A non-blocking peek of one byte (the byte stays in the socket) for this call only.
  char c;
  const ssize_t n = ::recv(socket_->getSocketFD(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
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
      if (conn->is_open() && conn->fetch()) break;
      conn.reset();  // dead: closes when its last reference goes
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

std::size_t TConnectionPool::idle(const std::string& host, int port) const {
  std::lock_guard lk(mu_);
  auto it = pools_.find(host + ":" + std::to_string(port));
  return it == pools_.end() ? 0 : it->second.size();
}

}  // namespace halcor::rulk
