// Hash and consistent-hash balancing, and the Caller's hash keys.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "brask/client/balancer.h"
#include "brask/client/caller.h"
#include "brask/client/chash.h"
#include "brask/client/errors.h"
#include "test/support/child_process.h"
#include "tests/peers/brask_peer/brask_peer.h"
#include "test/support/case_temp_dir.h"

namespace brask::client {
namespace {

using namespace std::chrono_literals;
using V = std::vector<std::string>;

TEST(HashLBTest, ByteSumModuloTheRingPicksConsecutiveAddresses) {
  // Ring from the head: a, d, c, b.
  ASSERT_TRUE(ParseTestAddrs("hashsvc@a;b;c;d").ok());
  // Without a manager the addresses come from the process-wide test table, so the table must be
  // parsed before the first lookup.
  hashLB lb(std::make_shared<serviceDiscovery>(nullptr));
  auto find = [&](std::string key, int64_t nbest) {
    LBParams p;
    p.WithSvc("hashsvc").WithHashKey(std::move(key)).WithNBest(nbest);
    return lb.Find(p);
  };
  auto r = find("ab", 2);  // 97 + 98 = 195; 195 % 4 = 3
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->candidates, (V{"b", "a"}));
  EXPECT_TRUE(r->all.empty());
  EXPECT_EQ(find("ab", 2)->candidates, (V{"b", "a"}));  // stable while the ring holds
  // Asking for more than the ring holds gives each address once, in ring order from the head. The
  // key's start index 3 plays no part here, otherwise b would come first.
  EXPECT_EQ(find("ab", 9)->candidates, (V{"a", "d", "c", "b"}));
  // A count of zero is an error, not an empty success.
  EXPECT_EQ(find("ab", 0).status(), EINVALIDLADDR());
  auto rr = find("", 1);  // no key: round robin with the whole ring as the second list
  ASSERT_TRUE(rr.ok());
  EXPECT_EQ(rr->all, (V{"a", "d", "c", "b"}));
  std::string high = "\xff";                       // bytes count unsigned
  EXPECT_EQ(find(high, 1)->candidates, (V{"b"}));  // 255 % 4 = 3
}

TEST(ConsistentRingTest, KeysKeepTheirMemberAndMoveOnlyToANewOne) {
  ConsistentRing ring;
  // An empty ring has no member to name, so Get gives no value; the dereferences below rely on
  // members having been added.
  EXPECT_FALSE(ring.Get("k").has_value());
  for (int i = 0; i < 5; ++i) ring.Add("10.0.0." + std::to_string(i) + ":80");
  std::map<std::string, std::string> before;
  for (int k = 0; k < 500; ++k)
    before["key" + std::to_string(k)] = *ring.Get("key" + std::to_string(k));
  for (const auto& [k, m] : before) EXPECT_EQ(*ring.Get(k), m);
  ring.Add("10.0.0.9:80");
  int moved = 0;
  for (const auto& [k, m] : before) {
    const std::string now = *ring.Get(k);
    if (now != m) {
      // A key that leaves its member may land only on the new one; a move between two old members
      // would mean that adding a provider reshuffles unrelated keys.
      EXPECT_EQ(now, "10.0.0.9:80") << k;
      ++moved;
    }
  }
  EXPECT_GT(moved, 0);
  ring.Remove("10.0.0.9:80");
  // After the removal every key is back where it was, so placement follows from the present
  // members and not from earlier additions.
  for (const auto& [k, m] : before) EXPECT_EQ(*ring.Get(k), m);
  // Positions are FNV-1a 64 and the splitmix64 finaliser, the same in every process.
  EXPECT_EQ(Fnv1a64(""), 14695981039346656037ull);
  // These fixed values pin the hash itself: with a different one, clients of two builds would send
  // the same key to different members.
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(RingHash(""), 0xf52a15e9a9b5e89bull);
  EXPECT_EQ(RingHash("a"), 0x02c0bdbf481420f8ull);
  EXPECT_EQ(RingHash("127.0.0.1:5090#0"), 0x2b4f127d601a6ea4ull);
}

// Members named alike (ports of one host) share the keys evenly: each gets 0.5 to 1.5 times its
// fair share of "k1" ... "k10000" and of 10000 random keys, for 2 to 8 members; growing the ring
// by one member moves keys only to it.
TEST(ConsistentRingTest, MembersOfOneHostShareTheKeysEvenly) {
  struct Case {
    int members;
    int first_port;
  };
  const Case cases[] = {{2, 5090}, {3, 5090},  {4, 5090},  {5, 5090},  {6, 5090}, {7, 5090},
                        {8, 5090}, {2, 40001}, {5, 40001}, {8, 40001}, {8, 1}};
  // The fixed seed gives the same keys in each run, so a share near a bound cannot pass once and
  // fail the next time.
  std::mt19937_64 gen(81);
  std::vector<std::string> random_keys;
  for (int i = 0; i < 10000; ++i) random_keys.push_back(std::to_string(gen()));
  std::vector<std::string> named_keys;
  for (int i = 1; i <= 10000; ++i) named_keys.push_back("k" + std::to_string(i));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.members) + " members from port " + std::to_string(c.first_port));
    ConsistentRing ring;
    for (int i = 0; i < c.members; ++i) ring.Add("127.0.0.1:" + std::to_string(c.first_port + i));
    for (const auto* keys : {&named_keys, &random_keys}) {
      std::map<std::string, int> share;
      std::map<std::string, std::string> before;
      // Records the key's member for the growth check below and counts the key for that member in
      // one step.
      for (const auto& k : *keys) ++share[before[k] = *ring.Get(k)];
      // A member without a single key would be missing from the map and so escape the bounds
      // below; the size check catches it.
      ASSERT_EQ(share.size(), static_cast<std::size_t>(c.members));
      for (const auto& [m, n] : share) {
        // The share relative to an even split: with 5 members 2000 keys give 1.0, so 1000 to 3000
        // keys pass.
        const double fair = static_cast<double>(n) * c.members / 10000.0;
        EXPECT_GE(fair, 0.5) << m;
        EXPECT_LE(fair, 1.5) << m;
      }
      // Built from nothing with one port more instead of adding to the first ring, which the
      // second key set still needs at its original size. For 2 members from 5090 the added one is
      // port 5092.
      ConsistentRing grown;
      for (int i = 0; i <= c.members; ++i)
        grown.Add("127.0.0.1:" + std::to_string(c.first_port + i));
      const std::string added = "127.0.0.1:" + std::to_string(c.first_port + c.members);
      int moved = 0;
      for (const auto& [k, m] : before) {
        const std::string now = *grown.Get(k);
        if (now == m) continue;
        EXPECT_EQ(now, added) << k;
        ++moved;
      }
      // Without this a new member that took no keys at all would pass the loop above.
      EXPECT_GT(moved, 0);
    }
  }
}

TEST(ConsistentRingTest, AKeysCandidatesAreItsMemberThenTheNextMembers) {
  ConsistentRing ring;
  EXPECT_TRUE(ring.GetN("k", 3).empty());
  for (int i = 0; i < 4; ++i) ring.Add("127.0.0.1:" + std::to_string(7000 + i));
  for (int k = 0; k < 50; ++k) {
    const std::string key = "k" + std::to_string(k);
    // Asking for 9 of 4 members must end after one turn of the ring, without repeating a member to
    // fill the count.
    auto all = ring.GetN(key, 9);
    ASSERT_EQ(all.size(), 4u);  // each member once
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 4u);
    EXPECT_EQ(all[0], *ring.Get(key));
    // A shorter list is the beginning of the longer one, so the count does not change the order of
    // preference.
    EXPECT_EQ(ring.GetN(key, 2), (V{all[0], all[1]}));
    // Without its member the key goes to the next one.
    ConsistentRing less;
    for (const auto& m : all)
      if (m != all[0]) less.Add(m);
    // The second candidate is thus the very member that inherits the key when the first one
    // leaves, so a caller falling back to it lands where later lookups would go.
    EXPECT_EQ(*less.Get(key), all[1]) << key;
  }
}

TEST(ConsistentHashLBTest, RingsComeFromTheDiscoveryAndFollowItsEvents) {
  ASSERT_TRUE(ParseTestAddrs("chsvc@x:1;y:2;z:3").ok());
  consistencyHashLB lb(std::make_shared<serviceDiscovery>(nullptr));
  LBParams p;
  p.WithSvc("chsvc").WithHashKey("app-7");
  auto r = lb.Find(p);  // the first lookup fills the ring from the test ring
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->candidates.size(), 1u);
  EXPECT_EQ(lb.Find(p)->candidates, r->candidates);
  lb.updateHashCircle("chsvc", "INSTANCEREMOVE", {"nope:9"});  // unknown: unchanged
  EXPECT_EQ(lb.Find(p)->candidates, r->candidates);
  // The events go straight to the balancer and leave the test table as it was, with all three
  // addresses.
  lb.updateHashCircle("chsvc", "INSTANCEREMOVE", {"x:1", "y:2", "z:3"});
  auto empty = lb.Find(p);
  // A known service whose ring was emptied is a success without candidates, not an error, and is
  // not filled again from the test table. Users of the result must check for an empty list.
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->candidates.empty());
  // Were an unknown event type taken for an addition, x:1 would come back here.
  lb.updateHashCircle("chsvc", "SOMETHING", {"x:1"});  // ignored
  EXPECT_TRUE(lb.Find(p)->candidates.empty());
}

// Writes a client configuration and returns its path. The section text follows the [cli] header
// directly, so its keys belong to that table. The log goes to the same path with ".log" added,
// where the cases read it back right after a call.
std::string Config(const std::string& section) {
  const std::string path = test::CaseTempDir("hash_test") + "/cli.toml";
  std::ofstream(path) << "[log]\nlevel = \"info\"\nasync = 0\nfile = \"" << path
                      << ".log\"\n[trace]\nable = 0\n[cli]\nhost = \"127.0.0.1\"\n"
                      << section;
  return path;
}

TEST(CallerHashKeyTest, DefaultKeyAfterTheFirstLookupAndRetriesLookUpWithAnAdvancedCopy) {
  peers::BraskPeer peer;
  peers::Answer boom;
  boom.code = 1;
  boom.error = "boom";
  // The operation "boom" answers with a failure of the service itself, while the connection works;
  // this is what makes the Caller retry below.
  peer.Script("boom", boom);
  const std::string cfg = Config("lb-mode = 1\ntaddrs = \"hkeysvc@" + peer.addr() + "\"\n");
  auto c = NewClient("cli", 0, {utils::WithCfgName(cfg)});
  ASSERT_TRUE(c.ok()) << c.status().text();
  auto caller = NewCaller(*c);
  auto req = NewReq();
  ASSERT_TRUE(caller->Call("hkeysvc", "op", req, 2s).err.ok());
  // The option's port is 0, so its uuid stands in for it.
  EXPECT_EQ(caller->GetHashKey(), "127.0.0.1:" + (*c)->Cfg()->GetSvcPort());
  // The text form of a uuid: 32 hex digits and 4 hyphens.
  EXPECT_EQ((*c)->Cfg()->GetSvcPort().size(), 36u);
  EXPECT_NE(test::ReadFile(cfg + ".log").find("set local ip+port for default"), std::string::npos);

  // A key and the form its retry uses. In these pairs the last character that is neither 9 nor z
  // moves up by one and those after it stay: "Z9x" gives "Z9y", "a9" gives "b9". When there is
  // none, as in "zz" and "9z", a 1 is appended.
  struct Case {
    const char* key;
    const char* advanced;
  };
  for (const Case& k :
       {Case{"a9", "b9"}, Case{"zz", "zz1"}, Case{"Z9x", "Z9y"}, Case{"9z", "9z1"}}) {
    SCOPED_TRACE(k.key);
    caller->WithHashKey(k.key).WithRetry(1);
    EXPECT_EQ(caller->Call("hkeysvc", "boom", req, 2s).err.text(), "boom");
    // The retry's lookup went out with the advanced key; the Caller's own key is unchanged.
    const std::string log = test::ReadFile(cfg + ".log");
    // Each attempt logs its lookup and the log keeps growing over the cases, so the last match is
    // the retry of this call.
    const std::size_t last = log.rfind("get hashKey");
    ASSERT_NE(last, std::string::npos);
    const std::string line = log.substr(last, log.find('\n', last) - last);
    // The quotes make the whole key match, not a part of a longer one.
    EXPECT_NE(line.find(std::string("\"") + k.advanced + "\""), std::string::npos) << line;
    EXPECT_EQ(caller->GetHashKey(), k.key);
  }
}

TEST(CallerHashKeyTest, GetHashAddrNamesTheKeysMember) {
  ASSERT_TRUE(ParseTestAddrs("ghsvc@p:1;q:2;r:3").ok());
  // Three clients that differ only in their balancing mode look up the same service of the one
  // test table.
  auto con = NewClient("cli", 0, {utils::WithCfgName(Config("lb-mode = 3\n"))});
  auto rr = NewClient("cli", 0, {utils::WithCfgName(Config("lb-mode = 0\n"))});
  auto hash = NewClient("cli", 0, {utils::WithCfgName(Config("lb-mode = 1\n"))});
  ASSERT_TRUE(con.ok() && rr.ok() && hash.ok());
  auto a = NewCaller(*con)->GetHashAddr("app-1", "ghsvc");
  ASSERT_TRUE(a.ok());
  // A fresh Caller gets the same address, so the answer depends on the key and the members, not on
  // the Caller's state.
  EXPECT_EQ(*NewCaller(*con)->GetHashAddr("app-1", "ghsvc"), *a);
  EXPECT_NE(std::string("p:1 q:2 r:3").find(*a), std::string::npos);
  // The key plays no part in this mode. The test ring is shared within the process, so this also
  // shows that the lookups before it left its head in place.
  EXPECT_EQ(*NewCaller(*rr)->GetHashAddr("app-1", "ghsvc"), "p:1");  // the ring's head
  // This mode reports an error although the service has addresses.
  EXPECT_EQ(NewCaller(*hash)->GetHashAddr("app-1", "ghsvc").status(), EINVALIDLADDR());
}

}  // namespace
}  // namespace brask::client
