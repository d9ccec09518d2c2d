/*
 * Pins down the text layout of the handles, the refusal of addresses that are not dotted IPv4, and
 * the parsing and conversion helpers. Tests that look at the seconds part use a fake clock, so the
 * expected text is exact; the others run on the real clock and compare only parts that do not
 * depend on time.
 */
#include "brask/server/sid_generator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace brask::server {
namespace {

TEST(SidGeneratorTest, LayoutOfTheFirstHandles) {
  base::FakeClock clock;
  auto g = NewSidGenerator(0, "10.1.2.3", 80, clock);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ((*g)->GenerateSid(), "00a01020300500000010000000");
  // Same second: only the counter moves, by one.
  EXPECT_EQ((*g)->GenerateSid(), "00a01020300500000020000000");
  clock.Advance(std::chrono::seconds(17));
  // 17 seconds are 0x11, and the counter goes on from 2 to 3: it does not restart when the second
  // changes.
  EXPECT_EQ((*g)->GenerateSid(), "00a01020300500000030000011");
}

TEST(SidGeneratorTest, AddressAndPortParts) {
  struct Case {
    std::string ip;
    int64_t port;
    std::string ip_hex, port_hex;
  } cases[] = {{"192.168.1.100", 65535, "c0a80164", "ffff"},
               {"10.1.2.3", 80, "0a010203", "0050"},
               {"255.255.255.255", 0, "ffffffff", "0000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto g = NewSidGenerator(0, c.ip, c.port);
    ASSERT_TRUE(g.ok());
    std::string sid = (*g)->GenerateSid();
    ASSERT_EQ(sid.size(), 26u);
    EXPECT_EQ(sid.substr(1, 8), c.ip_hex);
    // The version digit sits at offset 0, the address at 1 to 8 and the port at 9 to 12, so the
    // counter starts at 13.
    EXPECT_EQ(sid.substr(9, 4), c.port_hex);
    EXPECT_EQ(Sid2Ip(sid), c.ip + ":" + std::to_string(c.port));
  }
}

TEST(SidGeneratorTest, WidthsAreMinimums) {
  base::FakeClock clock;
  auto g = NewSidGenerator(3, "10.1.2.3", 80, clock);
  ASSERT_TRUE(g.ok());
  clock.Advance(std::chrono::seconds(268435456));  // 0x10000000: one digit more than 7
  std::string sid = (*g)->GenerateSid();
  // A format width pads but does not cut, so the handle grows from 26 to 27 characters and the
  // leading digits stay whole.
  EXPECT_EQ(sid.size(), 27u);
  EXPECT_EQ(sid.front(), '3');
}

TEST(SidGeneratorTest, RefusesWhatIsNotDottedIpv4) {
  for (const char* ip : {"", "localhost", "1.2.3", "::1", "1.2.3.256", "::ffff:1.2.3.4"}) {
    auto g = NewSidGenerator(0, ip, 80);
    ASSERT_FALSE(g.ok()) << ip;
    EXPECT_EQ(g.status().text(), std::string("ip:") + ip + " is not a legal ipv4 addr");
  }
}

TEST(SidGeneratorTest, ConcurrentHandlesAreDistinct) {
  auto g = NewSidGenerator(0, "127.0.0.1", 9000);
  ASSERT_TRUE(g.ok());
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      // Each thread appends to its own vector, so the generator is the only thing the threads
      // share.
      for (int i = 0; i < 2000; ++i) got[t].push_back((*g)->GenerateSid());
    });
  for (auto& t : ts) t.join();
  std::set<std::string> all;
  // Comparing whole handles could hide a repeated counter behind differing seconds. 8000 is
  // 0x1f40, which fits the six digits.
  for (const auto& v : got)
    for (const auto& s : v) all.insert(s.substr(13, 6));  // the counter part
  EXPECT_EQ(all.size(), 8000u);
}

TEST(SidGeneratorTest, Conversions) {
  EXPECT_EQ(IpHex2Dec("0a010203"), "10.1.2.3");
  EXPECT_EQ(IpHex2Dec("0a01020"), "");
  EXPECT_EQ(IpHex2Dec("zz010203"), "0.1.2.3");  // invalid hex counts as 0
  EXPECT_EQ(Hex2Dec("ffff"), "65535");
  EXPECT_EQ(Hex2Dec("x1"), "0");
  EXPECT_EQ(Sid2Ip("short"), "");
}

TEST(SidGeneratorTest, ParseSidLines) {
  std::string text = ParseSidText("00a01020300500000010000011");
  EXPECT_EQ(text,
            "00a01020300500000010000011 00a01020300500000010000011\n"
            "ver:0, ipHex:0a010203, port:0050, count:000001, ts:0000011\n"
            "ver:0, ipDec:10.1.2.3, port:80, count:1, ts:17\n");
  EXPECT_EQ(ParseSidText("abc"), "abc abc\nsid too short\n");
}

}  // namespace
}  // namespace brask::server
