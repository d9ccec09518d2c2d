// Configuration files through the C API: read, checked, fed back, dumped, delivered on change
// and after a session expiry, and read from the dumps when the centre cannot be used. Against
// the test run's ZooKeeper and the companion stand-in, which records the feedback posts.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <utility>

#include "base/eventually.h"
#include "tarvel/tarvel.h"
#include "tarvel/tarvel_errors.h"
#include "tarvel/tarvel_service.h"
#include "tarvel/centre_test_util.h"
#include "tarvel/session_relay_test_util.h"
#include "tarvel/tarvel_test_util.h"
#include "tarvel/tarvel_util.h"
#include "test/support/zk_admin.h"
#include "test/support/zk_expire.h"
#include "test/support/zk_server.h"
#include "tests/peers/companion/companion_server.h"

namespace tarvel {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::RefusingPort;
using testing::WriteFile;
using Pairs = std::vector<std::pair<std::string, std::string>>;

using testing::kFeedback;
using testing::kPathGet;
// Drives configuration reading end to end: a test puts nodes into ZooKeeper, has the companion
// name their paths, starts the SDK and compares what TarvelGetCfg or the callback delivers. The
// same run is then checked from its side effects, which are the feedback posts, the dump file and
// the log lines. Node and its helpers build node text, and CfgTest holds the handles and reads the
// side effects back. Changes reach the callback on an SDK thread, so the tests poll with
// Eventually before they compare.
constexpr char kAbcMd5[] = "900150983cd24fb0d6963f7d28e17f72";

// Packs three bytes into 24 bits and writes them as four 6-bit indexes into k. "abc" is 0x616263,
// which splits into 24, 22, 9 and 35 and gives "YWJj".
std::string Base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  // One byte is left over: "a" becomes "YQ==". With two left, "ab" becomes "YWI=". When the size
  // is a multiple of three, i equals the size and neither branch runs.
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

// Uses the SDK's own digest, so a node built with it agrees with the SDK's check by construction;
// kAbcMd5 is the independent value.
std::string Md5(const std::string& s) {
  std::string out;
  TarvelMd5Hex(s, out);
  return out;
}

// An empty md5 or b64 asks Node to compute the field, so a test that wants a bad node sets a
// wrong, non-empty value.
struct File {
  std::string name;
  std::string content;   // decoded
  std::string md5 = "";  // "" : the right one
  std::string b64 = "";  // "" : Base64 of content
};

// Builds the JSON text of a node from its version and files. The md5 is taken over the decoded
// content, while the content field carries the Base64 text.
std::string Node(long long ver, const std::vector<File>& files) {
  std::vector<zkConfigUnit> units;
  for (const File& f : files) {
    zkConfigUnit u;
    u.name = f.name;
    u.md5 = f.md5.empty() ? Md5(f.content) : f.md5;
    u.content = f.b64.empty() ? Base64(f.content) : f.b64;
    // Counts the encoded text, not the decoded bytes: 4 for "abc".
    u.length = static_cast<int>(u.content.size());
    units.push_back(u);
  }
  std::string dump = PackDumpFile(units);  // the same array, as the node's "configs"
  return R"({"ver":)" + std::to_string(ver) + R"(,"configs":)" + dump + "}";
}

// Shared by the test and the SDK thread that runs the callback; mu guards calls.
struct CfgSeen {
  std::mutex mu;
  std::vector<Pairs> calls;
  bool do_throw = false;
};

// Stores a copy, because the list lives only for the duration of the call. It records before it
// throws, so a throwing call is counted too.
int RecordCfg(const Pairs& cfgs, void* ctx) {
  auto* seen = static_cast<CfgSeen*>(ctx);
  std::lock_guard lk(seen->mu);
  seen->calls.push_back(cfgs);
  if (seen->do_throw) throw std::runtime_error("app failure");
  return 0;
}

class CfgTest : public testing::CentreFixture {
 protected:
  // Handles go first: the base TearDown calls TarvelFini, after which TarveldeAlloc returns
  // without deleting.
  void TearDown() override {
    for (TarvelHandle h : handles_) TarveldeAlloc(h);
    CentreFixture::TearDown();
  }
  // The centre names these configuration paths for path type 1.
  void CfgPaths(const std::vector<std::pair<std::string, int>>& paths) {
    std::string arr;
    for (const auto& [p, w] : paths) {
      arr += std::string(arr.empty() ? "" : ",") + R"({"path":")" + p + R"(","needWatch":)" +
             std::to_string(w) + "}";
    }
    // The answer is tied to requests for service "svc" with path type 1, so a test can give
    // another service a different one. Calling this again names a new set of paths.
    companion_.SetBodyAnswer(kPathGet, R"("srv":"svc","pathType":1)",
                             {200, R"({"ret":0,"pathArray":[)" + arr + "]}", {}});
  }
  // Starts the SDK with default options and makes the "svc" handle, which TearDown frees. The
  // address given here comes back as "ip" in the feedback posts. When the SDK is already started,
  // TarvelInit returns 0 and the zk argument has no effect.
  TarvelHandle Start(const std::string& zk = test::ZkServers()) {
    EXPECT_EQ(TarvelInit(zk, http_, nullptr), 0);
    TarvelHandle h = TarvelAlloc("svc", "127.0.0.1:9999", "t");
    handles_.push_back(h);
    return h;
  }
  // The tests index this list by position, so they first wait for, or assert, the expected number
  // of posts.
  std::vector<std::string> Feedbacks() {
    std::vector<std::string> out;
    for (const auto& r : companion_.RecordsOf(kFeedback)) out.push_back(r.body);
    return out;
  }
  // The path is relative to the fresh working directory that the fixture makes for the test.
  std::string Dump(const char* file = "dynamic.dumpfile") {
    return ReadFile(std::string("Tarvel/config/svc/") + file);
  }
  // Counts lines that contain the text, not occurrences, over the whole log so far. After a
  // restart of the SDK within one test, compare with an earlier count.
  int LogCount(const std::string& part) {
    int n = 0;
    for (const std::string& l : testing::Lines(SdkLog())) n += l.find(part) != std::string::npos;
    return n;
  }

  std::vector<TarvelHandle> handles_;
};

TEST_F(CfgTest, ReadCheckedFedBackAndDumped) {
  const std::string node = root_ + "/cfg/n";
  // Written by hand instead of through Node, so the md5 and Base64 text do not depend on the
  // helpers or on the SDK's digest.
  ASSERT_EQ(admin_.Put(node, R"({"ver":3,"configs":[{"name":"a","md5":")" + std::string(kAbcMd5) +
                                 R"(","content":"YWJj"}]})"),
            0);
  CfgPaths({{node, 1}});
  TarvelHandle h = Start();
  Pairs cfgs;
  ASSERT_EQ(TarvelGetCfg(h, cfgs), 0);
  EXPECT_EQ(cfgs, (Pairs{{"a", "abc"}}));
  // Looks through all path requests, since the handle may ask for other path types as well.
  bool asked = false;
  for (const auto& r : companion_.RecordsOf(kPathGet)) {
    asked = asked || r.body == R"({"srv":"svc","pathType":1,"needCreate":0,"tags":["t"]})";
  }
  EXPECT_TRUE(asked);
  const auto fb = Feedbacks();
  ASSERT_EQ(fb.size(), 1u);
  // Ends just before the time value, which varies from run to run; the number after it is parsed
  // and compared with the clock on its own.
  const std::string want = R"({"srv":"svc","ip":"127.0.0.1:9999","ver":3,"path":")" + node +
                           R"(","state":0,"info":"","updateTime":)";
  EXPECT_EQ(fb[0].substr(0, want.size()), want);
  // stoll stops at the first character that is not part of the number, so what follows the time
  // does no harm.
  const long long t = std::stoll(fb[0].substr(want.size()));
  EXPECT_LE(std::abs(t - static_cast<long long>(::time(nullptr))), 60);
  EXPECT_EQ(Dump(), R"([{"name":"a","md5":")" + std::string(kAbcMd5) + R"(","content":"YWJj"}])");
  EXPECT_EQ(LogCount("TarvelService::TarvelGetCfg | write config to local dumpfile"), 1);

  // A second call reads the path again, once (the centre names it again).
  cfgs.clear();
  ASSERT_EQ(TarvelGetCfg(h, cfgs), 0);
  EXPECT_EQ(cfgs.size(), 1u);
  EXPECT_EQ(Feedbacks().size(), 2u);

  // No configuration paths: 0, nothing, no dump.
  TarvelHandle other = TarvelAlloc("other", "127.0.0.1:9999", "t");
  handles_.push_back(other);
  companion_.SetBodyAnswer(kPathGet, R"("srv":"other")", {200, R"({"ret":0,"pathArray":[]})", {}});
  cfgs.clear();
  EXPECT_EQ(TarvelGetCfg(other, cfgs), 0);
  EXPECT_TRUE(cfgs.empty());
  EXPECT_FALSE(TarvelIsDir("Tarvel/config/other"));
}

TEST_F(CfgTest, RejectedAndEmptyNodes) {
  const std::string bad = root_ + "/cfg/bad";
  const std::string empty = root_ + "/cfg/empty";
  const std::string cut = root_ + "/cfg/cut";
  ASSERT_EQ(admin_.Put(bad, Node(2, {{"a", "abc", "00000000000000000000000000000000"}})), 0);
  ASSERT_EQ(admin_.Put(root_ + "/cfg", ""), 0);
  ASSERT_EQ(admin_.PutEmpty(empty), 0);
  // The md5 is the right one for "abc". Decoding stops at the break and yields less than that, so
  // the check fails.
  ASSERT_EQ(admin_.Put(cut, Node(5, {{"c", "abc", "", "YW\nJj"}})), 0);
  CfgPaths({{empty, 0}, {bad, 1}});
  TarvelHandle h = Start();
  Pairs cfgs;
  EXPECT_EQ(TarvelGetCfg(h, cfgs), kTarvelBadData);  // no dumps to fall back to
  EXPECT_TRUE(cfgs.empty());
  EXPECT_EQ(LogCount("TarvelService::TarvelGetCfg | got invalid cfg, expect md5:"
                     "00000000000000000000000000000000, check md5:" +
                     std::string(kAbcMd5)),
            1);
  const auto fb = Feedbacks();
  ASSERT_EQ(fb.size(), 2u);
  // The node has no content to read a version from, so the feedback carries -1; the bad node below
  // still reports its own version 2.
  EXPECT_NE(fb[0].find(R"("ver":-1,"path":")" + empty + R"(","state":1)"), std::string::npos);
  EXPECT_NE(fb[1].find(R"("ver":2,"path":")" + bad + R"(","state":1)"), std::string::npos);
  EXPECT_FALSE(TarvelIsFile("Tarvel/config/svc/dynamic.dumpfile"));

  // A line break inside the Base64 text: decoded up to it, rejected; the dump answers.
  WriteFile("Tarvel/config/svc/.dumpfile", "");  // a static dump...
  CfgPaths({{cut, 0}});
  TarvelHandle h2 = TarvelAlloc("svc", "127.0.0.1:9999", "t");
  handles_.push_back(h2);
  ASSERT_TRUE(TarvelCreateDir("Tarvel/config/svc", false, true) == 0);
  // The md5 "x" does not match the content, yet the read below succeeds: files from a dump are not
  // checked against their md5. The explicit length 3 keeps the zero byte, at which a plain literal
  // would end.
  WriteFile("Tarvel/config/svc/.dumpfile",
            R"([{"name":"old","md5":"x","content":")" + Base64(std::string("o\0d", 3)) + "\"}]");
  cfgs.clear();
  EXPECT_EQ(TarvelGetCfg(h2, cfgs), 0);
  EXPECT_EQ(cfgs, (Pairs{{"old", std::string("o\0d", 3)}}));
}

// Runs one handle per row and shows which failures the dumps may cover. An unreachable ensemble or
// a failing centre falls back to them; an unreadable path answer does not, even with a dump
// present.
TEST_F(CfgTest, FallBackTable) {
  ASSERT_EQ(TarvelCreateDir("Tarvel/config/svc", false, true), 0);
  // The content decodes to "dump", which the rows that succeed expect.
  const std::string dump = R"([{"name":"d","md5":"m","content":"ZHVtcA=="}])";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool zk_dead;
    bool dumps;
    int want;
  };
  // The rows run in order against one companion, and a later row's path answer replaces the
  // earlier one. Without dumps, the centre's HTTP status 500 itself becomes the result.
  const Case cases[] = {
      {"ensemble unreachable, dumps", [] {}, true, true, 0},
      {"ensemble unreachable, no dumps", [] {}, true, false, kTarvelNoLocalCopy},
      {"centre down, dumps",
       [&] {
         companion_.SetBodyAnswer(kPathGet, R"("srv":"svc","pathType":1)", {500, "", {}});
       },
       false, true, 0},
      {"centre down, no dumps",
       [&] {
         companion_.SetBodyAnswer(kPathGet, R"("srv":"svc","pathType":1)", {500, "", {}});
       },
       false, false, 500},
      {"invalid path answer",
       [&] {
         companion_.SetBodyAnswer(kPathGet, R"("srv":"svc","pathType":1)", {200, "{bad", {}});
       },
       false, true, kTarvelInvalidAnswer},
      {"unreadable configuration text",
       [&] {
         ASSERT_EQ(admin_.Put(root_ + "/cfg/x", "not json"), 0);
         CfgPaths({{root_ + "/cfg/x", 1}});
       },
       false, false, kTarvelInvalidAnswer},
  };
  // Shortens the wait for the rows whose ensemble refuses connections; the fixture's TearDown puts
  // the saved value back.
  tarvel_options().zk_connect_wait = 300ms;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.arrange();
    if (tc.dumps) {
      WriteFile("Tarvel/config/svc/dynamic.dumpfile", dump);
    } else {
      ::unlink("Tarvel/config/svc/dynamic.dumpfile");
    }
    TarvelHandle h =
        Start(tc.zk_dead ? "127.0.0.1:" + std::to_string(RefusingPort()) : test::ZkServers());
    Pairs cfgs;
    EXPECT_EQ(TarvelGetCfg(h, cfgs), tc.want);
    EXPECT_EQ(cfgs, (tc.want == 0 ? Pairs{{"d", "dump"}} : Pairs{}));
    // Freed while the SDK is still started, then dropped from handles_ so that TearDown does not
    // delete it a second time.
    TarveldeAlloc(h);
    handles_.clear();
    TarvelFini();
    // Init fills the process-wide host lists, so they are emptied before the next row resolves its
    // own.
    tarvel_hosts() = TarvelHosts();
  }
  // No dump file at all: 10003 after the two warnings.
  ::unlink("Tarvel/config/svc/dynamic.dumpfile");
  // Uses the service directly because configFromLocal is not exported. Being a local, it is
  // destroyed before TearDown stops the SDK.
  TarvelService s;
  ASSERT_EQ(TarvelInit(test::ZkServers(), http_, nullptr), 0);
  ASSERT_EQ(s.init("svc", "t", 4000, "127.0.0.1:1"), 0);
  std::vector<zkConfigUnit> units;
  // The rows above wrote to the same log, so only the increase by one counts.
  const int dynamic =
      LogCount("TarvelService::configFromLocal | there is no dynamic config dumpfile");
  const int fixed = LogCount("TarvelService::configFromLocal | there is no static config dumpfile");
  EXPECT_EQ(s.configFromLocal(units), kTarvelNoDumpFile);
  EXPECT_EQ(LogCount("TarvelService::configFromLocal | there is no dynamic config dumpfile"),
            dynamic + 1);
  EXPECT_EQ(LogCount("TarvelService::configFromLocal | there is no static config dumpfile"),
            fixed + 1);
  // A dump that is not an array of name/md5/content strings.
  WriteFile("Tarvel/config/svc/dynamic.dumpfile", R"([{"name":"a","md5":1,"content":"x"}])");
  EXPECT_EQ(s.configFromLocal(units), kTarvelBadData);
  EXPECT_TRUE(units.empty());
}

// Starts from a dump with a and b and reads nodes that bring a, c and z. The caller gets only what
// the nodes hold, while the dump afterwards has the new a, the untouched b, and c and z added.
TEST_F(CfgTest, DumpMergedByName) {
  const std::string one = root_ + "/cfg/one";
  const std::string two = root_ + "/cfg/two";
  ASSERT_EQ(TarvelCreateDir("Tarvel/config/svc", false, true), 0);
  WriteFile("Tarvel/config/svc/dynamic.dumpfile",
            "[" + std::string(R"({"name":"a","md5":"m1","content":"YQ=="},)") +
                R"({"name":"b","md5":"m2","content":"Yg=="}])");
  ASSERT_EQ(admin_.Put(one, Node(4, {{"a", "new a"}, {"c", "cc"}})), 0);
  ASSERT_EQ(admin_.Put(two, Node(7, {{"z", std::string("z\0z", 3)}})), 0);
  CfgPaths({{one, 1}, {two, 1}});
  // Has to exist before Start, which opens the log.
  WriteFile("libTarvel.cfg", "[logger]\nlevel=all\n");  // the merge lines are information
  TarvelHandle h = Start();
  Pairs cfgs;
  ASSERT_EQ(TarvelGetCfg(h, cfgs), 0);
  EXPECT_EQ(cfgs, (Pairs{{"a", "new a"}, {"c", "cc"}, {"z", std::string("z\0z", 3)}}));
  std::vector<zkConfigUnit> units;
  const std::string text = Dump();
  // The parser leaves the content in Base64, so the comparison below is against encoded text.
  ASSERT_EQ(TarvelMessage().dumpFileParse(text.data(), static_cast<int>(text.size()), units), 0);
  std::vector<std::string> names;
  for (const auto& u : units) names.push_back(u.name + ":" + u.content);
  EXPECT_EQ(names, (std::vector<std::string>{"a:" + Base64("new a"), "b:Yg==", "c:" + Base64("cc"),
                                             "z:" + Base64(std::string("z\0z", 3))}));
  // The old entry came from the dump, whose entries carry no version, hence oldVersion 0.
  EXPECT_EQ(LogCount("update config a, newVersion:4, oldVersion:0"), 1);
  EXPECT_EQ(LogCount("new config c storage, version:4"), 1);
  EXPECT_FALSE(TarvelIsFile("Tarvel/config/svc/dynamic.dumpfile.tmp"));
}

TEST_F(CfgTest, ChangesAreDelivered) {
  const std::string node = root_ + "/cfg/w";
  ASSERT_EQ(admin_.Put(node, Node(1, {{"a", "v1"}})), 0);
  CfgPaths({{node, 1}});
  TarvelHandle h = Start();
  Pairs cfgs;
  // This read also sets the watch, so it has to come before the first change.
  ASSERT_EQ(TarvelGetCfg(h, cfgs), 0);

  // Without a callback: the error line, nothing else.
  ASSERT_EQ(admin_.Put(node, Node(2, {{"a", "v2"}})), 0);
  // Waiting here lets the change to version 2 be used up before the callback is set; otherwise it
  // could arrive there and spoil the count of calls.
  ASSERT_TRUE(base::Eventually([&] {
    return LogCount("handleDataUpdate | usr config update callback function NULL") == 1;
  }));
  EXPECT_EQ(Feedbacks().size(), 1u);

  CfgSeen seen;
  ASSERT_EQ(TarvelCfgHandler(h, &RecordCfg, &seen), 0);
  // The literal is split because "\03" would be read as one octal escape instead of a zero byte
  // followed by the digit 3.
  ASSERT_EQ(admin_.Put(node, Node(3, {{"a", std::string("v\0"
                                                        "3",
                                                        3)}})),
            0);
  auto calls = [&] {
    std::lock_guard lk(seen.mu);
    return seen.calls.size();
  };
  ASSERT_TRUE(base::Eventually([&] { return calls() == 1; }));
  EXPECT_EQ(seen.calls[0], (Pairs{{"a", std::string("v\0"
                                                    "3",
                                                    3)}}));
  // The callback having run does not mean the feedback has been posted, so this is waited for
  // separately.
  ASSERT_TRUE(base::Eventually([&] { return Feedbacks().size() == 2; }));
  EXPECT_NE(Feedbacks()[1].find(R"("ver":3,"path":")" + node + R"(","state":0)"),
            std::string::npos);
  EXPECT_NE(Dump().find(Base64(std::string("v\0"
                                           "3",
                                           3))),
            std::string::npos);
  EXPECT_EQ(LogCount("TarvelService::handleDataUpdate | update config to local dumpfile"), 1);

  // The next change arrives too (the watch renews); a throwing callback is caught.
  seen.do_throw = true;
  // Each change waits for the traces of the one before. ZooKeeper watches fire once, so two quick
  // writes could be seen as a single change.
  ASSERT_EQ(admin_.Put(node, Node(4, {{"a", "v4"}})), 0);
  ASSERT_TRUE(base::Eventually([&] { return calls() == 2; }));
  ASSERT_TRUE(base::Eventually(
      [&] { return LogCount("TarvelService::config callback | threw: app failure") == 1; }));

  // A bad md5, then text that is no configuration: fed back as rejected, nothing delivered,
  // the dump left alone.
  const std::string dump = Dump();
  ASSERT_EQ(admin_.Put(node, Node(5, {{"a", "v5", "ffffffffffffffffffffffffffffffff"}})), 0);
  // Four posts by now, for versions 1, 3, 4 and 5. Version 2 had no callback and was not fed back;
  // version 4 was, although its callback threw.
  ASSERT_TRUE(base::Eventually([&] { return Feedbacks().size() == 4; }));
  EXPECT_NE(Feedbacks()[3].find(R"("ver":5,"path":")" + node + R"(","state":1)"),
            std::string::npos);
  ASSERT_EQ(admin_.Put(node, "garbage"), 0);
  ASSERT_TRUE(base::Eventually([&] { return Feedbacks().size() == 5; }));
  EXPECT_NE(Feedbacks()[4].find(R"("ver":-1,"path":")" + node + R"(","state":1)"),
            std::string::npos);
  // Still the calls for versions 3 and 4 only.
  EXPECT_EQ(calls(), 2u);
  EXPECT_EQ(Dump(), dump);
}

// Puts a relay between the handle and ZooKeeper, so the test can learn the session's id and
// password and expire it from outside. After that the SDK has to find the changed node by reading
// again and leave the unchanged one alone.
TEST_F(CfgTest, SessionExpiryReadsWatchedNodesAgain) {
  const std::string same = root_ + "/cfg/same";
  const std::string moved = root_ + "/cfg/moved";
  ASSERT_EQ(admin_.Put(same, Node(1, {{"s", "s1"}})), 0);
  ASSERT_EQ(admin_.Put(moved, Node(1, {{"m", "m1"}})), 0);
  CfgPaths({{same, 1}, {moved, 1}});
  testing::SessionRelay relay;
  TarvelHandle h = Start(relay.host());
  Pairs cfgs;
  ASSERT_EQ(TarvelGetCfg(h, cfgs), 0);
  CfgSeen seen;
  ASSERT_EQ(TarvelCfgHandler(h, &RecordCfg, &seen), 0);
  // Posts from the first read are not of interest; the checks below start at this index.
  const std::size_t before = Feedbacks().size();

  // The handle is cut off, the change made and the session expired before the handle is back:
  // no watch of the old session sees the change, only the new session's re-read does.
  auto change_while_expired = [&](const std::string& value) {
    // Both are fetched before the cut: they name the session to end, and the id later shows when a
    // different one has been granted.
    const std::int64_t session = relay.Latest();
    const auto password = relay.Password(session);
    ASSERT_TRUE(session != 0 && password.has_value());
    relay.Down();
    ASSERT_EQ(admin_.Put(moved, value), 0);
    // Cut off, the handle cannot take the session back: one take-over and close ends it.
    bool tried = false;
    ASSERT_TRUE(test::ExpireSession(test::ZkServers(), session, *password,
                                    [&] { return std::exchange(tried, true); }));
    relay.Up();
    // A new id at the relay means the server granted the handle a fresh session instead of
    // resuming the old one.
    ASSERT_TRUE(base::Eventually([&] { return relay.Latest() != session; })) << SdkLog();
  };
  // While the session is gone "moved" gains a file; its new file has a wrong md5 first.
  change_while_expired(Node(2, {{"m", "m1"}, {"n", "n2", "00000000000000000000000000000000"}}));
  // The count changed, but the new file fails its check: fed back as rejected, not delivered.
  ASSERT_TRUE(base::Eventually([&] { return Feedbacks().size() >= before + 1; }));
  // Checks every post since the first read, however many there are: a post for "same" would fail
  // here too.
  for (std::size_t i = before; i < Feedbacks().size(); ++i) {
    EXPECT_NE(Feedbacks()[i].find(R"("path":")" + moved + R"(","state":1)"), std::string::npos);
  }
  {
    std::lock_guard lk(seen.mu);
    EXPECT_TRUE(seen.calls.empty());
  }

  // Fixed meanwhile, and a second expiry: delivered, fed back as applied; "same" stays quiet.
  change_while_expired(Node(3, {{"m", "m1"}, {"n", "n3"}}));
  ASSERT_TRUE(base::Eventually([&] {
    std::lock_guard lk(seen.mu);
    return !seen.calls.empty();
  }));
  // Held to the end of the test, so no later callback can change calls during the comparisons.
  std::lock_guard lk(seen.mu);
  ASSERT_EQ(seen.calls.size(), 1u);
  // The node's files are delivered together: "m" comes along although only "n" is new.
  EXPECT_EQ(seen.calls[0], (Pairs{{"m", "m1"}, {"n", "n3"}}));
  EXPECT_NE(Feedbacks().back().find(R"("ver":3,"path":")" + moved + R"(","state":0)"),
            std::string::npos);
  // Posts that report "same" as applied are allowed, since the first read made one; only a
  // rejection would be wrong.
  for (const std::string& f : Feedbacks())
    EXPECT_EQ(f.find(same + R"(","state":1)"), std::string::npos);
}

}  // namespace
}  // namespace tarvel
