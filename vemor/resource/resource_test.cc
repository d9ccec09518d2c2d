/*
 * Tests the resource cache, the tag parser, the fetch manager and the two store backends, with
 * fakes inside the test process in place of remote services. Fake second-level stores count or
 * hold back their reads, so that a case can tell a cache hit from a backend call and fix the
 * moment at which a fetch runs. The manager cases share one path: start, ask for a result queue,
 * drain it until it closes, then check the counters, the row order or the trace tags. HTTP cases
 * run against a server on a loopback port, and the library-backed store against a gateway peer
 * with its configuration files in a temporary directory. Limits are often passed as callbacks over
 * a local variable, so a case can change them after the cache exists.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "rulk/src/rulk.h"
#include "test/support/log_file.h"
#include "test/support/in_dir.h"
#include "test/support/temp_dir.h"
#include "tests/peers/hbase_gateway/hbase_gateway.h"
#include "vemor/resource/backends.h"
#include "vemor/resource/cache.h"
#include "vemor/resource/cache_testing.h"
#include "vemor/resource/manager.h"
#include "vemor/resource/tags.h"

namespace vemor::resource {
namespace {

// A backend answering "v:<key>" for every tag, counting its calls; "missing" rows fail.
class FakeL2 final : public CacheL2 {
 public:
  // The counters are atomic because the manager's fetch tasks call the store from their own
  // threads while the test reads the counts. The plain time stamp below has no such cover: a case
  // sets it only between direct calls on one thread.
  std::atomic<int> gets{0}, modifies{0};
  uint64_t update = 0;
  frame::Error get(const StrMap& tags, int, std::string& out) override {
    // Counted before the failure check, so a failed read shows up in the counter too.
    ++gets;
    auto it = tags.find("rowkey");
    if (it != tags.end() && it->second == "missing") return frame::Error::New("no such cell");
    // A position tag holds none of the six coordinates, so tag2key(1, ...) is empty for it and
    // position "p1" gives "v:p1"; a store tag gives "v:" and its joined coordinates.
    out = "v:" + tag2key(1, tags) + (tags.count("position") ? tags.at("position") : "");
    return {};
  }
  frame::Error initialize() override { return {}; }
  frame::Error modify(const StrMap&, uint64_t& u, uint64_t& e) override {
    ++modifies;
    // Reports whatever stamp the test has set, and 0 as the second value, which the revalidation
    // case relies on to keep entries from going stale.
    u = update;
    e = 0;
    return {};
  }
  void uninitialize() override {}
};

// Fills in all six coordinates, so two tags differ only in table and row: Tag("t", "r") has the
// key "tfrhq", the empty group adding nothing.
StrMap Tag(const std::string& table, const std::string& row) {
  return {{"table", table},     {"family", "f"},    {"rowkey", row},
          {"rowkey.hash", "h"}, {"qualifier", "q"}, {"group", ""}};
}

// Ids come from one process-wide counter, so earlier cases may have drawn some: the case sets a
// base above every id drawn so far, then wants ids above it that follow on, in any cache.
TEST(CacheTest, IdsStartAboveTheBase) {
  FakeL2 l2;
  CacheLimits lim;
  // The callback reads the local by reference, so the new base set below reaches the cache without
  // building it again.
  Cache c({{1, &l2}}, [&] { return lim; });
  const uint32_t drawn = c.idQuery();
  EXPECT_GT(drawn, lim.base_id);
  // The gap of 1000 makes the jump visible: if the first id drawn is 7, the base becomes 1007 and
  // the next id must be above that, which simple counting on from 7 would not give.
  lim.base_id = drawn + 1000;
  const uint32_t first = c.idQuery();
  EXPECT_GT(first, lim.base_id);
  EXPECT_EQ(c.idQuery(), first + 1);
  // A second cache carries on the same sequence, so ids do not repeat between caches.
  Cache other({{1, &l2}}, [&] { return lim; });
  EXPECT_EQ(other.idQuery(), first + 2);
}

TEST(CacheTest, LeastFrequentlyUsedCases) {
  FakeL2 l2;
  CacheLimits lim;
  // With a cap of 2 the third put still evicts nothing; the fourth put finds three entries, which
  // is over the cap, and removes one before adding its own. The list therefore settles at three
  // entries here.
  lim.cap = 2;
  Cache c({{1, &l2}}, [&] { return lim; });
  using Nodes = std::vector<std::pair<uint64_t, std::vector<std::string>>>;
  for (const char* k : {"a", "b", "c"}) c.put(k, "x", 0, 0);
  EXPECT_EQ(TEST_Peer::Nodes(c), (Nodes{{1, {"a", "b", "c"}}}));
  c.put("d", "x", 0, 0);  // c, the newest of the lowest frequency, goes first
  EXPECT_EQ(TEST_Peer::Nodes(c), (Nodes{{1, {"a", "b", "d"}}}));

  Cache c2({{1, &l2}}, [&] { return lim; });
  // Lowered after the cache was built, which works because the limits are read through the
  // callback.
  lim.cap = 1;
  c2.put("a", "x", 0, 0);
  c2.put("b", "x", 0, 0);
  // The hit lifts "a" to frequency 2, so the next put has to take "b", the only entry left at
  // frequency 1, although "a" is older.
  ASSERT_TRUE(c2.get("a"));
  c2.put("c", "x", 0, 0);
  EXPECT_EQ(TEST_Peer::Nodes(c2), (Nodes{{1, {"c"}}, {2, {"a"}}}));

  // Ageing frequencies 1, 2, 3, 5 into two nodes.
  lim.cap = 100;
  // High enough that the seven hits made below cannot set off ageing by themselves; the pass must
  // come from AgeNow alone.
  lim.threshold = 1000;
  Cache c3({{1, &l2}}, [&] { return lim; });
  const std::pair<const char*, int> keys[] = {{"f1", 1}, {"f2", 2}, {"f3", 3}, {"f5", 5}};
  for (const auto& [k, f] : keys) {
    // The put itself gives frequency 1, so f - 1 hits bring the key to f: "f5" is put once and
    // read four times.
    c3.put(k, "x", 0, 0);
    for (int i = 1; i < f; ++i) c3.get(k);
  }
  EXPECT_EQ(TEST_Peer::Nodes(c3), (Nodes{{1, {"f1"}}, {2, {"f2"}}, {3, {"f3"}}, {5, {"f5"}}}));
  TEST_Peer::AgeNow(c3);
  // The expected values match whole-number halving with a floor of 1: 1, 2 and 3 become 1, and 5
  // becomes 2. The order inside the merged node matters as well, because eviction takes from its
  // end.
  EXPECT_EQ(TEST_Peer::Nodes(c3), (Nodes{{1, {"f3", "f2", "f1"}}, {2, {"f5"}}}));
  // The reference total must follow the aged frequencies: 1 + 1 + 1 + 2 = 5, down from 1 + 2 + 3 +
  // 5 = 11.
  EXPECT_EQ(TEST_Peer::refs(c3), 5u);
}

TEST(CacheTest, ThresholdWakesTheAgeingTask) {
  FakeL2 l2;
  CacheLimits lim;
  lim.threshold = 3;
  Cache c({{1, &l2}}, [&] { return lim; });
  // Ageing runs on the cache's own task, which exists only after start; the other cache cases do
  // without it.
  ASSERT_FALSE(c.start());
  c.put("k", "x", 0, 0);
  // Three hits only reach the threshold of 3, and ageing needs more than that, so the count of
  // passes must still be 0.
  for (int i = 0; i < 3; ++i) c.get("k");
  EXPECT_EQ(TEST_Peer::ageing_passes(c), 0);
  // The fourth hit offers the wake-up; offers are lost while the task is not waiting, so
  // keep hitting until one pass has run.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (TEST_Peer::ageing_passes(c) == 0 && std::chrono::steady_clock::now() < end) c.get("k");
  // At least one, not exactly one: hits go on until the loop notices the first pass, and with so
  // low a threshold they may already have earned another.
  EXPECT_GE(TEST_Peer::ageing_passes(c), 1);
  c.stop();
}

TEST(CacheTest, QueriesHitTheBackendOnceAndEachGetsAnId) {
  FakeL2 l2;
  // Default limits leave room for the entry, so the second query is answered from the cache.
  Cache c({{1, &l2}}, [] { return CacheLimits{}; });
  const Resp a = c.query(1, Tag("t", "r"), 100);
  const Resp b = c.query(1, Tag("t", "r"), 100);
  EXPECT_EQ(l2.gets.load(), 1);
  // Table, family, row, hash and qualifier joined in that order; the response shows this readable
  // key and not the length-prefixed one of cacheKey.
  EXPECT_EQ(a.Key, "tfrhq");
  EXPECT_EQ(a.Data, b.Data);
  // The id belongs to the query and not to the entry, so a cache hit gets a new one as well.
  EXPECT_NE(a.Id, b.Id);
  const Resp miss = c.query(1, Tag("t", "missing"), 100);
  EXPECT_TRUE(miss.Err);
  // A failed query draws no id; 0 marks the absence of one.
  EXPECT_EQ(miss.Id, 0);

  // An entry limit or a byte limit of 0 caches nothing; every query still gets an id.
  for (const bool by_count : {true, false}) {
    SCOPED_TRACE(by_count ? "capacity 0" : "memory 0");
    CacheLimits off;
    (by_count ? off.cap : off.mem) = 0;
    Cache none({{1, &l2}}, [&] { return off; });
    // The counter already holds the reads made above, so the check below compares against this
    // starting point.
    const int before = l2.gets.load();
    EXPECT_NE(none.query(1, Tag("t", "r"), 100).Id, 0);
    EXPECT_NE(none.query(1, Tag("t", "r"), 100).Id, 0);
    // Nothing was kept after the first query, so the second has to go to the backend again.
    EXPECT_EQ(l2.gets.load(), before + 2);
    EXPECT_TRUE(TEST_Peer::Nodes(none).empty());
  }
}

TEST(CacheTest, DifferentCoordinatesNeverShareAnEntry) {
  FakeL2 l2;
  Cache c({{1, &l2}}, [] { return CacheLimits{}; });
  // Table "ab" with family "c" and table "a" with family "bc" both join to "abcrhq". A cache that
  // used this text as its key would answer the second query with the first one's cell.
  StrMap one = Tag("ab", "r"), two = Tag("a", "r");
  one["family"] = "c";
  two["family"] = "bc";
  EXPECT_EQ(tag2key(1, one), tag2key(1, two));  // the engine's key keeps its text
  c.query(1, one, 100);
  c.query(1, two, 100);
  // Two reads prove that the second query was no hit on the first entry.
  EXPECT_EQ(l2.gets.load(), 2);
}

TEST(CacheTest, RevalidationReadsOnlyWhatChanged) {
  FakeL2 l2;
  Cache c({{1, &l2}}, [] { return CacheLimits{}; });
  // Set before the first query, so that the entry is cached under stamp 5 and the first
  // revalidation finds nothing newer.
  l2.update = 5;
  c.query(1, Tag("t", "r"), 100);
  ASSERT_EQ(l2.gets.load(), 1);
  EXPECT_FALSE(c.updatePassive(1, Tag("t", "r"), 500));
  EXPECT_EQ(l2.gets.load(), 1);  // same time stamp, never stale: no read
  // A changed stamp is the one thing that makes the second revalidation read the cell again.
  l2.update = 6;
  EXPECT_FALSE(c.updatePassive(1, Tag("t", "r"), 500));
  EXPECT_EQ(l2.gets.load(), 2);
  // The entry's stamp is looked up by cacheKey, not by the joined text of tag2key, and must have
  // moved on from 5 to 6.
  EXPECT_EQ(c.time(cacheKey(1, Tag("t", "r"))).first, 6u);
}

TEST(TagsTest, HeaderListedTags) {
  TagOptions o;
  int posts = 0;
  // Counts the calls to the index service; none of the channels used here has bit 1 set, so the
  // total must stay 0.
  o.post = [&](const std::string&, const std::string&) {
    ++posts;
    return storage::HttpResult{};
  };
  const StrMap headers = {{"res.ovrin.files", "a;b"},
                          {"res.ovrin.a.table", "ta"},
                          {"res.ovrin.b.group", "vip"},
                          {"res.ovrin..table", "te"}};
  // Only bit 2 is set: tags come from the headers and the index service is not asked.
  o.channel = 2;
  TagResult r = tagParse(headers, {}, o, nullptr, nullptr);
  ASSERT_EQ(r.tags.size(), 2u);
  EXPECT_EQ(r.tags[0]->tg, 1);
  // Each header tag carries all six coordinates, those without a header as empty text, so "a" has
  // a "group" entry although no header names it. The "res.ovrin..table" header belongs to a file
  // with an empty name and is not used for "a;b".
  EXPECT_EQ(r.tags[0]->tags.size(), 6u);
  EXPECT_EQ(r.tags[0]->tags.at("table"), "ta");
  EXPECT_EQ(r.tags[0]->tags.at("group"), "");
  EXPECT_EQ(r.tags[1]->tags.at("group"), "vip");
  // An empty list still names one file, whose name is empty, and its headers then have two dots in
  // a row.
  TagResult empty =
      tagParse({{"res.ovrin.files", ""}, {"res.ovrin..table", "te"}}, {}, o, nullptr, nullptr);
  ASSERT_EQ(empty.tags.size(), 1u);
  EXPECT_EQ(empty.tags[0]->tags.at("table"), "te");
  // Neither 4 (binary 100) nor 0 has bit 1 or bit 2 set, so both sources are skipped even though
  // the headers list files.
  for (int channel : {4, 0}) {
    o.channel = channel;
    EXPECT_TRUE(tagParse(headers, {}, o, nullptr, nullptr).tags.empty());
  }
  EXPECT_EQ(posts, 0);

  std::string many;
  // Builds "0;1;...;999"; parsing has to stop at the tag limit and not collect a thousand tags.
  for (int i = 0; i < 1000; ++i) many += (i ? ";" : "") + std::to_string(i);
  o.channel = 2;
  EXPECT_EQ(tagParse({{"res.ovrin.files", many}}, {}, o, nullptr, nullptr).tags.size(), kMaxTags);
  EXPECT_EQ(tag2key(1, {{"table", "t"},
                        {"family", "f"},
                        {"rowkey", "r"},
                        {"rowkey.hash", "h"},
                        {"qualifier", "q"},
                        {"group", "vip"}}),
            "tfrhqvip");
}

TEST(TagsTest, IndexService) {
  TagOptions o;
  // Bits 1 and 2 together: header tags come first in the result, index positions after them.
  o.channel = 3;
  o.tag_list = {"a", "b"};
  o.index_host = "http://index";
  std::string posted_url, posted_body;
  storage::HttpResult answer;
  o.post = [&](const std::string& url, const std::string& body) {
    posted_url = url;
    posted_body = body;
    return answer;
  };
  const StrMap headers = {{"appid", "A"}, {"uid", "U"}, {"res.ovrin.files", "x"}};
  // Three rules in one map: "a" is listed and is posted with its spaces kept, "b" is listed but
  // blank and is left out, and "c" has a value but is not on the list.
  const StrMap params = {{"a", " x "}, {"b", "  "}, {"c", "y"}};
  answer.data = R"({"code":0,"data":[{"position":"p1"},{"position":"p2"}],"sid":"s"})";
  TagResult ok = tagParse(headers, params, o, nullptr, nullptr);
  EXPECT_EQ(posted_url, "http://index");
  EXPECT_EQ(posted_body, R"({"common":{"app_id":"A","uid":"U"},"business":{"a":" x "}})");
  // One header tag and two positions, so index 1 is the first position and index 2 is "p2".
  ASSERT_EQ(ok.tags.size(), 3u);
  EXPECT_EQ(ok.tags[1]->tg, 0);
  EXPECT_EQ(tag2key(0, ok.tags[2]->tags), "p2");

  // Code 0 in http_code stands for a post that worked, so the first four rows fail on the answer
  // itself and only the last one on the transport.
  struct Case {
    const char* name;
    std::string body;
    int http_code;
    int want;
  } cases[] = {{"not json", "<html>", 0, 10404},
               {"mistyped", R"({"code":"0","data":[]})", 0, 10404},
               {"data not a list", R"({"code":0,"data":{}})", 0, 10404},
               {"answer code", R"({"code":10001,"message":"m","sid":"s"})", 0, 10001},
               {"post failed", "", 10012, 10012}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    answer = storage::HttpResult{tc.body, tc.http_code,
                                 tc.http_code ? frame::Error::New("post failed") : frame::Error()};
    TagResult r = tagParse(headers, params, o, nullptr, nullptr);
    EXPECT_EQ(r.code, tc.want);
    EXPECT_TRUE(r.err);
    ASSERT_EQ(r.tags.size(), 1u);  // the header-listed tag is still fetched
    EXPECT_EQ(r.tags[0]->tg, 1);
  }
  // An answer with nothing but a failing code still decodes, since missing members read as empty,
  // and it yields the fixed index error rather than a decoding error.
  answer = storage::HttpResult{R"({"code":10001})", 0, {}};
  EXPECT_EQ(tagParse(headers, params, o, nullptr, nullptr).err, frame::ErrorPersonalIndex);
}

// Records the tags it is given (whole appends under one lock, as the framework's span does).
class FakeSpan final : public instance::TraceSpan {
 public:
  void WithTag(const std::string& key, const std::string& value) override {
    std::lock_guard lk(mu_);
    tags_.emplace_back(key, value);
  }
  std::string Meta() const override { return ""; }
  std::shared_ptr<instance::TraceSpan> NewChild(const std::string&) override { return nullptr; }
  // Returns a copy in the order of writing, so a case may check the sequence of tags while other
  // threads are still adding some.
  std::vector<std::string> Values(const std::string& key) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [k, v] : tags_) {
      if (k == key) out.push_back(v);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> tags_;
};

// Stand-in index service ("/index", answering what the test sets) and position store ("/pos/...",
// answering "bytes of <target>"), over HTTP in this process; every request is recorded.
class HttpStandIn {
 public:
  // When the constructor returns, the port is known and the server is running, so url() can be
  // used at once and the destructor's stop() meets a server that is really listening.
  HttpStandIn() {
    svr_.Post("/index", [this](const httplib::Request& req, httplib::Response& res) {
      // The handlers run on the server's threads, so the answer and the request list are touched
      // only under the lock.
      std::lock_guard lk(mu_);
      requests_.push_back("POST " + req.target + " " + req.get_header_value("Content-Type") + " " +
                          req.body);
      res.status = status_;
      res.set_content(answer_, "application/json");
    });
    svr_.Get(R"(/pos/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      requests_.push_back("GET " + req.target);
      res.set_content("bytes of " + req.target, "application/octet-stream");
    });
    // Binding happens before the thread starts: the port is then written once, with no other
    // thread around, and parallel test runs cannot clash over a fixed number.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::yield();
  }
  // stop() makes listen_after_bind return so that the join can end. Without the join, destroying a
  // running std::thread would terminate the program, and the handlers use members of this object.
  ~HttpStandIn() {
    svr_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Status and body change under one lock, so a request never sees the new status with the old
  // body.
  void Answer(int status, std::string body) {
    std::lock_guard lk(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  // Hands the list over and leaves it empty, so each table row checks only its own requests.
  std::vector<std::string> TakeRequests() {
    std::lock_guard lk(mu_);
    return std::exchange(requests_, {});
  }

 private:
  httplib::Server svr_;
  std::mutex mu_;
  int status_ = 200;                   // guarded by mu_
  std::string answer_;                 // guarded by mu_
  std::vector<std::string> requests_;  // guarded by mu_
  int port_ = 0;
  std::thread thread_;
};

TEST(IndexServiceTest, PostsTheRequestAndReadsTheAnswerOverHttp) {
  HttpStandIn http;
  TagOptions o;
  o.channel = 1;
  o.tag_list = {"a", "b"};
  o.index_host = http.url("/index");
  const StrMap headers = {{"appid", "A"}, {"uid", "U"}};
  // "b" is written before "a" and has a quote in its value: the posted body must list the keys in
  // sorted order and escape the quote.
  const StrMap params = {{"b", "v\"q"}, {"a", " x "}, {"c", "y"}};
  const std::string posted =
      R"(POST /index application/json {"common":{"app_id":"A","uid":"U"},"business":{"a":" x ","b":"v\"q"}})";
  struct Case {
    const char* name;
    int status;
    std::string answer;
    int code;
    std::vector<std::string> positions;
    std::string line;              // the error line logged, empty for none
    std::vector<std::string> sid;  // trace tag "PerTagSid"
  } cases[] = {
      {"positions",
       200,
       R"({"code":0,"data":[{"position":"p1"},{"position":"p2"}],"sid":"s"})",
       0,
       {"p1", "p2"},
       "",
       {"s"}},
      {"http status", 500, "{}", 10011, {}, "channelPs index query | http post ", {}},
      {"not json", 200, "<html>", 10404, {}, "channelPs index query | unmarshal data:[60 104", {}},
      {"mistyped",
       200,
       R"({"code":0,"data":[{"position":7}]})",
       10404,
       {},
       "channelPs index query | unmarshal data:",
       {}},
      {"answer code",
       200,
       R"({"code":10001,"message":"m","sid":"s"})",
       10001,
       {},
       "channelPs index query | http response fail. code:10001, msg:m, sid:s",
       {"s"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ::test::LogFile log;
    // A fresh span and a fresh log for each row, so that counts from one row cannot leak into the
    // next.
    FakeSpan span;
    http.Answer(tc.status, tc.answer);
    const auto start = std::chrono::steady_clock::now();
    TagResult r = tagParse(headers, params, o, log.log().get(), &span);
    // tagParse writes only the "PerTagSid" tag; count, cost, keys and failure come from this call,
    // so both are needed for the full set.
    spanPersonalTag(&span, r.tags, start, r.code, r.err);
    // The sid is tagged once the answer has been decoded, even when its code reports a failure.
    // The rows that fail in the post or in the decoding have none.
    EXPECT_EQ(span.Values("PerTagSid"), tc.sid);
    if (tc.code == 0) {
      EXPECT_EQ(span.Values("PerTagCnt"), (std::vector<std::string>{"2"}));
      EXPECT_EQ(span.Values("PerTagInfo"), tc.positions);
      EXPECT_TRUE(span.Values("PerTagFail").empty());
    } else {
      // A failure writes only the failure tag.
      ASSERT_EQ(span.Values("PerTagFail").size(), 1u);
      EXPECT_EQ(span.Values("PerTagFail")[0],
                "code:" + std::to_string(tc.code) + ";error:" + r.err.ToString());
      EXPECT_TRUE(span.Values("PerTagCnt").empty());
    }
    if (tc.code == 10001) {
      EXPECT_EQ(span.Values("PerTagFail")[0],
                "code:10001;error:personal index service response fail");
    }
    EXPECT_EQ(r.code, tc.code);
    EXPECT_EQ(static_cast<bool>(r.err), tc.code != 0);
    if (tc.code == 10001) {
      EXPECT_EQ(r.err, frame::ErrorPersonalIndex);
    }
    std::vector<std::string> positions;
    for (const auto& t : r.tags) {
      EXPECT_EQ(t->tg, 0);
      positions.push_back(tag2key(t->tg, t->tags));
    }
    EXPECT_EQ(positions, tc.positions);
    const auto requests = http.TakeRequests();
    ASSERT_FALSE(requests.empty());
    for (const auto& req : requests) EXPECT_EQ(req, posted);  // retries post the same body
    if (!tc.line.empty()) {
      // One line even when the post was retried: the error is logged after the post has finally
      // failed, not for each try.
      EXPECT_EQ(log.Count(tc.line), 1) << log.Text();
    }
  }

  // Header files and index positions together give at most 64 tags; the drop is logged once.
  std::string files;
  // 60 files and 10 positions make 70 tags for 64 places. The headers go first and take 0 to 59,
  // so p0 to p3 take 60 to 63 and the last six positions are dropped.
  for (int i = 0; i < 60; ++i) files += (i ? ";" : "") + std::to_string(i);
  std::string data;
  for (int i = 0; i < 10; ++i)
    data += std::string(i ? "," : "") + R"({"position":"p)" + std::to_string(i) + R"("})";
  http.Answer(200, R"({"code":0,"data":[)" + data + "]}");
  o.channel = 3;
  ::test::LogFile log;
  StrMap with_files = headers;
  with_files["res.ovrin.files"] = files;
  TagResult r = tagParse(with_files, params, o, log.log().get(), nullptr);
  ASSERT_EQ(r.tags.size(), kMaxTags);
  EXPECT_EQ(r.tags[59]->tg, 1);
  EXPECT_EQ(tag2key(0, r.tags[63]->tags), "p3");
  EXPECT_EQ(log.Count("resource tags beyond 64 dropped"), 1) << log.Text();
}

class ManagerTest : public ::testing::Test {
 protected:
  Manager::Options Opts(int channel) {
    Manager::Options o;
    o.channel = channel;
    // The channel is held twice: the parser reads this copy to pick its sources, the manager reads
    // its own to pick the fetch target. A case needs both to agree.
    o.tags.channel = channel;
    o.limits = [] { return CacheLimits{}; };
    o.backends = {{1, &store_}, {0, &pos_}};
    o.fetch_tasks = 4;
    // Fails at once without touching the network, so cases whose channel includes the index
    // service still get their header tags.
    o.tags.post = [](const std::string&, const std::string&) {
      return storage::HttpResult{"", 10010, frame::Error::New("index unreachable")};
    };
    return o;
  }
  // Pops until the queue is closed and empty. A manager that lost a result or forgot to close
  // would hang the case here, so returning at all is part of the check.
  static std::vector<instance::Resp> Drain(const RespQueuePtr& q) {
    std::vector<instance::Resp> out;
    while (auto r = q->Pop()) out.push_back(std::move(*r));
    return out;
  }
  // Members of the fixture, so they outlive the manager that each case creates as a local and that
  // keeps raw pointers to them.
  FakeL2 store_, pos_;
};

TEST_F(ManagerTest, FetchesEveryTagThenClosesTheQueue) {
  Manager m;
  // One fetch task: the three tags are read in turn, so the second and third find the first's
  // cell in the cache (fetch tasks running side by side may each miss it).
  auto opts = Opts(2);
  opts.fetch_tasks = 1;
  ASSERT_FALSE(m.Start(opts, nullptr));
  // None of the files has coordinate headers, so all three tags carry six empty values and share
  // one cache key.
  const StrMap headers = {{"res.ovrin.files", "a;b;c"}};
  auto [q, n] = m.GetAsync(&headers, {}, "ctx", 1000, nullptr);
  ASSERT_EQ(n, 3);
  const auto results = Drain(q);  // ends: closed after the third
  EXPECT_EQ(results.size(), 3u);
  for (const auto& r : results) EXPECT_FALSE(r.Err);
  EXPECT_EQ(store_.gets.load(), 1);  // three tags, one key: one read
  EXPECT_EQ(pos_.gets.load(), 0);

  auto [q0, n0] = m.GetAsync(&headers, {}, "ctx", 0, nullptr);  // no budget: no backend call
  ASSERT_EQ(n0, 3);
  // A fetch without budget still delivers one result for each tag, as an error, so the caller can
  // count on n results.
  for (const auto& r : Drain(q0)) EXPECT_EQ(r.Err, frame::ErrorAsyncResTimeout);
  EXPECT_EQ(store_.gets.load(), 1);

  const StrMap none = {};
  EXPECT_EQ(m.GetAsync(&none, {}, "ctx", 1000, nullptr).second, 0);
  EXPECT_EQ(m.GetAsync(nullptr, {}, "ctx", 1000, nullptr).second, 0);
  m.Stop();
  // After Stop the manager answers like one with nothing to fetch and does not hand out a queue
  // that nobody would fill.
  EXPECT_EQ(m.GetAsync(&headers, {}, "ctx", 1000, nullptr).second, 0);
}

TEST_F(ManagerTest, TraceTagsOfTheResourceFlow) {
  Manager m;
  ASSERT_FALSE(m.Start(Opts(2), nullptr));
  auto span = std::make_shared<FakeSpan>();
  const StrMap headers = {
      {"res.ovrin.files", "a;b"}, {"res.ovrin.a.table", "t"}, {"res.ovrin.b.rowkey", "missing"}};
  auto [q, n] = m.GetAsync(&headers, {}, "ctx", 1000, span);
  ASSERT_EQ(n, 2);
  // The span is read right after this, so a fetch has to write its tags before its result
  // completes the queue.
  Drain(q);
  EXPECT_EQ(span->Values("PerTagCnt"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(span->Values("PerTagCost").size(), 1u);
  // "a" has only a table and "b" only a row, so their keys are just "t" and "missing", listed in
  // header order.
  EXPECT_EQ(span->Values("PerTagInfo"), (std::vector<std::string>{"t", "missing"}));
  auto downs = span->Values("PerDownload");
  ASSERT_EQ(downs.size(), 2u);
  // Several fetch tasks run side by side and may finish in either order; sorting puts
  // "index:missing" before "index:t".
  std::sort(downs.begin(), downs.end());
  EXPECT_EQ(downs[0].rfind("index:missing; inner cost:", 0), 0u) << downs[0];
  EXPECT_NE(downs[0].find("; error:no such cell"), std::string::npos) << downs[0];
  EXPECT_EQ(downs[1].rfind("index:t; inner cost:", 0), 0u) << downs[1];
  EXPECT_NE(downs[1].find("; total cost:"), std::string::npos);

  // Uses the same span with no budget: the tags must appear as "PerBacklog", a name the first
  // round did not write.
  auto [q0, n0] = m.GetAsync(&headers, {}, "ctx", 0, span);
  Drain(q0);
  auto backlog = span->Values("PerBacklog");
  ASSERT_EQ(backlog.size(), 2u);
  std::sort(backlog.begin(), backlog.end());
  const char* keys[] = {"missing", "t"};
  for (int i = 0; i < 2; ++i) {
    const std::string prefix = std::string("index:") + keys[i] + "; inner cost:";
    ASSERT_EQ(backlog[i].rfind(prefix, 0), 0u) << backlog[i];
    const std::string ms = backlog[i].substr(prefix.size());
    // Only digits may follow the prefix, which rules out a sign, a unit or an error text at the
    // end of the tag.
    EXPECT_TRUE(!ms.empty() && ms.find_first_not_of("0123456789") == std::string::npos) << ms;
  }
  m.Stop();
}

TEST_F(ManagerTest, TargetIsTheStoreOnlyForChannelTwo) {
  Manager m;
  ASSERT_FALSE(m.Start(Opts(3), nullptr));  // channel 3: both sources, every fetch to target 0
  const StrMap headers = {{"res.ovrin.files", "a"}};
  // No index host answers: only the header tag is fetched, from the position store.
  auto [q, n] = m.GetAsync(&headers, {}, "ctx", 1000, nullptr);
  ASSERT_EQ(n, 1);
  Drain(q);
  // The header tag itself says target 1, but the fetch follows the manager's channel and goes to
  // the position store.
  EXPECT_EQ(pos_.gets.load(), 1);
  EXPECT_EQ(store_.gets.load(), 0);
  m.Stop();
}

// A store whose reads wait until opened; it records the row keys in the order it reads them.
class GateL2 final : public CacheL2 {
 public:
  frame::Error get(const StrMap& tags, int, std::string& out) override {
    std::unique_lock lk(mu_);
    // The row is recorded before the wait, so a test can tell that a read has begun while the gate
    // is still shut.
    rows_.push_back(tags.at("rowkey"));
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    out = "v";
    return {};
  }
  frame::Error initialize() override { return {}; }
  frame::Error modify(const StrMap&, uint64_t& u, uint64_t& e) override {
    u = e = 0;
    return {};
  }
  void uninitialize() override {}
  // Returns once n reads have started, not finished. Readers and the test wait on the same
  // condition variable, which is why notify_all is used throughout.
  void WaitRows(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return rows_.size() >= n; });
  }
  // The gate stays open from here on, so later reads pass without waiting.
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> rows() {
    std::lock_guard lk(mu_);
    return rows_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;              // guarded by mu_
  std::vector<std::string> rows_;  // guarded by mu_
};

TEST_F(ManagerTest, BacklogReachesTheFetchTasksInArrivalOrder) {
  GateL2 gate;
  Manager::Options o = Opts(2);
  o.backends = {{1, &gate}, {0, &pos_}};
  // A single fetch task makes the order of reads the order of dispatch, and a queue of one place
  // forces the backlog into use.
  o.fetch_tasks = 1;
  o.queue = 1;
  Manager m;
  ASSERT_FALSE(m.Start(o, nullptr));
  // Gives each file its own row key. With equal keys the later rows would be cache hits and would
  // never show up in the recorded order.
  auto Files = [](std::vector<std::string> rows) {
    StrMap h;
    std::string list;
    for (const auto& r : rows) {
      list += (list.empty() ? "" : ";") + r;
      h["res.ovrin." + r + ".rowkey"] = r;
    }
    h["res.ovrin.files"] = list;
    return h;
  };
  const StrMap first = Files({"r0"}), rest = Files({"r1", "r2", "r3", "r4", "r5"});
  auto [q0, n0] = m.GetAsync(&first, {}, "ctx", 60000, nullptr);
  gate.WaitRows(1);  // the only fetch task holds r0: r1 fills the queue, r2 to r5 wait behind it
  auto [q1, n1] = m.GetAsync(&rest, {}, "ctx", 60000, nullptr);
  // The count comes back while the gate is still shut, so queueing more items than the queue holds
  // did not block the caller.
  ASSERT_EQ(n1, 5);
  gate.Open();
  EXPECT_EQ(Drain(q0).size(), 1u);
  const auto results = Drain(q1);
  EXPECT_EQ(results.size(), 5u);
  for (const auto& r : results) EXPECT_FALSE(r.Err) << r.Err.ToString();
  EXPECT_EQ(gate.rows(), (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4", "r5"}));
  m.Stop();
}

// A session that stopped waiting drops its span; a fetch still running tags it later.
TEST_F(ManagerTest, FetchTasksKeepTheSessionSpan) {
  GateL2 gate;
  Manager::Options o = Opts(2);
  o.backends = {{1, &gate}, {0, &pos_}};
  Manager m;
  ASSERT_FALSE(m.Start(o, nullptr));
  auto span = std::make_shared<FakeSpan>();
  std::weak_ptr<FakeSpan> weak = span;
  const StrMap headers = {{"res.ovrin.files", "a"}, {"res.ovrin.a.rowkey", "r"}};
  // The long budget keeps the item from timing out while the gate holds the read.
  auto [q, n] = m.GetAsync(&headers, {}, "ctx", 60000, span);
  ASSERT_EQ(n, 1);
  gate.WaitRows(1);
  span.reset();  // the session is gone
  // The test's own reference is gone, so what keeps the span alive is the copy held on the
  // manager's side.
  EXPECT_FALSE(weak.expired());
  gate.Open();
  EXPECT_EQ(Drain(q).size(), 1u);
  m.Stop();
  // Checked only after Stop: a fetch task may still hold its item for a moment after the result
  // has been popped.
  EXPECT_TRUE(weak.expired());
}

TEST_F(ManagerTest, OffStartsNothing) {
  Manager m;
  Manager::Options o = Opts(2);
  o.able = false;
  // Being switched off is no error, and the calls below must still return without a task to serve
  // them.
  ASSERT_FALSE(m.Start(o, nullptr));
  const StrMap headers = {{"res.ovrin.files", "a"}};
  EXPECT_EQ(m.GetAsync(&headers, {}, "ctx", 1000, nullptr).second, 0);
  m.UpdateAsync(&headers, {}, nullptr);
  m.Stop();
}

// The store backend through librulk.so against a stand-in gateway.
TEST(RulkBackendTest, ReadsCellsThroughTheLibrary) {
  // The library keeps its log there: the directory goes when the program ends. The case starts
  // without the configuration files that an earlier run of it wrote.
  static ::test::TempDir dir("vemor_resource");
  ASSERT_FALSE(dir.path().empty());
  ::test::InDir in_dir(dir.path());
  std::filesystem::remove("rulk.cfg");
  std::filesystem::remove("service.conf");
  RulkBackend rulk;
  EXPECT_EQ(rulk.initialize().ToString(), "rulk initialize fail with30004");  // no ./rulk.cfg
  peers::HbaseGateway gw;
  // The column "f:q" matches the family and qualifier that Tag fills in.
  gw.SetCell("t", "r", "f:q", "bytes", 1700000000000);
  std::ofstream("rulk.cfg") << "[rulk]\nservice_name = h\nservice_tag = d\nservice_http = x\n";
  // The section and key repeat service_name and service_tag from rulk.cfg. Each temporary stream
  // closes at the end of its statement, so both files are complete before initialize reads them.
  std::ofstream("service.conf") << "[h]\nd = " << gw.address() << "\n";
  ASSERT_FALSE(rulk.initialize());
  StrMap tags = Tag("t", "r");
  std::string out;
  EXPECT_FALSE(rulk.get(tags, 0, out));
  EXPECT_EQ(out, "bytes");
  // Starts at 9 to show that modify really sets the value to 0 and does not just leave it alone.
  uint64_t u = 0, e = 9;
  EXPECT_FALSE(rulk.modify(tags, u, e));
  EXPECT_EQ(u, 1700000000000u);
  EXPECT_EQ(e, 0u);
  tags["group"] = "vip";
  EXPECT_FALSE(rulk.get(tags, 0, out));
  // The group is matched by case: "vip" goes out as the "user.group" attribute, while "VIP" sends
  // none.
  tags["group"] = "VIP";
  EXPECT_FALSE(rulk.get(tags, 0, out));
  const auto calls = gw.calls();
  ASSERT_GE(calls.size(), 3u);
  // Counted from the end, so calls made earlier in the case do not shift the index: the last call
  // is the "VIP" read, the one before it the "vip" read.
  EXPECT_EQ(calls[calls.size() - 2].attributes,
            (std::map<std::string, std::string>{{"user.group", "vip"}}));
  EXPECT_TRUE(calls.back().attributes.empty());
  // An empty cell: no bytes, no error (the library's empty buffer is given back).
  gw.SetCell("t", "empty", "f:q", "", 1700000000000);
  // Old content in the output shows that an empty cell clears it.
  out = "stale";
  EXPECT_FALSE(rulk.get(Tag("t", "empty"), 0, out));
  EXPECT_EQ(out, "");
  StrMap missing = Tag("t", "nothing");
  EXPECT_EQ(rulk.get(missing, 0, out).ToString(), "rulk get resource fail with 30102");
  EXPECT_EQ(rulk.modify(missing, u, e).ToString(), "rulk query modify time fail with 30102");
  rulk.uninitialize();

  // The fetch's remaining time bounds the call, under far longer time-outs of the library; the
  // gateway never sees it.
  std::ofstream("rulk.cfg") << "[rulk]\nservice_name = h\nservice_tag = d\nservice_http = x\n"
                               "[rpc]\nrecv_timeout = 30000\n";
  ASSERT_FALSE(rulk.initialize());
  // The gateway answers after 20 s and the library would wait 30 s, so only the 200 ms budget can
  // end the call below with a time-out.
  gw.SetDelay(std::chrono::milliseconds(20000));
  tags["group"] = "vip";
  EXPECT_EQ(rulk.get(tags, 200, out).ToString(), "rulk get resource fail with 30114");
  gw.SetDelay(std::chrono::milliseconds(0));
  // The same backend works again after a timed-out call, without a new initialize.
  EXPECT_FALSE(rulk.get(tags, 5000, out));
  EXPECT_EQ(out, "bytes");
  EXPECT_EQ(gw.calls().back().attributes,
            (std::map<std::string, std::string>{{"user.group", "vip"}}));
  rulk.uninitialize();
}

TEST(PstBackendTest, DownloadsHostAndPosition) {
  std::string seen;
  PstBackend pst([] { return std::string("http://ats/"); },
                 [&](const std::string& url) {
                   seen = url;
                   return storage::HttpResult{"data", 0, {}};
                 });
  std::string out;
  EXPECT_FALSE(pst.get({{"position", "p1"}}, 0, out));
  // Host and position are simply joined, so the slash between them has to come from the configured
  // host.
  EXPECT_EQ(seen, "http://ats/p1");
  EXPECT_EQ(out, "data");
  // Both start at 1 so that the zero sum below proves that modify wrote to them.
  uint64_t u = 1, e = 1;
  EXPECT_FALSE(pst.modify({}, u, e));
  EXPECT_EQ(u + e, 0u);

  // Over HTTP: the host and the position as they are, nothing escaped or added.
  HttpStandIn http;
  // Without a second argument the backend uses its own download over HTTP.
  PstBackend real([&] { return http.url("/pos/"); });
  // The position already holds an escape and a query. Escaping it once more would turn "%2F" into
  // "%252F" and ask for another object.
  EXPECT_FALSE(real.get({{"position", "a%2Fb?c=d"}}, 0, out));
  EXPECT_EQ(out, "bytes of /pos/a%2Fb?c=d");
  EXPECT_EQ(http.TakeRequests(), (std::vector<std::string>{"GET /pos/a%2Fb?c=d"}));
}

}  // namespace
}  // namespace vemor::resource
