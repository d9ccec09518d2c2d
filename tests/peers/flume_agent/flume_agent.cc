/*
 * Accepts framed Thrift calls on loopback, keeps the events they carry and answers each call as
 * scripted. Listen starts the accept thread, AcceptLoop starts a thread per connection, and Serve
 * on that thread decodes a frame, takes a reply from NextReply, records the call and then sends or
 * withholds the answer. These threads and the test's own calls share the script, the records and
 * the descriptors under mu_. Threads are joined only with mu_ released, since AcceptLoop and Serve
 * lock it themselves. The Base64 pair works on plain strings and needs no agent.
 */
#include "tests/peers/flume_agent/flume_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "ThriftSourceProtocol.h"

namespace flume_agent {

namespace gen = korrin::flume::gen;
namespace th = apache::thrift;

namespace {

constexpr uint32_t kMaxFrame = 16384000;

struct NamedReply {
  Reply reply;
  const char* name;
};
constexpr NamedReply kReplies[] = {{Reply::kOk, "OK"},          {Reply::kFailed, "FAILED"},
                                   {Reply::kError, "ERROR"},    {Reply::kUnknown, "UNKNOWN"},
                                   {Reply::kStall, "STALL"},    {Reply::kCloseMidReply, "CLOSE"},
                                   {Reply::kGarbage, "GARBAGE"}};

bool ReadFull(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would by default end the whole process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::string Framed(const std::string& payload) {
  const uint32_t be = htonl(static_cast<uint32_t>(payload.size()));
  std::string frame(reinterpret_cast<const char*>(&be), 4);
  return frame + payload;
}

// A reply message for method/seqid carrying status.
std::string ReplyFrame(const std::string& method, int32_t seqid, gen::Status::type status) {
  auto buf = std::make_shared<th::transport::TMemoryBuffer>();
  th::protocol::TCompactProtocol proto(buf);
  proto.writeMessageBegin(method, th::protocol::T_REPLY, seqid);
  if (method == "append") {
    gen::ThriftSourceProtocol_append_result r;
    r.success = status;
    // Thrift's generated write leaves out a success field that is not marked as set, and the
    // client would see a reply without a result.
    r.__isset.success = true;
    r.write(&proto);
  } else {
    gen::ThriftSourceProtocol_appendBatch_result r;
    r.success = status;
    r.__isset.success = true;
    r.write(&proto);
  }
  proto.writeMessageEnd();
  return Framed(buf->getBufferAsString());
}

Event FromWire(const gen::ThriftFlumeEvent& w) { return Event{w.headers, w.body}; }

}  // namespace

const char* ReplyName(Reply r) {
  for (const auto& nr : kReplies) {
    if (nr.reply == r) return nr.name;
  }
  return "?";
}

bool ParseReply(const std::string& name, Reply* out) {
  for (const auto& nr : kReplies) {
    if (name == nr.name) {
      *out = nr.reply;
      return true;
    }
  }
  return false;
}

// Three bytes become four characters of six bits each, and a shorter rest is padded: "Ma" gives v
// = 0x4D6100, whose top three groups 19, 22 and 4 are T, W and E, so the result is "TWE=".
std::string Base64(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Each character adds six bits to acc, and a byte is taken as soon as eight are there. Empty text
// decodes to no bytes. A length that is no multiple of four leaves bytes untouched; a bad
// character leaves the part decoded before it.
bool Unbase64(const std::string& text, std::string* bytes) {
  if (text.size() % 4 != 0) return false;
  bytes->clear();
  uint32_t acc = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=' && i + 2 >= text.size()) {
      ++pad;
      v = 0;
    } else
      return false;
    if (pad > 0 && c != '=') return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes->push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Padding was decoded as zero bits, so "TWE=" has made three bytes and loses one here. Non-empty
  // text has made at least three and pad is at most two, so the size cannot underflow.
  bytes->resize(bytes->size() - pad);
  return true;
}

FlumeAgent::~FlumeAgent() { Stop(); }

base::Status FlumeAgent::Start(int port) { return Listen(port); }

base::Status FlumeAgent::Listen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Status(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return base::Status("listen on 127.0.0.1:" + std::to_string(port) + ": " + err);
  }
  // With port 0 the kernel picks the port, so the real one is read back; Refuse(false) later
  // listens on that number again.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::lock_guard lk(mu_);
  port_ = ntohs(addr.sin_port);
  listen_fd_ = fd;
  acceptor_ = std::thread([this, fd] { AcceptLoop(fd); });
  return {};
}

void FlumeAgent::AcceptLoop(int listen_fd) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    std::lock_guard lk(mu_);
    // CloseListener may have run between accept4 and this lock. Its shutdown of the open
    // connections then missed this one, so it is closed here and gets no thread.
    if (stopping_ || listen_fd_ != listen_fd) {
      ::close(fd);
      return;
    }
    ++accepted_;
    conn_fds_.push_back(fd);
    conn_threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

// Cuts the open connections and ends accepting. The shutdown wakes a blocked accept4, the join
// runs without mu_ because AcceptLoop may be waiting for it, and the close comes last so that the
// descriptor number is not reused while the thread still has it.
void FlumeAgent::CloseListener() {
  int fd;
  std::thread acceptor;
  {
    std::lock_guard lk(mu_);
    fd = listen_fd_;
    listen_fd_ = -1;
    acceptor.swap(acceptor_);
    for (int c : conn_fds_) ::shutdown(c, SHUT_RDWR);
  }
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  if (acceptor.joinable()) acceptor.join();
  if (fd >= 0) ::close(fd);
}

// Once CloseListener has joined the acceptor no new connection thread can appear, so the swapped
// list is complete. The joins run unlocked because Serve takes mu_ on its way out. Must not be
// called from an OnCall callback, whose own thread would be joined here.
void FlumeAgent::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  CloseListener();
  std::list<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    threads.swap(conn_threads_);
  }
  for (auto& t : threads) t.join();
}

void FlumeAgent::Refuse(bool on) {
  if (on) {
    CloseListener();
    return;
  }
  {
    std::lock_guard lk(mu_);
    if (stopping_ || listen_fd_ >= 0) return;
  }
  (void)Listen(port_);
}

void FlumeAgent::Script(std::vector<Reply> replies) {
  std::lock_guard lk(mu_);
  script_.insert(script_.end(), replies.begin(), replies.end());
}

void FlumeAgent::SetDefault(Reply r) {
  std::lock_guard lk(mu_);
  default_reply_ = r;
}

void FlumeAgent::ReleaseStalls() {
  std::lock_guard lk(mu_);
  // Stalled compares this number with the one it read at its start, so a release ends the stalls
  // in progress and not those that begin later.
  ++stall_generation_;
  cv_.notify_all();
}

void FlumeAgent::OnCall(std::function<void(const Call&)> fn) {
  std::lock_guard lk(mu_);
  on_call_ = std::move(fn);
}

std::vector<Call> FlumeAgent::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<Event> FlumeAgent::Events() const {
  std::lock_guard lk(mu_);
  std::vector<Event> out;
  for (const auto& c : calls_) out.insert(out.end(), c.events.begin(), c.events.end());
  return out;
}

std::size_t FlumeAgent::connections() const {
  std::lock_guard lk(mu_);
  return accepted_;
}

bool FlumeAgent::WaitForCalls(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return calls_.size() >= n; });
}

bool FlumeAgent::WaitForEvents(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return events_ >= n; });
}

void FlumeAgent::AnswerEmptyCalls(Reply r) {
  std::lock_guard lk(mu_);
  empty_reply_ = r;
}

// The caller holds mu_. The reply for empty calls leaves the script alone: with FAILED scripted
// and OK set for empty calls, a probe gets OK and the next batch still gets FAILED.
Reply FlumeAgent::NextReply(bool empty) {
  if (empty && empty_reply_) return *empty_reply_;
  if (script_.empty()) return default_reply_;
  Reply r = script_.front();
  script_.pop_front();
  return r;
}

// Holds a stalled call until the client closes or sends again, ReleaseStalls or Stop.
bool FlumeAgent::Stalled(int fd) {
  std::size_t generation;
  {
    std::lock_guard lk(mu_);
    generation = stall_generation_;
  }
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A nonzero result means new data, a hangup or an error; on each 20 ms timeout the flags are
    // checked instead. The result is false either way, so Serve closes the connection.
    if (::poll(&p, 1, 20) != 0) return false;
    std::lock_guard lk(mu_);
    if (stopping_ || stall_generation_ != generation) return false;
  }
}

void FlumeAgent::Serve(int fd) {
  for (;;) {
    char len_be[4];
    if (!ReadFull(fd, len_be, 4)) break;
    uint32_t len;
    std::memcpy(&len, len_be, 4);
    len = ntohl(len);
    if (len == 0 || len > kMaxFrame) break;
    std::string payload(len, '\0');
    if (!ReadFull(fd, payload.data(), len)) break;

    Call call;
    int32_t seqid = 0;
    try {
      auto buf = std::make_shared<th::transport::TMemoryBuffer>(
          reinterpret_cast<uint8_t*>(payload.data()), len, th::transport::TMemoryBuffer::OBSERVE);
      th::protocol::TCompactProtocol proto(buf);
      th::protocol::TMessageType type;
      proto.readMessageBegin(call.method, type, seqid);
      if (call.method == "append") {
        gen::ThriftSourceProtocol_append_args args;
        args.read(&proto);
        call.events.push_back(FromWire(args.event));
      } else if (call.method == "appendBatch") {
        gen::ThriftSourceProtocol_appendBatch_args args;
        args.read(&proto);
        for (const auto& e : args.events) call.events.push_back(FromWire(e));
      } else {
        break;
      }
      proto.readMessageEnd();
    } catch (const std::exception&) {
      break;  // not a call of this protocol
    }

    std::function<void(const Call&)> on_call;
    {
      std::lock_guard lk(mu_);
      call.reply = NextReply(call.events.empty());
      calls_.push_back(call);
      events_ += call.events.size();
      // Copied out so that the callback runs without mu_ and may itself use the accessors.
      on_call = on_call_;
      cv_.notify_all();
    }
    if (on_call) on_call(call);

    bool keep = true;
    switch (call.reply) {
      case Reply::kOk:
      case Reply::kFailed:
      case Reply::kError:
      case Reply::kUnknown: {
        // Indexed by the value of the reply, so the first four enumerators of Reply must keep this
        // order.
        static constexpr gen::Status::type kStatus[] = {gen::Status::OK, gen::Status::FAILED,
                                                        gen::Status::ERROR, gen::Status::UNKNOWN};
        std::string frame = ReplyFrame(call.method, seqid, kStatus[static_cast<int>(call.reply)]);
        keep = WriteAll(fd, frame.data(), frame.size());
        break;
      }
      case Reply::kStall:
        keep = Stalled(fd);
        break;
      case Reply::kCloseMidReply: {
        std::string frame = ReplyFrame(call.method, seqid, gen::Status::OK);
        // The length in front still announces the whole frame, so the client waits for the second
        // half and meets the close instead.
        WriteAll(fd, frame.data(), frame.size() / 2);
        keep = false;
        break;
      }
      case Reply::kGarbage: {
        std::string frame = Framed(std::string(8, '\xff'));
        keep = WriteAll(fd, frame.data(), frame.size());
        break;
      }
    }
    if (!keep) break;
  }
  // The descriptor leaves conn_fds_ under the same lock as its close; otherwise CloseListener
  // could shut down a number already given to another socket.
  std::lock_guard lk(mu_);
  conn_fds_.erase(std::remove(conn_fds_.begin(), conn_fds_.end(), fd), conn_fds_.end());
  ::close(fd);
}

}  // namespace flume_agent
