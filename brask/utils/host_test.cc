/*
 * Exercises the host utilities against the real system: loopback sockets, the machine's interfaces
 * and temporary directories. For name lookups a small DNS responder runs on its own thread, and
 * its address is passed to LookupHost. That call changes a setting of the whole process, so the
 * lookup test ends by putting the system resolver back. The remaining tests feed parsers and
 * builders fixed inputs, including malformed ones, and one runs the exiting lookup as a death
 * test.
 */
#include "brask/utils/host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "test/support/temp_dir.h"

namespace brask::utils {
namespace {

namespace fs = std::filesystem;

// A DNS responder on 127.0.0.1:<free port>: answers A queries for svc.test. with 10.1.2.3 and
// 10.1.2.4 (no traffic goes there: they are only data), AAAA with nothing, other names NXDOMAIN.
class FakeDns {
 public:
  FakeDns() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the system picks a free one and getsockname reads it back.
    // Binding comes before the thread starts, so a query sent right after construction waits in
    // the socket's queue.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }
  ~FakeDns() {
    // The thread must be gone before the socket is closed, since Serve still polls and reads it.
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int queries() const { return queries_.load(); }

 private:
  void Serve(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // Waits at most 50 ms at a time, so a stop request is noticed soon even when no query comes.
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // Anything shorter than the 12-byte header cannot be a query.
      if (n < 12) continue;
      ++queries_;
      std::string q(buf, static_cast<std::size_t>(n));
      // Question name as dotted text, and its type.
      std::string name;
      std::size_t pos = 12;
      // Rebuilds the name from its length-prefixed labels, each followed by a dot: 3 svc 4 test
      // gives "svc.test.", which is why the comparison below has a final dot.
      while (pos < q.size() && q[pos] != 0) {
        std::size_t len = static_cast<unsigned char>(q[pos]);
        name += q.substr(pos + 1, len) + ".";
        pos += 1 + len;
      }
      // The closing zero byte, two bytes of type and two of class end the question. Copying up to
      // here keeps the id, which the client compares with its own.
      std::size_t qend = pos + 5;
      uint16_t qtype = static_cast<uint16_t>((static_cast<unsigned char>(q[pos + 1]) << 8) |
                                             static_cast<unsigned char>(q[pos + 2]));
      std::string r = q.substr(0, qend);
      bool known = name == "svc.test.";
      r[2] = static_cast<char>(0x81);                 // reply, recursion desired
      r[3] = static_cast<char>(known ? 0x80 : 0x83);  // recursion available; NXDOMAIN
      // An AAAA query for the known name gets a successful reply without answers, not NXDOMAIN.
      int answers = known && qtype == 1 ? 2 : 0;
      r[6] = 0;
      r[7] = static_cast<char>(answers);
      for (int i = 0; i < answers; ++i) {
        // C0 0C points back to the name at offset 12; then come type 1, class 1, a lifetime of 60,
        // length 4 and the address, whose last byte is 3 or 4.
        const unsigned char rr[] = {0xC0, 0x0C, 0, 1, 0,  1, 0, 0,
                                    0,    60,   0, 4, 10, 1, 2, static_cast<unsigned char>(3 + i)};
        r.append(reinterpret_cast<const char*>(rr), sizeof rr);
      }
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> queries_{0};
  std::jthread thread_;
};

TEST(HostTest, LookupHostAsksTheGivenServerFromThenOn) {
  FakeDns dns;
  auto r = LookupHost("svc.test", dns.addr());
  ASSERT_TRUE(r.ok()) << r.status().text();
  // Only the A query yields addresses; the empty AAAA reply must neither add to them nor turn the
  // result into an error.
  EXPECT_EQ(*r, (std::vector<std::string>{"10.1.2.3", "10.1.2.4"}));
  EXPECT_GE(dns.queries(), 1);

  auto missing = LookupHost("nosuch.test", dns.addr());
  ASSERT_FALSE(missing.ok());
  // The reply's NXDOMAIN code has to appear as this text, with both the name and the server in it.
  EXPECT_EQ(missing.status().text(), "lookup nosuch.test on " + dns.addr() + ": no such host");

  // The override stays: later resolutions of the process go to the same server.
  auto ip = Host2Ip("svc.test", "");
  ASSERT_TRUE(ip.ok()) << ip.status().text();
  EXPECT_EQ(*ip, "10.1.2.3");
  auto none = Host2Ip("nosuch.test", "");
  ASSERT_FALSE(none.ok());
  // Host2Ip hides the resolver's own message, so the server's address does not appear here.
  EXPECT_EQ(none.status().text(), "can't convert host -> nosuch.test to ip");

  // Back to the system's resolver for the rest of this process.
  auto local = LookupHost("127.0.0.1", "");
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(*local, std::vector<std::string>{"127.0.0.1"});
}

TEST(HostTest, DnsReplyParserRejectsMalformedMessages) {
  std::string q = BuildDnsQuery(0x1234, "a.b", 1);
  // 12 bytes of header, then 1+1 for "a", 1+1 for "b", the closing zero, and 4 for type and class:
  // 21 in all.
  EXPECT_EQ(q.size(), 12u + 1 + 1 + 1 + 1 + 1 + 4);
  EXPECT_FALSE(ParseDnsReply(q).ok());  // a query is no reply
  std::string r = q;
  // Sets the reply bit in the flags, which gets the message past the check that refused the plain
  // query above.
  r[2] = static_cast<char>(0x81);
  // Byte 7 is the low half of the answer count. The parser reads the question, then runs out of
  // bytes where the answer's name should start.
  r[7] = 1;  // one answer announced, none present
  EXPECT_FALSE(ParseDnsReply(r).ok());
  EXPECT_FALSE(ParseDnsReply("short").ok());
  r[7] = 0;
  auto ok = ParseDnsReply(r);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->id, 0x1234);
  EXPECT_TRUE(ok->addrs.empty());
}

TEST(HostTest, Host2IpAndAddresses) {
  auto literal = Host2Ip("127.0.0.1", "");
  ASSERT_TRUE(literal.ok());
  EXPECT_EQ(*literal, "127.0.0.1");

  auto nocard = Host2Ip("", "nosuchcard0");
  // A card that does not exist succeeds with empty text, so callers have to check for that
  // themselves.
  ASSERT_TRUE(nocard.ok());
  EXPECT_EQ(*nocard, "");

  auto addrs = GetAddrs();
  ASSERT_TRUE(addrs.ok());
  ASSERT_TRUE(addrs->count("lo"));  // loopback included
  EXPECT_EQ(addrs->at("lo"), "127.0.0.1");
  auto lo = Host2Ip("", "lo");
  ASSERT_TRUE(lo.ok());
  EXPECT_EQ(*lo, "127.0.0.1");

  auto own = GetAddr();
  ASSERT_TRUE(own.ok());
  // A machine with nothing but loopback gives empty text, which is a valid outcome, so the checks
  // apply only when there is an address.
  if (!own->empty()) {
    EXPECT_TRUE(IsIpv4(*own));
    EXPECT_NE(own->rfind("127.", 0), 0u);  // never loopback
  }
}

TEST(HostTest, IsIpv4) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"10.0.0.1", true}, {"::ffff:10.0.0.1", true}, {"::1", false},          {"fe80::1", false},
      {"", false},        {"10.0.0", false},         {"host.example", false}, {"256.1.1.1", false}};
  for (const auto& c : cases) EXPECT_EQ(IsIpv4(c.text), c.want) << c.text;
}

TEST(HostTest, AddExtraTag) {
  struct Case {
    const char* base;
    std::map<std::string, std::string> pairs;
    // The expected texts also fix the form: keys sorted, no spaces, and a pair winning over a base
    // member of the same name.
    const char* want;  // nullptr: an error
  } cases[] = {
      {"", {{"rawSvc", "a"}, {"rawSubSvc", "b"}}, R"({"rawSubSvc":"b","rawSvc":"a"})"},
      {R"({"z": "1", "a": "2"})", {{"a", "x"}}, R"({"a":"x","z":"1"})"},
      {R"({"n": 5})", {{"a", "x"}}, nullptr},
      {"[1]", {}, nullptr},
      {"{not json", {}, nullptr},
      {"null", {{"a", "x"}}, R"({"a":"x"})"},  // no crash on a JSON null
      {"", {}, "{}"},
  };
  // The base text labels each case, so a failure shows which input caused it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto r = addExtraTag(c.base, c.pairs);
    if (c.want == nullptr) {
      EXPECT_FALSE(r.ok());
    } else {
      ASSERT_TRUE(r.ok()) << r.status().text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(HostTest, GenerateSid) {
  base::FakeClock clock;
  clock.SetWall(std::chrono::system_clock::from_time_t(1700000000));
  LogSidGenerator gen(clock);
  // The parts are tag "x", counter 1 and second 1700000000, joined without separators.
  EXPECT_EQ(gen.GenerateSid("x"), "log@x11700000000");
  EXPECT_EQ(gen.GenerateSid("x"), "log@x21700000000");
  std::vector<std::thread> ts;
  std::mutex mu;
  std::set<std::string> seen;
  // The clock stands still, so only the counter can tell the ids apart. Four threads with 100 ids
  // each must leave 400 in the set; a repeated id would make it smaller.
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        std::string s = gen.GenerateSid("y");
        std::lock_guard lk(mu);
        seen.insert(s);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(seen.size(), 400u);  // distinct within one second
}

TEST(HostTest, StatusFileHoldsExactlyThePhase) {
  const test::TempDir tmp("status_test");
  const fs::path dir = tmp.path();
  ASSERT_TRUE(WriteStatusFile(dir.string(), "brask_initializing").ok());
  // The second phase is shorter, 12 characters against 18, so leftovers of the first would show in
  // the comparison.
  ASSERT_TRUE(WriteStatusFile(dir.string(), "bvt_checking").ok());
  std::ifstream in(dir / "recording");
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "bvt_checking");
  // WriteStatusFile does not create the directory; it reports the failed open instead.
  EXPECT_FALSE(WriteStatusFile((dir / "missing").string(), "x").ok());
}

TEST(HostTest, FindCfgFile) {
  const test::TempDir tmp("cfgfind");
  const fs::path root = tmp.path();
  fs::create_directories(root / "svc" / "bin");
  fs::create_directories(root / "svc" / "conf");
  std::ofstream(root / "svc" / "conf" / "svc.toml") << "x";
  // The program file itself is not created, because the lookup uses only the text of its path.
  std::string prog = (root / "svc" / "bin" / "program").string();

  auto viaconf = FindCfgFile("svc.toml", prog);
  ASSERT_TRUE(viaconf.ok()) << viaconf.status().text();
  EXPECT_EQ(*viaconf, (root / "svc" / "conf" / "svc.toml").string());

  std::string direct = (root / "svc" / "conf" / "svc.toml").string();
  auto same = FindCfgFile(direct, "/nowhere/bin/program");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, direct);  // opens as given: returned unchanged

  auto missing = FindCfgFile("other.toml", prog);
  ASSERT_FALSE(missing.ok());
  // The text ends in a newline, as it is meant to be printed unchanged.
  EXPECT_EQ(missing.status().text(), "can't open other.toml\n");
}

TEST(HostDeathTest, FileNamePreProcessingEndsTheProcessWhenNothingOpens) {
  // The call runs in a child process, so its exit leaves the test program alive. Both the exit
  // status and what the child wrote on standard error are checked.
  EXPECT_EXIT(fileNamePreProcessing("/nonexistent/really-not-here.toml"),
              testing::ExitedWithCode(1), "can't open /nonexistent/really-not-here.toml");
}

}  // namespace
}  // namespace brask::utils
