/*
 * Sends Flume events to an agent through a Thrift client and turns the exceptions Thrift throws
 * into status values. Prepare stacks socket, framed transport, compact protocol and client in
 * impl_; Connect opens that stack and records the descriptor in fd_; the append calls then copy
 * events into wire form and send them. Interrupt touches only fd_ and interrupted_, both under
 * fd_mu_, and leaves impl_ alone, which lets it run while another thread is inside a call.
 */
#include "korrin/internal/flume/connection.h"

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <exception>

#include <thrift/TConfiguration.h>
#include <thrift/Thrift.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "ThriftSourceProtocol.h"
#include "korrin/internal/flume/thrift_output.h"

namespace korrin::flume {

namespace th = apache::thrift;

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// The socket is held beside the transport that wraps it because its descriptor and open state are
// asked of it directly.
struct Connection::Impl {
  std::shared_ptr<th::transport::TSocket> socket;
  std::shared_ptr<th::transport::TTransport> transport;  // framed, over socket
  std::unique_ptr<gen::ThriftSourceProtocolClient> client;
};

Connection::Connection(std::string host, std::string port)
    : Connection(std::move(host), std::move(port), Options{}) {}

// The arguments have been moved from by the time address_ is built, so it reads host_ and port_,
// which must stay declared before it.
Connection::Connection(std::string host, std::string port, Options options)
    : host_(std::move(host)),
      port_(std::move(port)),
      address_(JoinHostPort(host_, port_)),
      options_(options) {}

Connection::~Connection() { Close(); }

namespace {

std::string What(const std::exception& e) { return e.what(); }

// Resolution failure text, or "" when host and port resolve to at least one TCP address.
std::string Resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is taken as a number only, with no lookup of service names.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (res) freeaddrinfo(res);
  if (rc != 0) return gai_strerror(rc);
  return "";
}

}  // namespace

base::Status Connection::Prepare() {
  RouteThriftOutput();  // libthrift's own lines pass the repeat limit (thrift_output.h)
  // A repeated Prepare drops the old connection first, so after any failure below prepared() is
  // false.
  Close();
  int port = 0;
  auto [end, ec] = std::from_chars(port_.data(), port_.data() + port_.size(), port);
  // from_chars stops at the first character that does not fit, so "12x" yields 12 and only the
  // check on end refuses it.
  if (ec != std::errc() || end != port_.data() + port_.size() || port < 1 || port > 65535) {
    return base::Status("invalid port \"" + port_ + "\" for " + address_);
  }
  if (std::string err = Resolve(host_, port_); !err.empty()) {
    return base::Status("cannot resolve " + address_ + ": " + err);
  }
  try {
    auto impl = std::make_unique<Impl>();
    impl->socket = std::make_shared<th::transport::TSocket>(host_, port);
    const int ms = static_cast<int>(options_.timeout.count());
    impl->socket->setConnTimeout(ms);
    impl->socket->setRecvTimeout(ms);
    impl->socket->setSendTimeout(ms);
    auto config = std::make_shared<th::TConfiguration>();
    config->setMaxFrameSize(options_.max_frame_bytes);
    impl->transport = std::make_shared<th::transport::TFramedTransport>(impl->socket, config);
    auto protocol = std::make_shared<th::protocol::TCompactProtocol>(impl->transport);
    impl->client = std::make_unique<gen::ThriftSourceProtocolClient>(protocol);
    // Set last, so an exception halfway through leaves no partly built connection behind.
    impl_ = std::move(impl);
  } catch (const std::exception& e) {
    return base::Status(What(e));
  }
  return {};
}

bool Connection::prepared() const { return impl_ != nullptr; }

base::Status Connection::Connect() {
  if (!impl_) {
    if (base::Status s = Prepare(); !s.ok()) return s;
  }
  if (impl_->socket->isOpen()) return {};
  if (interrupted()) return base::Status("flume connection to " + address_ + " is stopping");
  try {
    impl_->transport->open();
  } catch (const std::exception& e) {
    return base::Status(What(e));
  }
  std::lock_guard lk(fd_mu_);
  fd_ = static_cast<int>(impl_->socket->getSocketFD());
  // While open() runs, fd_ is still -1 and Interrupt can only set the flag. The shared lock means
  // that either Interrupt sees the new descriptor or this line sees the flag. Connect still
  // returns success then, and the next call fails.
  if (interrupted_) ::shutdown(fd_, SHUT_RDWR);  // a stop came while it connected
  return {};
}

void Connection::Interrupt() {
  std::lock_guard lk(fd_mu_);
  interrupted_ = true;
  // Shutdown wakes a blocked call but keeps the descriptor number in use; closing it here could
  // let the system reuse it under the other thread.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool Connection::interrupted() const {
  std::lock_guard lk(fd_mu_);
  return interrupted_;
}

bool Connection::IsOpen() const { return impl_ && impl_->socket->isOpen(); }

void Connection::Close() {
  if (!impl_) return;
  {
    std::lock_guard lk(fd_mu_);
    // Forgotten before the socket is closed, so a late Interrupt cannot shut down another file
    // that was given the same number. interrupted_ is kept.
    fd_ = -1;
  }
  try {
    impl_->transport->close();
  } catch (...) {
  }
  impl_.reset();
}

namespace {

gen::ThriftFlumeEvent ToWire(const Event& e) {
  gen::ThriftFlumeEvent w;
  w.headers = e.headers;
  w.body = e.body;
  return w;
}

}  // namespace

base::Result<AgentStatus> Connection::Append(const Event& event) {
  // Also keeps impl_ from being used while null, before Prepare or after Close.
  if (!IsOpen()) return base::Status("flume connection to " + address_ + " is not open");
  try {
    return static_cast<AgentStatus>(impl_->client->append(ToWire(event)));
  } catch (const std::exception& e) {
    return base::Status(What(e));
  }
}

// One status covers the whole batch. An empty batch is still sent as a call.
base::Result<AgentStatus> Connection::AppendBatch(std::span<const Event> events) {
  if (!IsOpen()) return base::Status("flume connection to " + address_ + " is not open");
  try {
    std::vector<gen::ThriftFlumeEvent> wire;
    wire.reserve(events.size());
    for (const auto& e : events) wire.push_back(ToWire(e));
    return static_cast<AgentStatus>(impl_->client->appendBatch(wire));
  } catch (const std::exception& e) {
    return base::Status(What(e));
  }
}

}  // namespace korrin::flume
