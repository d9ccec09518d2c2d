// The resolver against a DNS responder of the test's own: before any thread starts, the program
// enters a private mount and network namespace (as root), brings loopback up and binds a
// resolv.conf naming 127.0.0.1 over /etc/resolv.conf; a thread answers UDP port 53 there.
#include "luac_framework/lib/portable/zarvo/zarvo_adns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test/support/log_ring.h"
#include "test/support/temp_dir.h"

namespace {

using zarvo::testing::LogRing;

// ---- the responder ----

class Responder {
 public:
  // Names: "good.test" 10.9.8.7; "slow.test" 10.9.8.6, held until released (at most 1 s);
  // "n<k>.test" 10.0.<k/256>.<k%256>; anything else NXDOMAIN.
  bool Start() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    // Started only after the bind, so a query sent once Start has returned waits in the socket
    // even if the thread has not run yet.
    thread_ = std::thread([this] { Serve(); });
    return true;
  }
  void Stop() {
    // No thread exists when Start was not called or could not bind, so Stop does nothing in those
    // cases.
    if (!thread_.joinable()) return;
    // Set before both wake-ups: Serve may be in the slow.test wait or in recvfrom, and must find
    // the flag true when it leaves either.
    stop_ = true;
    Release();
    // A datagram of its own wakes the serving thread, which then sees the stop.
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Four bytes are fewer than the 12 of a DNS header, so Serve goes back to its loop test
    // instead of parsing them.
    sendto(s, "stop", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(s);
    // The join comes before the close, so the thread does not read from a descriptor that is
    // already closed.
    thread_.join();
    close(fd_);
  }
  void Release() {
    std::lock_guard<std::mutex> l(m_);
    released_ = true;
    cv_.notify_all();
  }
  // Call it before starting the slow.test query. It also clears slow_seen_, so that WaitSlowAsked
  // waits for a new query and does not return on one from an earlier test.
  void Hold() {
    std::lock_guard<std::mutex> l(m_);
    released_ = false;
    slow_seen_ = false;
  }
  // True means that the resolver thread is inside its system lookup with the resolver's lock free,
  // which is the state the close and Uninit tests need. False means 10 seconds passed without the
  // query.
  bool WaitSlowAsked() {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(10), [this] { return slow_seen_; });
  }
  // Counts received questions over the whole run, since asked_ is not cleared between tests.
  int Asked(const std::string& name) {
    std::lock_guard<std::mutex> l(m_);
    int n = 0;
    for (const auto& q : asked_) n += q == name;
    return n;
  }

 private:
  // Handles one datagram at a time, so while slow.test is held every later query waits in the
  // socket, including one from a second resolver.
  void Serve() {
    unsigned char q[512];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      const ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // A DNS header has 12 bytes. Anything shorter is skipped, and a receive error ends the
      // thread.
      if (n < 12) {
        if (n < 0) return;
        continue;
      }
      std::string name;
      size_t p = 12;
      // Each label is a length byte followed by that many characters, and a zero byte ends the
      // name. For n9.test, p goes from 12 to 15 to 20, where the zero stands, and name gets its
      // dot between the labels.
      while (p < static_cast<size_t>(n) && q[p] != 0) {
        const size_t len = q[p];
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(q + p + 1), len);
        p += len + 1;
      }
      const size_t qend = p + 5;  // terminator, type, class
      if (qend > static_cast<size_t>(n)) continue;
      const int qtype = (q[p + 1] << 8) | q[p + 2];
      unsigned char ip[4] = {0, 0, 0, 0};
      bool found = true;
      {
        std::unique_lock<std::mutex> l(m_);
        asked_.push_back(name);
        if (name == "slow.test") {
          slow_seen_ = true;
          cv_.notify_all();
          // The wait gives up m_ meanwhile, so Release and Asked can get in. Its limit of 1 second
          // stays below the 5 second timeout in resolv.conf, so a held answer still arrives in
          // time.
          cv_.wait_for(l, std::chrono::seconds(1), [this] { return released_ || stop_.load(); });
        }
      }
      if (name == "good.test") {
        std::memcpy(ip, "\x0a\x09\x08\x07", 4);
      } else if (name == "slow.test") {
        std::memcpy(ip, "\x0a\x09\x08\x06", 4);
      } else if (name.size() > 6 && name[0] == 'n' && name.ends_with(".test")) {
        // The conversion stops at the dot: n300.test gives 300, and so the address 10.0.1.44.
        const int k = std::stoi(name.substr(1));
        ip[0] = 10;
        ip[2] = static_cast<unsigned char>(k / 256);
        ip[3] = static_cast<unsigned char>(k % 256);
      } else {
        found = false;
      }
      // The reply starts as a copy of the header and question, which keeps the id that the
      // resolver matches on. Records after the question are cut off, so their counts are zeroed
      // below.
      std::vector<unsigned char> r(q, q + qend);
      r[2] = 0x81;
      r[3] = found ? 0x80 : 0x83;  // NXDOMAIN
      r[6] = 0;
      // Only an A question (type 1) gets an answer record. Another type for a known name gets a
      // reply without error and without answers, which says that the name exists but has no such
      // record.
      r[7] = found && qtype == 1 ? 1 : 0;
      r[8] = r[9] = r[10] = r[11] = 0;
      if (found && qtype == 1) {
        // The first two bytes point back to the name at offset 12. Then come type A, class IN, a
        // lifetime of 60 seconds and the data length of 4, which the address bytes must follow
        // directly.
        const unsigned char answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        r.insert(r.end(), answer, answer + sizeof answer);
        r.insert(r.end(), ip, ip + 4);
      }
      sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::condition_variable cv_;
  // Starts true, so slow.test is held only after a test has called Hold.
  bool released_ = true;
  bool slow_seen_ = false;
  std::vector<std::string> asked_;
};

Responder g_responder;
bool g_private_dns = false;
std::string g_why_not;

// Enters the namespace and starts the responder once, before the tests (and their threads).
class PrivateDns : public ::testing::Environment {
 public:
  void SetUp() override {
    // A step that cannot be done records its reason in g_why_not and leaves g_private_dns false,
    // without failing the run.
    if (geteuid() != 0) {
      g_why_not = "not root";
      return;
    }
    // Threads created later inherit both namespaces, so the responder and the resolver threads
    // share this private network and these mounts.
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
      g_why_not = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    // Without this, the bind mounts below could spread to the namespace the process came from, if
    // its mounts are shared.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      g_why_not = "private mounts";
      return;
    }
    // Loopback is down in a new network namespace. The flags are read first so that the write adds
    // IFF_UP and keeps the others.
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq req{};
    std::strcpy(req.ifr_name, "lo");
    ioctl(s, SIOCGIFFLAGS, &req);
    req.ifr_flags |= IFF_UP;
    const bool up = ioctl(s, SIOCSIFFLAGS, &req) == 0;
    close(s);
    if (!up) {
      g_why_not = "loopback";
      return;
    }
    if (dir_.path().empty()) {
      g_why_not = "temporary directory";
      return;
    }
    const std::filesystem::path dir = dir_.path();
    // A single attempt keeps the system resolver from repeating a question while it is held. Each
    // temporary stream closes at the end of its statement, so the contents are written before the
    // mounts.
    std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n";
    // The hosts file comes first, so localhost is answered without the responder.
    std::ofstream(dir / "nsswitch.conf") << "hosts: files dns\n";
    if (mount((dir / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
        mount((dir / "nsswitch.conf").c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) !=
            0) {
      g_why_not = "bind mounts";
      return;
    }
    if (!g_responder.Start()) {
      g_why_not = "port 53";
      return;
    }
    g_private_dns = true;
  }
  void TearDown() override { g_responder.Stop(); }

 private:
  ::test::TempDir dir_{"zarvo_adns"};
};

// The initializer registers the environment before main runs. The test framework then owns the
// object and deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PrivateDns);

// ---- callbacks ----

struct Answer {
  uint32_t id;
  int status;
  std::string family, address;
  std::thread::id thread;
};

class Answers {
 public:
  // Only copies the result and wakes the waiters, because for a looked-up name it runs with the
  // resolver's lock held, and calling Start or Close from here would deadlock.
  static void Callback(void* user, uint32_t id, int status, const char* family,
                       const char* address) {
    auto* a = static_cast<Answers*>(user);
    std::lock_guard<std::mutex> l(a->m_);
    // A null pointer must not reach std::string, so it is stored as a marker that the failure
    // tests can compare with.
    a->got_.push_back({id, status, family != nullptr ? family : "<null>",
                       address != nullptr ? address : "<null>", std::this_thread::get_id()});
    a->cv_.notify_all();
  }
  bool WaitCount(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, limit, [&] { return got_.size() >= n; });
  }
  // The resolver works oldest first, so an answer for the query started last shows that the
  // earlier ones were answered or dropped.
  bool WaitId(uint32_t id) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] {
      for (const auto& a : got_) {
        if (a.id == id) return true;
      }
      return false;
    });
  }
  // Returns a copy, because callbacks may still add answers while the test reads.
  std::vector<Answer> Got() {
    std::lock_guard<std::mutex> l(m_);
    return got_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Answer> got_;
};

// The kernel lists one directory entry there for each thread of the process.
int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits until the process has at most n threads.
bool WaitThreads(int n) {
  // Polling is needed because Uninit detaches a thread that is inside a lookup, so nothing is left
  // to join.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ThreadCount() <= n) return true;
    std::this_thread::yield();
  }
  return false;
}

class AdnsTest : public ::testing::Test {
 protected:
  void SetUp() override { g_responder.Release(); }
  void TearDown() override {
    // Closing must come before Uninit, since Close finds a query only through the current
    // resolver. The last Release lets a lookup that is still held finish.
    for (ZarvoAsyncDnsQuery* q : handles_) ZarvoAsyncDns_Close(q);
    ZarvoAsyncDns_Uninit();
    g_responder.Release();
  }
  void RequireDns() {
    if (!g_private_dns) GTEST_SKIP() << "no private DNS: " << g_why_not;
  }
  ZarvoAsyncDnsQuery* Start(const char* host, uint32_t id, int* status = nullptr) {
    int st = -1;
    ZarvoAsyncDnsQuery* q = ZarvoAsyncDns_Start(host, id, Answers::Callback, &answers_, &st);
    if (status != nullptr) *status = st;
    if (q != nullptr) handles_.push_back(q);
    return q;
  }
  void Close(ZarvoAsyncDnsQuery* q) {
    // Forgotten first, so that TearDown does not close it again: a later query may have been given
    // the same address, and would then be the one freed.
    std::erase(handles_, q);
    ZarvoAsyncDns_Close(q);
  }
  std::optional<LogRing> log_;  // outlives the resolver (members go after TearDown)
  Answers answers_;
  std::vector<ZarvoAsyncDnsQuery*> handles_;
};

TEST_F(AdnsTest, LiteralsAreAnsweredBeforeStartReturns) {
  ASSERT_EQ(ZarvoAsyncDns_Init(), 0);
  int status = -1;
  EXPECT_EQ(Start("127.0.0.1", 7, &status), nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Start("::1", 8, &status), nullptr);
  EXPECT_EQ(status, 0);
  const auto got = answers_.Got();  // no waiting: both are there already
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, 7u);
  EXPECT_EQ(got[0].status, 0);
  EXPECT_EQ(got[0].family, "v4");
  EXPECT_EQ(got[0].address, "127.0.0.1");
  EXPECT_EQ(got[0].thread, std::this_thread::get_id());
  EXPECT_EQ(got[1].family, "v6");
  EXPECT_EQ(got[1].address, "::1");
  // The resolver is running, so this reaches the argument check and not the missing-resolver
  // error.
  EXPECT_EQ(Start(nullptr, 9, &status), nullptr);
  EXPECT_EQ(status, ZARVO_ERROR_INVALID_PARA);
}

TEST_F(AdnsTest, OutsideInitAndUninitNothingStarts) {
  int status = 0;
  EXPECT_EQ(Start("good.test", 1, &status), nullptr);
  EXPECT_EQ(status, ZARVO_ERROR_CREATE_HANDLE);
  ZarvoAsyncDns_Close(nullptr);
  EXPECT_EQ(ZarvoAsyncDns_Uninit(), 0);
  ASSERT_EQ(ZarvoAsyncDns_Init(), 0);
  ASSERT_EQ(ZarvoAsyncDns_Uninit(), 0);
  // Even a literal is refused, because Start checks for a resolver before it looks at the host.
  EXPECT_EQ(Start("127.0.0.1", 2, &status), nullptr);
  EXPECT_EQ(status, ZARVO_ERROR_CREATE_HANDLE);
  EXPECT_TRUE(answers_.Got().empty());
}

TEST_F(AdnsTest, HostsFileAndOverlongLabelsNeedNoServer) {
  ASSERT_EQ(ZarvoAsyncDns_Init(), 0);
  ASSERT_NE(Start("localhost", 1), nullptr);
  // A DNS label may have at most 63 characters, so this name fails without a question being sent.
  // With its suffix it has 69 characters, which fit the query's host field uncut.
  const std::string label(64, 'a');
  ASSERT_NE(Start((label + ".test").c_str(), 2), nullptr);
  ASSERT_TRUE(answers_.WaitCount(2));
  const auto got = answers_.Got();
  EXPECT_EQ(got[0].status, 0);
  EXPECT_EQ(got[0].family, "v4");
  EXPECT_EQ(got[0].address, "127.0.0.1");
  EXPECT_NE(got[0].thread, std::this_thread::get_id());
  EXPECT_EQ(got[1].status, ZARVO_ERROR_NET_DNS);
  EXPECT_EQ(got[1].address, "<null>");
}

TEST_F(AdnsTest, NamesResolveOnTheResolverThreadOldestFirst) {
  RequireDns();
  // Installed before Init, so that it is in place when the first lookup logs.
  LogRing& log = log_.emplace();
  ASSERT_EQ(ZarvoAsyncDns_Init(), 0);
  int status = -1;
  ASSERT_NE(Start("good.test", 1, &status), nullptr);
  EXPECT_EQ(status, 0);
  ASSERT_NE(Start("bad.test", 2), nullptr);
  for (uint32_t k = 3; k <= 6; ++k) {
    ASSERT_NE(Start(("n" + std::to_string(k) + ".test").c_str(), k), nullptr);
  }
  ASSERT_TRUE(answers_.WaitCount(6));
  const auto got = answers_.Got();
  ASSERT_EQ(got.size(), 6u);
  // One thread takes the queue in order, so the answers keep the order of the starts even with the
  // failing bad.test in between.
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(got[i].id, i + 1);
  EXPECT_EQ(got[0].status, 0);
  EXPECT_EQ(got[0].family, "v4");
  EXPECT_EQ(got[0].address, "10.9.8.7");
  EXPECT_NE(got[0].thread, std::this_thread::get_id());
  EXPECT_EQ(got[1].status, ZARVO_ERROR_NET_DNS);
  EXPECT_EQ(got[1].family, "<null>");
  EXPECT_EQ(got[1].address, "<null>");
  EXPECT_EQ(got[5].address, "10.0.0.6");
  const std::string text = log.Take();
  EXPECT_NE(text.find("gethostbyname(good.test) start [id=1]"), std::string::npos) << text;
  EXPECT_NE(text.find("gethostbyname(good.test) success! ip=10.9.8.7 ipv=v4 [id=1]"),
            std::string::npos);
  // The error numbers are not compared, since they depend on the system's resolver.
  EXPECT_NE(text.find("gethostbyname(bad.test) failed!, errno="), std::string::npos);
  EXPECT_NE(text.find(", [id=2]"), std::string::npos);
}

TEST_F(AdnsTest, ClosedQueriesNeverCallBack) {
  RequireDns();
  ASSERT_EQ(ZarvoAsyncDns_Init(), 0);
  g_responder.Hold();
  ZarvoAsyncDnsQuery* slow = Start("slow.test", 1);
  ASSERT_NE(slow, nullptr);
  ASSERT_TRUE(g_responder.WaitSlowAsked());  // its lookup is under way
  // The only resolver thread is busy with slow.test, so this query is still queued when it is
  // closed.
  ZarvoAsyncDnsQuery* early = Start("good.test", 2);
  ASSERT_NE(early, nullptr);
  Close(early);  // closed before its turn
  Close(slow);   // closed during its lookup
  // Queued behind both closed queries: once it is answered, the thread has passed them, and a
  // single recorded answer proves that neither called back.
  ASSERT_NE(Start("n9.test", 3), nullptr);
  g_responder.Release();
  ASSERT_TRUE(answers_.WaitId(3));
  const auto got = answers_.Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 3u);
}

TEST_F(AdnsTest, UninitDuringALookupEndsTheThreadWithoutCallback) {
  RequireDns();
  // Taken before the first Init, so it includes the responder's thread but neither resolver
  // thread.
  const int base = ThreadCount();
  ASSERT_EQ(ZarvoAsyncDns_Init(), 0);
  g_responder.Hold();
  ASSERT_NE(Start("slow.test", 1), nullptr);
  ASSERT_TRUE(g_responder.WaitSlowAsked());
  handles_.clear();  // Uninit frees them
  // Uninit finds the lookup in progress and detaches the thread, so it returns without waiting for
  // the held answer.
  ASSERT_EQ(ZarvoAsyncDns_Uninit(), 0);
  // A new resolver right away, while the old lookup still runs: each keeps to its own.
  ASSERT_EQ(ZarvoAsyncDns_Init(), 0);
  ASSERT_NE(Start("good.test", 2), nullptr);
  g_responder.Release();
  ASSERT_TRUE(answers_.WaitId(2));
  // The callback runs under the resolver's lock, which Uninit also takes, so the callback has
  // finished before the queries are dropped.
  ASSERT_EQ(ZarvoAsyncDns_Uninit(), 0);
  handles_.clear();
  EXPECT_TRUE(WaitThreads(base));  // both resolver threads ended
  const auto got = answers_.Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 2u);
}

TEST_F(AdnsTest, HalfOfManyQueriesClosed) {
  RequireDns();
  ASSERT_EQ(ZarvoAsyncDns_Init(), 0);
  g_responder.Hold();
  ASSERT_NE(Start("slow.test", 0), nullptr);  // holds the resolver while the rest queue up
  ASSERT_TRUE(g_responder.WaitSlowAsked());
  std::vector<ZarvoAsyncDnsQuery*> odd;
  for (uint32_t k = 1; k <= 1000; ++k) {
    ZarvoAsyncDnsQuery* q = Start(("n" + std::to_string(k) + ".test").c_str(), k);
    ASSERT_NE(q, nullptr);
    if (k % 2 == 1) odd.push_back(q);
  }
  // Close removes the query's record but leaves its key in the queue. The resolver later pops that
  // key, finds no record and moves on without a lookup.
  for (ZarvoAsyncDnsQuery* q : odd) Close(q);
  g_responder.Release();
  // Query 1000 is the last one queued and is even, so it stays open and its answer comes after all
  // the others.
  ASSERT_TRUE(answers_.WaitId(1000));
  const auto got = answers_.Got();
  ASSERT_EQ(got.size(), 501u);  // slow.test and the 500 even ones
  EXPECT_EQ(got[0].id, 0u);
  for (size_t i = 1; i < got.size(); ++i) {
    // Index 0 holds slow.test, so index 1 is query 2 and index 500 is query 1000.
    EXPECT_EQ(got[i].id, 2 * i);
    EXPECT_EQ(got[i].status, 0);
  }
  EXPECT_EQ(g_responder.Asked("n1.test"), 0);  // closed queries are not even asked
}

}  // namespace
