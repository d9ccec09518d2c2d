/*
 * Drives the socket layer over real loopback connections and datagrams and checks bytes, events,
 * error codes and log text. Since events arrive on the manager's thread, a test typically acts,
 * waits until the recorded events meet a condition, and then checks what came. The user data given
 * with a socket leads to the shared recorder and to an integer tag, which is how events are told
 * apart. The fixture brings up the thread pool before the socket manager and takes them down in
 * the reverse order, after closing the sockets it still owns.
 */
#include "luac_framework/lib/portable/zarvo/zarvo_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/eventually.h"
#include "test/support/log_ring.h"
#include "luac_framework/lib/portable/zarvo/zarvo_threadpool.h"

namespace {

using zarvo::testing::LogRing;
using Clock = std::chrono::steady_clock;

// One callback as it came, tag naming the socket and the other three being the callback's own
// arguments.
struct Event {
  int tag, event, value, detail;
};

// Records the events of every socket (the user data is a tag) and lets the test wait for them.
class Recorder {
 public:
  // Runs on whichever thread delivers the event. It records first and calls the hook afterwards,
  // so an event is already visible to waiters while its hook runs.
  static void Notify(void* user, int event, int value, int detail) {
    auto* slot = static_cast<std::pair<Recorder*, int>*>(user);
    Recorder* r = slot->first;
    std::function<void(int)> hook;
    {
      std::lock_guard<std::mutex> l(r->m_);
      r->events_.push_back({slot->second, event, value, detail});
      r->cv_.notify_all();
      // The hook is copied under the lock and called without it, so a hook may block, or use Poke
      // and Events, while other threads go on recording. SetHook does not wait for a call already
      // under way, so whatever a hook captures must outlive that call.
      hook = r->hook_;
    }
    // One number carries both parts: a receive event (3) of tag 1 arrives as 103.
    if (hook) hook(event + 100 * slot->second);
  }
  // The pair lives on the heap so that its address, which the socket keeps as user data, survives
  // growth of the vector. The vector is changed without m_, so two threads must not call this at
  // once.
  void* Tag(int tag) {
    tags_.push_back(std::make_unique<std::pair<Recorder*, int>>(this, tag));
    return tags_.back().get();
  }
  // Waits until pred holds over the events so far.
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> l(m_);
    // The condition is tested before the first wait, so events that came earlier count. It runs
    // with m_ held and must not call Events, Poke or SetHook, which would lock the same mutex
    // again; Count is static and takes the list for that reason. The result is false when the
    // limit passes with the condition still unmet.
    return cv_.wait_for(l, limit, [&] { return pred(events_); });
  }
  // Looks at the whole history, so it returns at once if the event has ever been recorded for the
  // tag; it cannot wait for a second occurrence.
  bool WaitEvent(int tag, int event) {
    return WaitFor([&](const std::vector<Event>& ev) { return Count(ev, tag, event) > 0; });
  }
  static int Count(const std::vector<Event>& ev, int tag, int event) {
    int n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& e : ev) n += e.tag == tag && e.event == event;
    return n;
  }
  // Returns a copy. The list only grows at its end, so a size or index taken from one copy still
  // marks the same place in a later one.
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> l(m_);
    return events_;
  }
  // Called on the notifying thread with event + 100 * tag.
  void SetHook(std::function<void(int)> hook) {
    std::lock_guard<std::mutex> l(m_);
    hook_ = std::move(hook);
  }
  // Wakes waiters that watch state outside the events.
  void Poke() {
    // Taking the lock keeps the wake-up from falling between a waiter's test of its condition and
    // its sleep. The outside state must be set before this call.
    std::lock_guard<std::mutex> l(m_);
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::unique_ptr<std::pair<Recorder*, int>>> tags_;
  std::function<void(int)> hook_;
};

// A loopback listener on port 0.
class Listener {
 public:
  explicit Listener(int family = AF_INET) : family_(family) {
    fd_ = socket(family, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    std::memset(&addr_, 0, sizeof addr_);
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr_);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len_ = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr_);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      len_ = sizeof *in6;
    }
    // The bind asks for port 0, and getsockname then writes the port the system chose back into
    // addr_, which addr() and port() report. With a backlog of 16 the system completes connections
    // by itself, so tests may connect without accepting.
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr_), len_) == 0 && listen(fd_, 16) == 0 &&
          getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len_) == 0;
  }
  ~Listener() { close(fd_); }
  bool ok() const { return ok_; }
  const void* addr() const { return &addr_; }
  int len() const { return static_cast<int>(len_); }
  int port() const {
    return ntohs(family_ == AF_INET ? reinterpret_cast<const sockaddr_in*>(&addr_)->sin_port
                                    : reinterpret_cast<const sockaddr_in6*>(&addr_)->sin6_port);
  }
  // The next connection, or -1 after 10 s.
  int Accept() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return -1;
    return accept(fd_, nullptr, nullptr);
  }

 private:
  int family_;
  int fd_ = -1;
  sockaddr_storage addr_{};
  socklen_t len_ = 0;
  bool ok_ = false;
};

// The new buffer is the caller's. ZarvoSocket_Send takes it over when it returns 0,
// ZarvoSocket_SendTO in every case.
rbuffer* Bytes(const std::string& text) {
  rbuffer* b = rbuffer_new(static_cast<uint32_t>(text.size()));
  rbuffer_write(b, text.data(), static_cast<uint32_t>(text.size()));
  return b;
}

// Consumes the buffer: its data is copied out and it is released, so b must not be used
// afterwards.
std::string Drain(rbuffer* b) {
  std::string out(rbuffer_datasize(b), '\0');
  rbuffer_read(b, out.data(), static_cast<uint32_t>(out.size()));
  rbuffer_release(b);
  return out;
}

// Reads exactly n bytes from fd (blocking with a deadline); fewer on time-out or close.
std::string ReadN(int fd, size_t n, size_t chunk = 65536) {
  std::string out;
  std::vector<char> buf(chunk);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (out.size() < n && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of one second lets the loop look at the overall deadline again even if
    // nothing arrives.
    if (poll(&p, 1, 1000) != 1) continue;
    // The request is cut to what is still missing, so bytes beyond n stay in the socket for a
    // later read.
    const ssize_t got = read(fd, buf.data(), std::min(chunk, n - out.size()));
    if (got <= 0) break;
    out.append(buf.data(), static_cast<size_t>(got));
  }
  return out;
}

// Owns the sockets a test makes and the running layer beneath them.
class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {}
  // Called by the tests themselves rather than from SetUp, so that a test can first skip, install
  // a log ring or use up descriptors. started_ is set last, so TearDown shuts down only after both
  // calls succeeded.
  void Start() {
    ASSERT_EQ(ZarvoThreadPool_Init(), 0);
    ASSERT_EQ(ZarvoSocketMgr_Init(), 0);
    started_ = true;
  }
  // The manager's shutdown leaves callers' sockets alone, so they are closed here first; as no
  // callback follows a close, the recorder can then be destroyed. The manager goes before the pool
  // because it runs on a pool thread.
  void TearDown() override {
    for (ZarvoSocket* s : open_) ZarvoSocket_Close(s);
    if (started_) {
      EXPECT_EQ(ZarvoSocketMgr_Uninit(), 0);
      ZarvoThreadPool_Uninit();
    }
  }
  ZarvoSocket* New(int family, int type, int tag, int* status = nullptr) {
    // A start value that is neither 0 nor one of the expected codes shows up if the call leaves
    // the status unwritten.
    int st = -99;
    ZarvoSocket* s =
        ZarvoSocketMgr_New(family, type, nullptr, Recorder::Notify, rec_.Tag(tag), &st);
    if (status != nullptr) *status = st;
    // From here TearDown closes the socket. A test that closes it earlier must take it out of
    // open_, as Closed does, or it would be closed twice.
    if (s != nullptr) open_.push_back(s);
    return s;
  }
  void Closed(ZarvoSocket* s) {
    std::erase(open_, s);
    ZarvoSocket_Close(s);
  }
  // Received bytes of s until want bytes or the peer's close (event 4) with nothing left.
  std::string Collect(ZarvoSocket* s, int tag, size_t want, std::vector<size_t>* sizes = nullptr) {
    std::string out;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (out.size() < want && Clock::now() < deadline) {
      int status = 0;
      rbuffer* b = ZarvoSocket_Recv(s, &status);
      if (b != nullptr) {
        // The size has to be taken before Drain releases the buffer.
        if (sizes != nullptr) sizes->push_back(rbuffer_datasize(b));
        out += Drain(b);
        continue;
      }
      // The queue is empty and the socket has failed, so nothing more can come; the caller sees a
      // short result.
      if (status != 0) break;
      // The count is taken after the queue was found empty. An event recorded just before it does
      // not end the wait below, but the 200 ms limit does, and the queue is then looked at again.
      const size_t seen = rec_.Events().size();
      rec_.WaitFor(
          [&](const std::vector<Event>& ev) {
            return ev.size() > seen || Recorder::Count(ev, tag, ZARVO_SOCK_EV_CLOSED) > 0;
          },
          std::chrono::milliseconds(200));
      if (Recorder::Count(rec_.Events(), tag, ZARVO_SOCK_EV_CLOSED) > 0 && out.size() >= want) {
        break;
      }
    }
    return out;
  }
  std::optional<LogRing> log_;  // outlives the manager (members go after TearDown)
  Recorder rec_;
  std::vector<ZarvoSocket*> open_;
  bool started_ = false;
};

// The parameter is the family number given to the layer: 1 selects IPv4 and 2 IPv6.
class TcpFamilyTest : public SocketTest, public ::testing::WithParamInterface<int> {};

TEST_P(TcpFamilyTest, ConnectSendReceiveAndPeerClose) {
  const int family = GetParam();
  Listener srv(family == ZARVO_FAMILY_IPV6 ? AF_INET6 : AF_INET);
  // Skipping before Start leaves TearDown with nothing to shut down.
  if (!srv.ok()) GTEST_SKIP() << "no loopback for this family";
  Start();
  ZarvoSocket* s = New(family, ZARVO_SOCK_TCP, 1);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(ZarvoSocket_Connect(s, srv.addr(), srv.len()), 0);
  const int peer = srv.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(rec_.WaitEvent(1, ZARVO_SOCK_EV_CONNECTED));
  EXPECT_EQ(ZarvoSocket_IsConnected(s), 1);

  ASSERT_EQ(ZarvoSocket_Send(s, Bytes("hello ")), 0);
  ASSERT_EQ(ZarvoSocket_Send(s, Bytes("world")), 0);
  // 11 is 6 + 5 bytes: two separately queued buffers must reach the peer whole and in the order
  // they were sent.
  EXPECT_EQ(ReadN(peer, 11), "hello world");
  // The values are added up because the number of sent events is not fixed; only their sum must be
  // the 11 bytes.
  ASSERT_TRUE(rec_.WaitFor([](const std::vector<Event>& ev) {
    int sent = 0;
    for (const auto& e : ev) sent += e.event == ZARVO_SOCK_EV_SENT ? e.value : 0;
    return sent == 11;
  }));

  // 3000 bytes do not fit one receive buffer; at 1024 bytes each they need at least three, for
  // example 1024 + 1024 + 952.
  std::string data(3000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(write(peer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_TRUE(rec_.WaitEvent(1, ZARVO_SOCK_EV_RECV));
  // Closed before the data is collected, so the test also shows that bytes sent ahead of the close
  // are still delivered.
  close(peer);
  std::vector<size_t> sizes;
  EXPECT_EQ(Collect(s, 1, data.size(), &sizes), data);
  for (size_t n : sizes) EXPECT_LE(n, 1024u);
  ASSERT_TRUE(rec_.WaitEvent(1, ZARVO_SOCK_EV_CLOSED));

  const auto ev = rec_.Events();
  EXPECT_EQ(Recorder::Count(ev, 1, ZARVO_SOCK_EV_CONNECTED), 1);
  EXPECT_EQ(Recorder::Count(ev, 1, ZARVO_SOCK_EV_ERROR), 0);
  // The close comes after the last data.
  size_t last_recv = 0, first_close = ev.size();
  // Finds the last receive event and the first close event; ev.size() stands for no close found
  // yet. Having waited for the close above, the test knows one is in the list.
  for (size_t i = 0; i < ev.size(); ++i) {
    if (ev[i].event == ZARVO_SOCK_EV_RECV) last_recv = i;
    if (ev[i].event == ZARVO_SOCK_EV_CLOSED && first_close == ev.size()) first_close = i;
  }
  EXPECT_LT(last_recv, first_close);
}

INSTANTIATE_TEST_SUITE_P(Families, TcpFamilyTest, ::testing::Values(1, ZARVO_FAMILY_IPV6));

TEST_F(SocketTest, RefusedConnectionFailsOnce) {
  int port = 0;
  sockaddr_in addr{};
  {
    // The listener only serves to obtain a loopback port that was free a moment ago.
    Listener gone;
    port = gone.port();
    std::memcpy(&addr, gone.addr(), sizeof addr);
  }  // closed: nothing listens there now
  Start();
  ZarvoSocket* s = New(1, ZARVO_SOCK_TCP, 1);
  ASSERT_NE(s, nullptr);
  const int rc = ZarvoSocket_Connect(s, &addr, sizeof addr);
  // A refusal on loopback may show up in the connect call itself or later on the manager thread,
  // so both results are accepted. The error event must come either way, and once.
  EXPECT_TRUE(rc == 0 || rc == ZARVO_ERROR_NET_CONNECTSOCK) << rc;
  ASSERT_TRUE(rec_.WaitEvent(1, ZARVO_SOCK_EV_ERROR));
  const auto ev = rec_.Events();
  ASSERT_EQ(Recorder::Count(ev, 1, ZARVO_SOCK_EV_ERROR), 1);
  for (const auto& e : ev) {
    if (e.event == ZARVO_SOCK_EV_ERROR) {
      EXPECT_EQ(e.value, ZARVO_ERROR_NET_CONNECTSOCK);
      EXPECT_EQ(e.detail, ECONNREFUSED);
    }
  }
  EXPECT_EQ(ZarvoSocket_IsConnected(s), 0);
  int status = 0;
  // The failure was already reported as an event, yet the socket keeps its error number and hands
  // it out here.
  EXPECT_EQ(ZarvoSocket_Recv(s, &status), nullptr);
  EXPECT_EQ(status, ECONNREFUSED);
  (void)port;
}

TEST_F(SocketTest, LargeSendToASlowReaderDoesNotBlock) {
  Listener srv;
  ASSERT_TRUE(srv.ok());
  Start();
  ZarvoSocket* s = New(1, ZARVO_SOCK_TCP, 1);
  ASSERT_EQ(ZarvoSocket_Connect(s, srv.addr(), srv.len()), 0);
  const int peer = srv.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(rec_.WaitEvent(1, ZARVO_SOCK_EV_CONNECTED));
  std::string data(1 << 20, '\0');
  // i * 7 repeats every 256 bytes, and i / 4096 adds one more for each 4 KiB. Offset 0 holds 0 and
  // offset 4096 holds 1 (28672 + 1, modulo 256), so all 256 blocks of the 1 MiB differ and a lost
  // or swapped block is noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  // Nobody reads yet: the call must still come back (the rest stays queued).
  ASSERT_EQ(ZarvoSocket_Send(s, Bytes(data)), 0);
  // Reading in small pieces frees room bit by bit, so the remainder has to be sent by the manager
  // as the socket becomes writable again.
  EXPECT_EQ(ReadN(peer, data.size(), 4096), data);
  close(peer);
}

TEST_F(SocketTest, DatagramsCarryBytesAndSenders) {
  Start();
  int peer = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in peer_addr{};
  peer_addr.sin_family = AF_INET;
  peer_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof peer_addr;
  ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&peer_addr), len), 0);
  // Fetches the port the system picked, which the datagram below is addressed to and the sender
  // check later compares with.
  ASSERT_EQ(getsockname(peer, reinterpret_cast<sockaddr*>(&peer_addr), &len), 0);

  ZarvoSocket* s = New(1, ZARVO_SOCK_UDP, 1);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(ZarvoSocket_SendTO(s, Bytes("ping"), &peer_addr, sizeof peer_addr), 0);
  char buf[64];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  // from receives the address the system gave to the layer's socket, which was not bound by the
  // test; the reply goes there.
  ASSERT_EQ(recvfrom(peer, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  ASSERT_EQ(sendto(peer, "pong!", 5, 0, reinterpret_cast<sockaddr*>(&from), from_len), 5);
  ASSERT_TRUE(rec_.WaitEvent(1, ZARVO_SOCK_EV_RECV));
  sockaddr_in sender{};
  // In and out: the room for the address on entry, the bytes copied on return.
  int sender_len = sizeof sender;
  int status = -1;
  rbuffer* got = ZarvoSocket_RecvFROM(s, &sender, &sender_len, &status);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Drain(got), "pong!");
  EXPECT_EQ(sender_len, static_cast<int>(sizeof sender));
  EXPECT_EQ(sender.sin_port, peer_addr.sin_port);
  EXPECT_EQ(Recorder::Count(rec_.Events(), 1, ZARVO_SOCK_EV_SENT), 1);
  close(peer);

  int bad = 0;
  EXPECT_EQ(ZarvoSocket_RecvFROM(s, nullptr, &sender_len, &bad), nullptr);
  EXPECT_EQ(bad, ZARVO_ERROR_INVALID_PARA);
  // The buffer needs no release here although the call is refused, since SendTO consumes it
  // regardless.
  EXPECT_EQ(ZarvoSocket_SendTO(s, Bytes("x"), &peer_addr, 0), ZARVO_ERROR_INVALID_PARA);
}

TEST_F(SocketTest, RefusedArgumentsAndTypes) {
  LogRing& log = log_.emplace();
  Start();
  int status = 0;
  // The SSL type has its own constant but is refused like the unknown type 3 below, with a log
  // line of its own.
  EXPECT_EQ(New(1, ZARVO_SOCK_SSL, 1, &status), nullptr);
  EXPECT_EQ(status, ZARVO_ERROR_INVALID_PARA);
  EXPECT_EQ(New(1, 3, 1, &status), nullptr);
  EXPECT_EQ(status, ZARVO_ERROR_INVALID_PARA);
  ZarvoSocket* tcp = New(1, ZARVO_SOCK_TCP, 1);
  ASSERT_NE(tcp, nullptr);
  sockaddr_in addr{};
  // The arguments are acceptable but the socket is TCP, so the result is the state error and not
  // the parameter error.
  EXPECT_EQ(ZarvoSocket_SendTO(tcp, Bytes("x"), &addr, sizeof addr), ZARVO_ERROR_INVALID_STATE);
  int len = sizeof addr;
  EXPECT_EQ(ZarvoSocket_RecvFROM(tcp, &addr, &len, &status), nullptr);
  EXPECT_EQ(status, ZARVO_ERROR_INVALID_STATE);
  unsigned char big[32] = {};
  EXPECT_EQ(ZarvoSocket_Connect(tcp, big, 0), ZARVO_ERROR_INVALID_PARA);
  // 29 is one more than ZARVO_SOCKADDR_MAX. The array has 32 bytes, so the length stays within
  // real memory.
  EXPECT_EQ(ZarvoSocket_Connect(tcp, big, 29), ZARVO_ERROR_INVALID_PARA);
  EXPECT_EQ(ZarvoSocket_Connect(tcp, nullptr, 16), ZARVO_ERROR_INVALID_PARA);
  EXPECT_EQ(ZarvoSocket_Connect(nullptr, big, 16), ZARVO_ERROR_INVALID_HANDLE);
  // Both arguments are null and the handle error is returned, which fixes the order of the checks:
  // the socket first, then the buffer.
  EXPECT_EQ(ZarvoSocket_Send(nullptr, nullptr), ZARVO_ERROR_INVALID_HANDLE);
  EXPECT_EQ(ZarvoSocket_Send(tcp, nullptr), ZARVO_ERROR_INVALID_PARA);
  EXPECT_EQ(ZarvoSocket_Recv(nullptr, &status), nullptr);
  EXPECT_EQ(status, ZARVO_ERROR_INVALID_HANDLE);
  EXPECT_EQ(ZarvoSocket_Close(nullptr), ZARVO_ERROR_INVALID_HANDLE);
  // Unlike the calls above, this one reports a null socket as a bad parameter.
  EXPECT_EQ(ZarvoSocket_RegisterNotify(nullptr, nullptr, nullptr), ZARVO_ERROR_INVALID_PARA);
  EXPECT_EQ(ZarvoSocket_IsConnected(nullptr), 0);
  const std::string text = log.Take();
  EXPECT_NE(text.find("not support ssl !!"), std::string::npos) << text;
  EXPECT_NE(text.find("ZarvoSocket_SendTO , not UDP !"), std::string::npos);
  EXPECT_NE(text.find("ZarvoSocket_New(1, 6) [in]"), std::string::npos);
}

TEST_F(SocketTest, ConnectionPoolKeepsFivePerPeer) {
  LogRing& log = log_.emplace();
  Listener srv;
  ASSERT_TRUE(srv.ok());
  Start();
  const std::string port = std::to_string(srv.port());
  // Seven connections to one pair: the sixth and the seventh each exceed the limit of five, push
  // out the oldest (tags 0 and 1) and log one warning, hence the count of 2 below.
  for (int i = 0; i < 7; ++i) {
    ASSERT_EQ(ZarvoSocketTCPConnPool_Alloc(1, "127.0.0.1", port.c_str(), nullptr, Recorder::Notify,
                                           rec_.Tag(i)),
              0);
  }
  const std::string warn = "too many tcp conn of 127.0.0.1:" + port + "!";
  EXPECT_EQ(LogRing::Count(log.Take(), warn), 2);
  // The kept ones are the last five; wait until they are connected.
  ASSERT_TRUE(rec_.WaitFor([](const std::vector<Event>& ev) {
    for (int tag = 2; tag < 7; ++tag) {
      if (Recorder::Count(ev, tag, ZARVO_SOCK_EV_CONNECTED) == 0) return false;
    }
    return true;
  }));
  ZarvoSocket* first = ZarvoSocketTCPConnPool_Query("127.0.0.1", port.c_str());
  ASSERT_NE(first, nullptr);
  // A socket returned by the query has left the pool and belongs to the test, so it joins the
  // sockets that TearDown closes.
  open_.push_back(first);
  ZarvoSocket* second = ZarvoSocketTCPConnPool_Query("127.0.0.1", port.c_str());
  ASSERT_NE(second, nullptr);
  open_.push_back(second);
  EXPECT_NE(first, second);
  // The pool looks entries up by host and port together; the same host with another port finds
  // nothing.
  EXPECT_EQ(ZarvoSocketTCPConnPool_Query("127.0.0.1", "1"), nullptr);
  EXPECT_EQ(ZarvoSocketTCPConnPool_Query(nullptr, port.c_str()), nullptr);
  // Five kept less the two handed out leaves three.
  EXPECT_EQ(ZarvoSocketTCPConnPool_GC(0xffffffffu), 3);  // none old enough
  // Every entry is at least 0 ms old, so an age of 0 empties the pool.
  EXPECT_EQ(ZarvoSocketTCPConnPool_GC(0), 0);
  EXPECT_EQ(ZarvoSocketTCPConnPool_Query("127.0.0.1", port.c_str()), nullptr);
  EXPECT_EQ(ZarvoSocketTCPConnPool_Alloc(1, nullptr, "1", nullptr, nullptr, nullptr),
            ZARVO_ERROR_INVALID_PARA);
  // Pooled sockets are closed by the manager's shutdown.
  ASSERT_EQ(ZarvoSocketTCPConnPool_Alloc(1, "127.0.0.1", port.c_str(), nullptr, nullptr, nullptr),
            0);
}

TEST_F(SocketTest, CloseDropsQueuedDataAndSilencesTheSocket) {
  Listener srv;
  ASSERT_TRUE(srv.ok());
  Start();
  ZarvoSocket* s = New(1, ZARVO_SOCK_TCP, 1);
  ASSERT_EQ(ZarvoSocket_Connect(s, srv.addr(), srv.len()), 0);
  const int peer = srv.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(rec_.WaitEvent(1, ZARVO_SOCK_EV_CONNECTED));
  // More than the socket buffers take: buffers stay queued.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(ZarvoSocket_Send(s, Bytes(std::string(65536, 'q'))), 0);
  Closed(s);
  // Events recorded up to the close are the socket's own; none may follow it.
  const size_t before = rec_.Events().size();
  // The peer can still read what was sent; after that the connection is gone.
  ReadN(peer, 64u << 20, 65536);
  // A pass of the manager later (another socket's connection), still nothing for tag 1.
  ZarvoSocket* other = New(1, ZARVO_SOCK_TCP, 2);
  ASSERT_EQ(ZarvoSocket_Connect(other, srv.addr(), srv.len()), 0);
  ASSERT_TRUE(rec_.WaitEvent(2, ZARVO_SOCK_EV_CONNECTED));
  const auto ev = rec_.Events();
  for (size_t i = before; i < ev.size(); ++i) EXPECT_NE(ev[i].tag, 1) << ev[i].event;
  close(peer);
}

// A close does not wait for the manager's pass: with the manager held inside one socket's
// callback, another socket closes (and a new one is made) all the same.
TEST_F(SocketTest, CloseDoesNotWaitForThePass) {
  Listener srv;
  ASSERT_TRUE(srv.ok());
  Start();
  ZarvoSocket* a = New(1, ZARVO_SOCK_TCP, 1);
  ZarvoSocket* b = New(1, ZARVO_SOCK_TCP, 2);
  ASSERT_EQ(ZarvoSocket_Connect(a, srv.addr(), srv.len()), 0);
  const int pa = srv.Accept();
  ASSERT_EQ(ZarvoSocket_Connect(b, srv.addr(), srv.len()), 0);
  const int pb = srv.Accept();
  ASSERT_GE(pa, 0);
  ASSERT_GE(pb, 0);
  ASSERT_TRUE(rec_.WaitEvent(1, ZARVO_SOCK_EV_CONNECTED));
  ASSERT_TRUE(rec_.WaitEvent(2, ZARVO_SOCK_EV_CONNECTED));
  std::promise<void> entered, closed;
  std::promise<bool> left;  // whether the close released the callback
  std::shared_future<void> closed_future = closed.get_future().share();
  std::atomic<bool> once{false};
  rec_.SetHook([&](int code) {
    // 103 is a receive event of tag 1, socket a. Only the first one may pass, as setting a promise
    // a second time throws.
    if (code != 100 + ZARVO_SOCK_EV_RECV || once.exchange(true)) return;
    entered.set_value();
    // Held until b is closed; the deadline only ends a test that would hang.
    left.set_value(closed_future.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
  });
  ASSERT_EQ(write(pa, "x", 1), 1);
  // From here the manager is known to sit inside a's callback, so the close below really happens
  // during a pass.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  std::erase(open_, b);
  ZarvoSocket_Close(b);
  ZarvoSocket* fresh = New(1, ZARVO_SOCK_TCP, 3);
  EXPECT_NE(fresh, nullptr);
  // Set only after both the close and the creation have returned. Had either waited for the
  // manager, the callback would have run into its 10 s limit and left would hold false.
  closed.set_value();
  EXPECT_TRUE(left.get_future().get());
  rec_.SetHook(nullptr);
  EXPECT_EQ(Collect(a, 1, 1), "x");
  close(pa);
  close(pb);
}

// Sockets closed one after another while the manager watches them and their peers keep
// writing (closes during its readiness wait and during its steps): each close is final at once,
// no event of a socket follows its close, and new sockets made meanwhile (reusing descriptors)
// are served.
TEST_F(SocketTest, ClosesWhileTheManagerWorksAreFinal) {
  Listener srv;
  ASSERT_TRUE(srv.ok());
  Start();
  // Also separates the tags: those below 48 are the sockets being closed, those from 1000 up are
  // the fresh ones.
  constexpr int kSockets = 48;
  std::vector<ZarvoSocket*> socks;
  std::vector<int> peers;
  for (int i = 0; i < kSockets; ++i) {
    ZarvoSocket* s = New(1, ZARVO_SOCK_TCP, i);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(ZarvoSocket_Connect(s, srv.addr(), srv.len()), 0);
    // Accepting right after each connect pairs peers[i] with socks[i].
    const int peer = srv.Accept();
    ASSERT_GE(peer, 0);
    socks.push_back(s);
    peers.push_back(peer);
  }
  for (int i = 0; i < kSockets; ++i) ASSERT_TRUE(rec_.WaitEvent(i, ZARVO_SOCK_EV_CONNECTED));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const std::string chunk(1024, 'w');
    while (!stop.load()) {
      for (int fd : peers) {
        // MSG_DONTWAIT keeps one full connection from holding up the writes to the others, and
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a signal.
        if (send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) continue;
      }
      std::this_thread::yield();
    }
  });
  // Data is flowing for every socket before the closes begin.
  ASSERT_TRUE(rec_.WaitFor([&](const std::vector<Event>& ev) {
    for (int i = 0; i < kSockets; ++i) {
      if (Recorder::Count(ev, i, ZARVO_SOCK_EV_RECV) == 0) return false;
    }
    return true;
  }));
  std::vector<size_t> closed_at(kSockets);
  for (int i = 0; i < kSockets; ++i) {
    Closed(socks[i]);
    // The length of the event list just after the close; events of socket i must all lie below
    // this index.
    closed_at[i] = rec_.Events().size();
    if (i % 8 == 0) {  // a new socket beside the closes, on a descriptor just given back
      ZarvoSocket* fresh = New(1, ZARVO_SOCK_TCP, 1000 + i);
      ASSERT_NE(fresh, nullptr);
      ASSERT_EQ(ZarvoSocket_Connect(fresh, srv.addr(), srv.len()), 0);
      const int peer = srv.Accept();
      ASSERT_GE(peer, 0);
      ASSERT_TRUE(rec_.WaitEvent(1000 + i, ZARVO_SOCK_EV_CONNECTED));
      close(peer);
      // Connected and closed events both arriving show that the manager serves the fresh socket
      // fully.
      ASSERT_TRUE(rec_.WaitEvent(1000 + i, ZARVO_SOCK_EV_CLOSED));
    }
  }
  stop = true;
  writer.join();
  const auto ev = rec_.Events();
  for (size_t k = 0; k < ev.size(); ++k) {
    if (ev[k].tag < kSockets) {
      EXPECT_LT(k, closed_at[ev[k].tag]) << "socket " << ev[k].tag << " event " << ev[k].event;
    }
  }
  // Closed only after the writer has ended, so it cannot write to a number the system has
  // meanwhile given to something else.
  for (int fd : peers) close(fd);
}

TEST_F(SocketTest, CallbacksMayCloseOtherSocketsAndPost) {
  Listener srv;
  ASSERT_TRUE(srv.ok());
  Start();
  ZarvoSocket* a = New(1, ZARVO_SOCK_TCP, 1);
  ZarvoSocket* b = New(1, ZARVO_SOCK_TCP, 2);
  ASSERT_EQ(ZarvoSocket_Connect(a, srv.addr(), srv.len()), 0);
  ASSERT_EQ(ZarvoSocket_Connect(b, srv.addr(), srv.len()), 0);
  const int pa = srv.Accept();
  const int pb = srv.Accept();
  ASSERT_GE(pa, 0);
  ASSERT_GE(pb, 0);
  ASSERT_TRUE(rec_.WaitEvent(1, ZARVO_SOCK_EV_CONNECTED));
  ASSERT_TRUE(rec_.WaitEvent(2, ZARVO_SOCK_EV_CONNECTED));
  // On data for a, close b and open c, all from inside the callback.
  std::atomic<ZarvoSocket*> made{nullptr};
  std::atomic<bool> did{false};
  rec_.SetHook([&](int code) {
    // The exchange lets the block run once even if several receive events come for a; a second run
    // would close b again.
    if (code == 100 + ZARVO_SOCK_EV_RECV && !did.exchange(true)) {
      ZarvoSocket_Close(b);
      int st = 0;
      made = ZarvoSocketMgr_New(1, ZARVO_SOCK_TCP, nullptr, Recorder::Notify, rec_.Tag(3), &st);
      // The new socket is not an event, so the waiting test has to be woken by hand, after made
      // has been stored.
      rec_.Poke();
    }
  });
  // Taken off the list before the write that triggers the hook, because the hook closes b and
  // TearDown must not do so again.
  std::erase(open_, b);
  ASSERT_EQ(write(pb, "y", 1), 1);  // b may hold data when it is closed
  ASSERT_EQ(write(pa, "x", 1), 1);
  ASSERT_TRUE(rec_.WaitFor([&](const std::vector<Event>&) { return made.load() != nullptr; }));
  open_.push_back(made.load());
  rec_.SetHook(nullptr);
  ASSERT_EQ(ZarvoSocket_Connect(made.load(), srv.addr(), srv.len()), 0);
  ASSERT_TRUE(rec_.WaitEvent(3, ZARVO_SOCK_EV_CONNECTED));
  EXPECT_EQ(Collect(a, 1, 1), "x");
  close(pa);
  close(pb);
}

TEST_F(SocketTest, DescriptorsAbove1024AreWatched) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 1200) GTEST_SKIP() << "descriptor limit " << lim.rlim_max;
  const rlimit old = lim;
  // Raises the soft limit to at least 1200 but does not lower a higher one; the 1100 held
  // descriptors then leave room for the listener, the sockets and the layer's own.
  lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, 1200);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  std::vector<int> held;
  // The system hands out the lowest free number, so filling 1100 of them before Start pushes the
  // socket's descriptor past 1023, the highest an fd_set can hold.
  for (int i = 0; i < 1100; ++i) held.push_back(open("/dev/null", O_RDONLY));
  Listener srv;
  ASSERT_TRUE(srv.ok());
  Start();
  ZarvoSocket* s = New(1, ZARVO_SOCK_TCP, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_GE(s->fd, 1024);
  ASSERT_EQ(ZarvoSocket_Connect(s, srv.addr(), srv.len()), 0);
  const int peer = srv.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(rec_.WaitEvent(1, ZARVO_SOCK_EV_CONNECTED));
  ASSERT_EQ(write(peer, "far", 3), 3);
  EXPECT_EQ(Collect(s, 1, 3), "far");
  close(peer);
  Closed(s);
  for (int fd : held) close(fd);
  // The limit applies to the whole process, so it is put back for the tests that follow.
  setrlimit(RLIMIT_NOFILE, &old);
}

TEST_F(SocketTest, BulkInputDoesNotStallOtherSockets) {
  Listener srv;
  ASSERT_TRUE(srv.ok());
  Start();
  ZarvoSocket* bulk = New(1, ZARVO_SOCK_TCP, 1);
  ZarvoSocket* chat = New(1, ZARVO_SOCK_TCP, 2);
  ASSERT_EQ(ZarvoSocket_Connect(bulk, srv.addr(), srv.len()), 0);
  const int pbulk = srv.Accept();
  ASSERT_EQ(ZarvoSocket_Connect(chat, srv.addr(), srv.len()), 0);
  const int pchat = srv.Accept();
  ASSERT_GE(pbulk, 0);
  ASSERT_GE(pchat, 0);
  ASSERT_TRUE(rec_.WaitEvent(2, ZARVO_SOCK_EV_CONNECTED));
  // 64 MiB is sixteen times what one receive queue may hold, so the transfer cannot finish without
  // the reader emptying the queue.
  constexpr size_t kTotal = 64u << 20;
  // Needs its own thread, since the blocking write stops whenever the system's buffers are full
  // and goes on only as the loop below reads.
  std::thread writer([pbulk] {
    std::vector<char> chunk(1 << 16);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i % 251);
    size_t done = 0;
    while (done < kTotal) {
      const ssize_t n = write(pbulk, chunk.data(), chunk.size());
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    shutdown(pbulk, SHUT_WR);
  });
  // While the bulk data flows, the other socket still gets its bytes.
  ASSERT_TRUE(rec_.WaitEvent(1, ZARVO_SOCK_EV_RECV));
  ASSERT_EQ(write(pchat, "ping", 4), 4);
  std::string chat_got;
  size_t bulk_got = 0;
  bool pattern_ok = true;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while ((bulk_got < kTotal || chat_got.size() < 4) && Clock::now() < deadline) {
    int status = 0;
    bool any = false;
    while (rbuffer* b = ZarvoSocket_Recv(bulk, &status)) {
      any = true;
      uint32_t n = 0;
      const uint8_t* p = rbuffer_get_rptr(b, &n);
      for (uint32_t i = 0; i < n; ++i) {
        // The expected byte follows from the position in the stream. Each 64 KiB chunk restarts
        // the pattern, so offset 65536 holds 0 and not 65536 % 251 = 25; this relies on each write
        // taking a whole chunk.
        pattern_ok &= p[i] == static_cast<uint8_t>(((bulk_got + i) % (1 << 16)) % 251);
      }
      bulk_got += n;
      rbuffer_release(b);
    }
    if (rbuffer* b = ZarvoSocket_Recv(chat, &status)) {
      any = true;
      chat_got += Drain(b);
    }
    // Sleeps only when both queues were empty. The 100 ms limit covers an event recorded before
    // the count was taken.
    if (!any) {
      const size_t seen = rec_.Events().size();
      rec_.WaitFor([&](const std::vector<Event>& ev) { return ev.size() > seen; },
                   std::chrono::milliseconds(100));
    }
  }
  writer.join();
  EXPECT_EQ(bulk_got, kTotal);
  EXPECT_TRUE(pattern_ok);
  EXPECT_EQ(chat_got, "ping");
  close(pbulk);
  close(pchat);
}

// Eight peers flood eight sockets that nobody reads, with more than all queues together may
// hold but less than each socket may: the manager stops reading at the total bound (besides the
// little each socket may always queue), and once the queues are read every byte arrives, in
// order.
TEST_F(SocketTest, AllSocketsTogetherQueueABoundedAmount) {
  Listener srv;
  ASSERT_TRUE(srv.ok());
  Start();
  constexpr int kSockets = 8;
  constexpr size_t kEach = 3u << 20;
  // 8 x 3 MiB is 24 MiB against a total of 16 MiB, while one socket's 3072 full buffers stay below
  // its own 4096. The two checks make sure that the shared bound is what stops the reading, even
  // if the constants change.
  static_assert(kSockets * kEach > ZARVO_SOCK_RECV_TOTAL_MAX * 1024u);
  static_assert(kEach < ZARVO_SOCK_RECV_QUEUE_MAX * 1024u);
  std::vector<ZarvoSocket*> socks;
  std::vector<int> peers;
  for (int i = 0; i < kSockets; ++i) {
    ZarvoSocket* s = New(1, ZARVO_SOCK_TCP, i + 1);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(ZarvoSocket_Connect(s, srv.addr(), srv.len()), 0);
    const int p = srv.Accept();
    ASSERT_GE(p, 0);
    socks.push_back(s);
    peers.push_back(p);
  }
  std::vector<std::thread> writers;
  for (int i = 0; i < kSockets; ++i) {
    // The descriptor and the index are captured by value because the thread outlives the loop step
    // that starts it.
    writers.emplace_back([fd = peers[i], i] {
      std::vector<char> chunk(1 << 16);
      size_t done = 0;
      while (done < kEach) {
        // The chunk is filled anew from the stream offset, so a partial write does not upset the
        // pattern. Adding i gives each socket its own sequence, and bytes delivered to the wrong
        // socket would show.
        for (size_t k = 0; k < chunk.size(); ++k)
          chunk[k] = static_cast<char>((done + k) % 251 + i);
        const ssize_t n = write(fd, chunk.data(), std::min(chunk.size(), kEach - done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    });
  }
  auto queued = [&] {
    uint32_t n = 0;
    // The manager changes the counts while they are read here without the lock, hence the atomic
    // load. The sum is taken socket by socket and is not one instant's state.
    for (ZarvoSocket* s : socks) n += __atomic_load_n(&s->recvCount, __ATOMIC_SEQ_CST);
    return n;
  };
  // The queues reach the bound and stay within it while they are read one after another (the
  // others' peers still have data to send meanwhile).
  uint32_t most = 0;
  EXPECT_TRUE(base::Eventually([&] {
    // Keeps the highest sum seen, so that going past the bound is caught below even if the sum
    // falls again.
    most = std::max(most, queued());
    return most >= ZARVO_SOCK_RECV_TOTAL_MAX;
  }));
  for (int i = 0; i < kSockets; ++i) {
    most = std::max(most, queued());
    // Emptying one queue makes room in the total, so the manager resumes reading the others while
    // this runs; the sum is sampled before and after.
    const std::string got = Collect(socks[i], i + 1, kEach);
    most = std::max(most, queued());
    ASSERT_EQ(got.size(), kEach) << "socket " << i;
    bool in_order = true;
    for (size_t k = 0; k < got.size() && in_order; ++k)
      in_order = got[k] == static_cast<char>(k % 251 + i);
    EXPECT_TRUE(in_order) << "socket " << i;
  }
  // The allowance is 16384 + 8 x 16 = 16512 buffers, as each socket may fill its floor even when
  // the total is used up.
  EXPECT_LE(most, ZARVO_SOCK_RECV_TOTAL_MAX + kSockets * ZARVO_SOCK_RECV_FLOOR);
  // Joined only now because a writer may be blocked until its socket's queue has been read.
  for (std::thread& w : writers) w.join();
  for (int p : peers) close(p);
}

TEST_F(SocketTest, ShutdownStopsTheManagerThread) {
  LogRing& log = log_.emplace();
  Start();
  // The test shuts the layer down itself, so TearDown must not do it a second time.
  started_ = false;
  ASSERT_EQ(ZarvoSocketMgr_Uninit(), 0);
  ZarvoThreadPool_Uninit();
  const std::string text = log.Take();
  EXPECT_NE(text.find("EXIT MSG"), std::string::npos) << text;
  EXPECT_NE(text.find("socket_main_0 END <socket_main_0>"), std::string::npos);
  int status = 0;
  // With the manager gone a new socket is refused, and the status tells why.
  EXPECT_EQ(ZarvoSocketMgr_New(1, ZARVO_SOCK_TCP, nullptr, nullptr, nullptr, &status), nullptr);
  EXPECT_EQ(status, ZARVO_ERROR_CREATE_HANDLE);
}

}  // namespace
