/*
 * Carries bytes over a TCP socket, through a read and write buffer, or from a string in memory,
 * and returns each failure as an Error. ReadAll loops over whichever Read the transport has, since
 * one Read may give fewer bytes than asked. BufferedTransport refills its read buffer from the
 * inner transport only when it is empty, and holds small writes until Flush or until the next
 * write would not fit. The socket must be opened before it is read or written, and the buffer and
 * its inner transport must be used as one stream.
 */
#include "calc/internal/rmq_adapter/transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace calc::rmq_adapter {
namespace {

Error Eof() { return Error::Transport(kTransportEndOfFile, "EOF"); }

std::string Errno(int e) { return std::strerror(e); }

// Connects fd to addr within timeout (0: no limit).
int ConnectWithin(int fd, const addrinfo* ai, std::chrono::milliseconds timeout) {
  int flags = fcntl(fd, F_GETFL, 0);
  // Non-blocking mode makes connect return at once with EINPROGRESS, so that poll can bound the
  // wait.
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
  int err = rc == 0 ? 0 : errno;
  if (err == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // poll takes a negative time as no limit; passing the 0 through would make it return at once.
    const int wait = timeout.count() > 0 ? static_cast<int>(timeout.count()) : -1;
    do {
      rc = poll(&p, 1, wait);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return ETIMEDOUT;
    if (rc < 0) return errno;
    socklen_t len = sizeof err;
    // A writable socket only means that the attempt has ended. SO_ERROR holds its outcome and
    // replaces EINPROGRESS in err, with 0 for success.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  }
  if (err != 0) return err;
  // Read and Write take EAGAIN as an expired time-out, so the socket has to block again from here
  // on.
  if (fcntl(fd, F_SETFL, flags) != 0) return errno;
  return 0;
}

}  // namespace

// For len 10, a Read that gives 4 bytes is followed by one for the other 6. The loop relies on
// Read giving at least one byte or an error; after an error the bytes already taken are gone from
// the stream.
Error Transport::ReadAll(uint8_t* buf, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    std::size_t got = 0;
    if (Error e = Read(buf + done, len - done, &got); !e.ok()) return e;
    done += got;
  }
  return {};
}

Socket::Socket(std::string host, std::string port, std::chrono::milliseconds timeout)
    : host_(std::move(host)), port_(std::move(port)), timeout_(timeout) {}

Socket::~Socket() { (void)Close(); }

Error Socket::Open() {
  if (fd_ >= 0) return Error::Transport(kTransportAlreadyOpen, "socket already open");
  const std::string where = host_ + ":" + port_;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host_.c_str(), port_.c_str(), &hints, &list); rc != 0) {
    return Error::Transport(kTransportNotOpen, "cannot resolve " + where + ": " + gai_strerror(rc));
  }
  int last = 0;
  // Addresses are tried in the resolver's order, each with the full time-out, and the first that
  // connects is kept. If none does, the last failure decides the error type and text.
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = errno;
      continue;
    }
    last = ConnectWithin(fd, ai, timeout_);
    if (last == 0) {
      fd_ = fd;
      break;
    }
    close(fd);
  }
  freeaddrinfo(list);
  if (fd_ < 0) {
    const int type = last == ETIMEDOUT ? kTransportTimedOut : kTransportNotOpen;
    return Error::Transport(type, "cannot connect to " + where + ": " + Errno(last));
  }
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (timeout_.count() > 0) {
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 us; tv_usec must stay below one million.
    tv.tv_sec = static_cast<time_t>(timeout_.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout_.count() % 1000) * 1000);
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  return {};
}

Error Socket::Close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  // Cleared before close, so a failed close is not tried again on a number that may by then belong
  // to another file.
  fd_ = -1;
  if (close(fd) != 0) return Error::Transport(kTransportUnknown, "close: " + Errno(errno));
  return {};
}

Error Socket::Read(uint8_t* buf, std::size_t len, std::size_t* got) {
  *got = 0;
  if (fd_ < 0) return Error::Transport(kTransportNotOpen, "socket not open");
  for (;;) {
    ssize_t n = recv(fd_, buf, len, 0);
    if (n > 0) {
      *got = static_cast<std::size_t>(n);
      return {};
    }
    if (n == 0) return Eof();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return Error::Transport(kTransportTimedOut, "read timeout");
    }
    return Error::Transport(kTransportUnknown, "read: " + Errno(errno));
  }
}

Error Socket::Write(const uint8_t* buf, std::size_t len) {
  if (fd_ < 0) return Error::Transport(kTransportNotOpen, "socket not open");
  std::size_t done = 0;
  while (done < len) {
    // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE, which ends the process
    // by default; now it is an ordinary error.
    ssize_t n = send(fd_, buf + done, len - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return Error::Transport(kTransportTimedOut, "write timeout");
    }
    return Error::Transport(kTransportUnknown, "write: " + Errno(errno));
  }
  return {};
}

// A size of 0 becomes 1, so a refill has room. rbuf_ is sized from size_, which must therefore
// stay declared before it.
BufferedTransport::BufferedTransport(Transport& inner, std::size_t buffer_size)
    : inner_(inner), size_(std::max<std::size_t>(buffer_size, 1)), rbuf_(size_) {
  wbuf_.reserve(size_);
}

Error BufferedTransport::Read(uint8_t* buf, std::size_t len, std::size_t* got) {
  *got = 0;
  if (len == 0) return {};
  if (rpos_ == rend_) {
    rpos_ = rend_ = 0;
    // The buffer is empty here, so a large read can go straight to the caller's memory without
    // overtaking older bytes.
    if (len >= size_) return inner_.Read(buf, len, got);
    std::size_t n = 0;
    if (Error e = inner_.Read(rbuf_.data(), size_, &n); !e.ok()) return e;
    rend_ = n;
  }
  const std::size_t n = std::min(len, rend_ - rpos_);
  std::memcpy(buf, rbuf_.data() + rpos_, n);
  rpos_ += n;
  *got = n;
  return {};
}

Error BufferedTransport::Write(const uint8_t* buf, std::size_t len) {
  // With size 10 and 7 bytes held, 3 more fill the buffer and stay; 4 more send the 7 first. A
  // write of size_ or more thus finds wbuf_ empty and can go out directly, in order.
  if (wbuf_.size() + len > size_ && !wbuf_.empty()) {
    Error e = inner_.Write(wbuf_.data(), wbuf_.size());
    wbuf_.clear();
    if (!e.ok()) return e;
  }
  if (len >= size_) return inner_.Write(buf, len);
  wbuf_.insert(wbuf_.end(), buf, buf + len);
  return {};
}

Error BufferedTransport::Flush() {
  if (!wbuf_.empty()) {
    // A failed write leaves the stream broken; what was buffered is not sent again.
    Error e = inner_.Write(wbuf_.data(), wbuf_.size());
    wbuf_.clear();
    if (!e.ok()) return e;
  }
  return inner_.Flush();
}

uint64_t BufferedTransport::RemainingBytes() const {
  const uint64_t inner = inner_.RemainingBytes();
  const uint64_t buffered = rend_ - rpos_;
  // A stream reports the maximum, and adding the buffered count would wrap round to a small
  // number.
  return inner > std::numeric_limits<uint64_t>::max() - buffered ? inner : inner + buffered;
}

Error MemoryTransport::Read(uint8_t* buf, std::size_t len, std::size_t* got) {
  *got = 0;
  // Asking for nothing succeeds even at the end of the input; only a read that wants bytes gets
  // end of file.
  if (len == 0) return {};
  if (pos_ >= input_.size()) return Eof();
  const std::size_t n = std::min(len, input_.size() - pos_);
  std::memcpy(buf, input_.data() + pos_, n);
  pos_ += n;
  *got = n;
  return {};
}

Error MemoryTransport::Write(const uint8_t* buf, std::size_t len) {
  output_.append(reinterpret_cast<const char*>(buf), len);
  return {};
}

}  // namespace calc::rmq_adapter
