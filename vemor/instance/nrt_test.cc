/*
 * Runs the task-database calls, the item filling and the result post-back against a local HTTP
 * server and replaceable hooks. TaskDb answers with the texts a test has set and records the
 * exchanges in order, so tests compare what was sent as well as what came back. NrtSession
 * supplies a started record; the test thread calls nrtCheck and dataPostBack on it and then reads
 * work(), the log and the span's tags. Env fixes the node address and a publish that does nothing,
 * which Published replaces where the message body matters.
 */
#include "vemor/instance/nrt.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "test/support/raw_http.h"
#include "vemor/instance/worker_test_util.h"
#include "vemor/protocol/wire.h"

namespace vemor::instance {
namespace {

using namespace std::chrono_literals;
using testing::LogFile;
using testing::RecSpan;

// A task database stand-in: answers queries and updates as the test sets them, records each
// exchange as "GET <task_id>" or "PUT <body>".
class TaskDb {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };
  TaskDb() {
    // Runs on a thread of the server. get_param_value gives the decoded value, so seen() holds the
    // task id as the caller passed it.
    svr_.Get("/tasks", [this](const httplib::Request& q, httplib::Response& r) {
      Answer a = Record("GET " + q.get_param_value("task_id"), query);
      r.status = a.status;
      r.set_content(a.body, "application/json");
    });
    svr_.Put("/tasks", [this](const httplib::Request& q, httplib::Response& r) {
      Answer a = Record("PUT " + q.body, update);
      r.status = a.status;
      r.set_content(a.body, "application/json");
    });
    // Binding before the thread starts makes the port known to url() at once; the wait for
    // is_running keeps requests and stop() from overtaking the start.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    EXPECT_TRUE(base::Eventually([this] { return svr_.is_running(); })) << "no HTTP stand-in";
  }
  ~TaskDb() {
    // listen_after_bind returns once the server is stopped, so the join must come second.
    svr_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/tasks"; }
  // Returns a copy taken under the lock, because handlers append from the server's threads.
  std::vector<std::string> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // Set before the exchanges begin.
  Answer query{
      200, R"({"code":0,"message":"ok","sid":"x","data":[{"task_id":"T1","task_status":"1"}]})"};
  // Together with the query above this makes a full success: previous status "1", then code 0 with
  // a whole number as data, the type nrtUpdate asks for.
  Answer update{200, R"({"code":0,"message":"ok","sid":"x","data":1})"};

 private:
  Answer Record(std::string what, const Answer& a) {
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(what));
    return a;
  }
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> seen_;  // guarded by mu_
};

// A fixed node address allows whole PUT bodies to be compared. The hooks set here survive
// WithDefaults, which is left to fill in download alone; the clock already has its default.
NrtEnv Env(const std::string& db_url) {
  NrtEnv env;
  env.db_url = db_url;
  env.db_timeout = 2s;
  env.engine_node = [] { return std::string("10.0.0.7:5090"); };
  env.publish = [](const std::string&, int) { return base::Status(); };
  return WithDefaults(std::move(env));
}

struct QueryCase {
  const char* name;
  int status;
  const char* body;
  const char* want_status;  // nullptr: a failure
  const char* want_err;     // exact failure text; nullptr: any
};
// In the first row a reader that kept the last entry would return "9". The rows with wrong types
// fail even though a value could be read out of them: texts are not turned into numbers, nor
// numbers into texts.
constexpr QueryCase kQueries[] = {
    {"first entry", 200, R"({"code":0,"data":[{"task_status":"1"},{"task_status":"9"}]})", "1",
     nullptr},
    {"keys in any case, unknown keys", 200,
     R"({"CODE":0,"Data":[{"Task_Status":"5","extra":[1]}],"more":{}})", "5", nullptr},
    {"status not 200", 500, R"({"code":0})", nullptr,
     "http get fail with 500 Internal Server Error"},
    {"code not 0", 200, R"({"code":3,"data":[{"task_status":"1"}]})", nullptr,
     "http response fail with 3"},
    {"empty data", 200, R"({"code":0,"data":[]})", nullptr, "http response data nil"},
    {"no data", 200, R"({"code":0})", nullptr, "http response data nil"},
    {"null", 200, "null", nullptr, "http response data nil"},
    {"not JSON", 200, "<html>", nullptr, nullptr},
    {"truncated", 200, R"({"code":0,"data":[{"task_status":"1"})", nullptr, nullptr},
    {"code as text", 200, R"({"code":"0","data":[{"task_status":"1"}]})", nullptr, nullptr},
    {"status as number", 200, R"({"code":0,"data":[{"task_status":1}]})", nullptr, nullptr},
    {"data not a list", 200, R"({"code":0,"data":{"task_status":"1"}})", nullptr, nullptr},
    {"an array", 200, R"([1])", nullptr, nullptr},
};

TEST(NrtQueryTest, AnswersAndFailures) {
  for (const QueryCase& tc : kQueries) {
    SCOPED_TRACE(tc.name);
    TaskDb db;
    db.query = {tc.status, tc.body};
    base::Result<std::string> r = nrtQuery(Env(db.url()), "T1");
    if (tc.want_status) {
      ASSERT_TRUE(r.ok()) << r.status().text();
      EXPECT_EQ(*r, tc.want_status);
    } else {
      ASSERT_FALSE(r.ok());
      if (tc.want_err)
        EXPECT_EQ(r.status().text(), tc.want_err);
      else
        EXPECT_NE(r.status().text(), "");
    }
    EXPECT_EQ(db.seen(), std::vector<std::string>{"GET T1"});
  }
}

TEST(NrtQueryTest, TaskIdIsEscapedAsAQueryValue) {
  TaskDb db;
  // Unescaped, "&" would end the value after "a b" and "#" would cut off the rest as a fragment.
  // The record matches the raw id because the server decodes it.
  const std::string task = "a b&c=d/é?#";
  ASSERT_TRUE(nrtQuery(Env(db.url()), task).ok());
  EXPECT_EQ(db.seen(), std::vector<std::string>{"GET " + task});
}

TEST(NrtQueryTest, SilentOversizedAndMissingDatabasesFail) {
  ::test::RawHttpServer silent([](int fd, int) {
    ::test::RawHttpServer::ReadRequest(fd);
    (void)::test::RawHttpServer::PeerClosesWithin(fd, 10s);
  });
  NrtEnv env = Env(silent.url("/tasks"));
  // The server takes the request and then keeps quiet for up to 10 s, so the 200 ms limit is what
  // ends the exchange. The update fails in its query, before a PUT.
  env.db_timeout = 200ms;
  EXPECT_FALSE(nrtQuery(env, "T1").ok());
  EXPECT_FALSE(nrtUpdate(env, "T1", 0, std::nullopt, "2").ok());

  TaskDb db;
  // A valid answer of more than 200 bytes: with the limit of 128 its size is the one reason to
  // fail.
  db.query.body =
      R"({"code":0,"data":[{"task_status":"1","req_param":")" + std::string(200, 'x') + "\"}]}";
  env = Env(db.url());
  env.db_max_body = 128;
  EXPECT_FALSE(nrtQuery(env, "T1").ok());

  // No server is involved: the empty URL fails before an exchange, and the text shows the task id
  // already placed behind it.
  base::Result<std::string> none = nrtQuery(Env(""), "T1");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().text(), "Get \"?task_id=T1\": unsupported protocol scheme \"\"");
}

struct UpdateCase {
  const char* name;
  TaskDb::Answer query, update;
  bool want_put;
  const char* want_err;  // nullptr: success; "" any failure
};
// Empty answers leave the defaults of TaskDb in place. In the second row status 500 does not
// matter, since the body's code 0 decides. The last row stops at the query's code 3, so the PUT is
// missing.
const UpdateCase kUpdates[] = {
    {"written", {}, {}, true, nullptr},
    {"status of the update is not looked at", {}, {500, R"({"code":0})"}, true, nullptr},
    {"code not 0", {}, {200, R"({"Code":9,"data":0})"}, true, "nrtUpdate fail with 9"},
    {"malformed answer", {}, {200, "{"}, true, ""},
    {"data as text", {}, {200, R"({"code":0,"data":"1"})"}, true, ""},
    {"query fails: nothing written",
     {200, R"({"code":3})"},
     {},
     false,
     "http response fail with 3"},
};

TEST(NrtUpdateTest, BodyAndAnswers) {
  for (const UpdateCase& tc : kUpdates) {
    SCOPED_TRACE(tc.name);
    TaskDb db;
    if (!tc.query.body.empty()) db.query = tc.query;
    if (!tc.update.body.empty()) db.update = tc.update;
    // The length 4 is needed because the text starts with a zero byte and would otherwise be taken
    // as empty. The bytes 00 01 02 3c give "AAEC" and "PA==", the resp_result expected below.
    base::Status st = nrtUpdate(Env(db.url()), "T1", 42, std::string("\x00\x01\x02<", 4), "3");
    std::vector<std::string> want{"GET T1"};
    if (tc.want_put) {
      want.push_back(R"(PUT {"task_id":"T1","engine_node":"10.0.0.7:5090","prev_task_status":"1",)"
                     R"("task_status":"3","resp_result":"AAECPA==","engine_cost_time":42})");
    }
    EXPECT_EQ(db.seen(), want);
    if (!tc.want_err) {
      EXPECT_TRUE(st.ok()) << st.text();
    } else {
      ASSERT_FALSE(st.ok());
      if (*tc.want_err) {
        EXPECT_EQ(st.text(), tc.want_err);
      }
    }
  }
}

TEST(NrtUpdateTest, AbsentResultIsNullAndTextsAreEscaped) {
  TaskDb db;
  ASSERT_TRUE(nrtUpdate(Env(db.url()), "<a&b>", 0, std::nullopt, "2").ok());
  ASSERT_EQ(db.seen().size(), 2u);
  EXPECT_EQ(db.seen()[1],
            R"(PUT {"task_id":"\u003ca\u0026b\u003e","engine_node":"10.0.0.7:5090",)"
            R"("prev_task_status":"1","task_status":"2","resp_result":null,"engine_cost_time":0})");
}

// A span with a propagation text, recording its tags.
class MetaSpan : public RecSpan {
 public:
  std::string Meta() const override { return "trace-meta-1"; }
};

// One engine record with a session started from `headers` and `params` (no worker of its own:
// the test calls the functions as the worker would).
class NrtSession {
 public:
  explicit NrtSession(StrMap headers, StrMap params = {}) {
    InstTools tools;
    tools.log = log.log();
    tools.settings.rabbit_host = "amqp://broker/";
    inst->Init({}, std::move(tools));
    inst->set_context("hdl-1");
    protocol::LoaderInput in;
    // emplace leaves a "sid" given by the test as it is; otherwise the id is "S-1", which the
    // published bodies repeat.
    headers.emplace("sid", "S-1");
    in.headers = std::move(headers);
    in.params = std::move(params);
    CodeErr st = inst->ResLoad(nullptr, &in, span, "v2", "hdl-1");
    EXPECT_TRUE(st.ok()) << st.ToStatus().text();
  }
  // A test with a session thereby also checks that the record finishes within 10 s.
  ~NrtSession() { EXPECT_TRUE(inst->Fini(10s)); }

  LogFile log;
  std::shared_ptr<MetaSpan> span = std::make_shared<MetaSpan>();
  std::shared_ptr<ServiceInst> inst = std::make_shared<ServiceInst>();
};

// nrtCheck reports success in all four runs. What differs is the record: untouched without a task
// id, start time set when the update works, degraded when it does not.
TEST(NrtCheckTest, MarksTheTaskRunningOrDegrades) {
  {
    SCOPED_TRACE("no task id: nothing");
    TaskDb db;
    NrtSession s(StrMap{});
    CodeErr r = nrtCheck(Env(db.url()), *s.inst);
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(db.seen().empty());
    EXPECT_FALSE(s.inst->work().nrtDegrade);
    EXPECT_EQ(s.inst->work().nrtTime, 0);
  }
  {
    SCOPED_TRACE("running");
    TaskDb db;
    NrtSession s(StrMap{{"task_id", "T1"}});
    base::FakeClock clock;
    // A fixed wall time makes nrtTime exact: 1700000000 s become 1700000000000000000 ns, which
    // fits int64_t.
    clock.SetWall(base::Clock::wall_time_point(std::chrono::seconds(1700000000)));
    NrtEnv env = Env(db.url());
    env.clock = &clock;
    EXPECT_TRUE(nrtCheck(env, *s.inst).ok());
    ASSERT_EQ(db.seen().size(), 2u);
    // Entry 0 is the query and entry 1 the PUT. The fragment includes the closing brace, so
    // nothing follows the cost of 0.
    EXPECT_NE(db.seen()[1].find(R"("task_status":"2","resp_result":null,"engine_cost_time":0})"),
              std::string::npos);
    EXPECT_FALSE(s.inst->work().nrtDegrade);
    EXPECT_EQ(s.inst->work().nrtTime, 1700000000LL * 1000000000LL);
  }
  struct Case {
    const char* name;
    bool empty_url;
    TaskDb::Answer query;
    const char* err;
  };
  const Case cases[] = {
      {"empty database URL", true, {}, "Get \"?task_id=T1\": unsupported protocol scheme \"\""},
      {"database refuses", false, {200, R"({"code":5})"}, "http response fail with 5"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TaskDb db;
    db.query = tc.query;
    NrtSession s(StrMap{{"task_id", "T1"}});
    EXPECT_TRUE(nrtCheck(Env(tc.empty_url ? "" : db.url()), *s.inst).ok());
    EXPECT_TRUE(s.inst->work().nrtDegrade);
    // The start writes this tag as "downgrade", the post-back as "degrade"; the value is the text
    // of the database failure.
    EXPECT_TRUE(s.span->Has(std::string("AILoader:downgrade=") + tc.err));
    EXPECT_NE(s.log.Text().find("nrt task http downgrade"), std::string::npos);
    EXPECT_NE(s.log.Text().find(R"("task":"T1")"), std::string::npos);
  }
}

// DataType and Status stay at their defaults; tests that need them set them afterwards. The data
// "inline" shows whether a fill replaced it.
buffer::DataMeta Item(StrMap attr, std::string data = "inline") {
  buffer::DataMeta m;
  auto d = std::make_shared<protocol::MetaDesc>();
  d->name = "in";
  d->attribute = std::move(attr);
  m.Desc = d;
  m.Data = std::move(data);
  return m;
}

TEST(NrtDataFillTest, DataSources) {
  const StrMap s3{{"dataSrc", "s3"}, {"access", "a"}, {"secret", "s"},
                  {"endpoint", "e"}, {"bucket", "b"}, {"key", "k"}};
  // One copy has an empty value, the other lacks the key; both must fail with the same text.
  StrMap s3_no_bucket = s3;
  s3_no_bucket["bucket"] = "";
  StrMap s3_missing_key = s3;
  s3_missing_key.erase("key");
  struct Case {
    const char* name;
    std::vector<StrMap> items;
    int code;
    const char* err;
    std::vector<std::string> fetched;  // URLs downloaded
    std::vector<std::string> data;     // the items' data afterwards
  };
  // The fetched column shows that just "http" items with a URL download, and that an item after a
  // failure is not reached. The failed fetch still leaves "partial" in its item.
  const std::vector<Case> cases = {
      {"inline and unnamed", {{}, {{"dataSrc", "client"}}}, 0, "", {}, {"inline", "inline"}},
      {"unknown source second",
       {{{"dataSrc", "client"}}, {{"dataSrc", "ftp"}}},
       frame::kInvalidData,
       "input invalid data source",
       {},
       {"inline", "inline"}},
      {"complete s3 left for later", {s3}, 0, "", {}, {"inline"}},
      {"s3 without bucket",
       {s3_no_bucket},
       frame::kInvalidData,
       "input invalid s3 tags",
       {},
       {"inline"}},
      {"s3 without key",
       {s3_missing_key},
       frame::kInvalidData,
       "input invalid s3 tags",
       {},
       {"inline"}},
      {"http without url",
       {{{"dataSrc", "http"}}},
       frame::kInvalidData,
       "input invalid http url",
       {},
       {"inline"}},
      {"http fetched",
       {{{"dataSrc", "http"}, {"url", "http://h/ok"}}},
       0,
       "",
       {"http://h/ok"},
       {"fetched:http://h/ok"}},
      {"failed fetch",
       {{{"dataSrc", "http"}, {"url", "http://h/bad"}}},
       frame::kInvalidData,
       "http download fail with 404 Not Found",
       {"http://h/bad"},
       {"partial"}},
      {"stops at the first failure",
       {{{"dataSrc", "x"}}, {{"dataSrc", "http"}, {"url", "http://h/ok"}}},
       frame::kInvalidData,
       "input invalid data source",
       {},
       {"inline", "inline"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> fetched;
    NrtEnv env = Env("");
    env.download = [&](const std::string& url) {
      fetched.push_back(url);
      // An address containing "bad" fails but returns data along with the error, like a download
      // broken off half-way.
      if (url.find("bad") != std::string::npos)
        return storage::HttpResult{"partial", frame::kHttpStatusFail,
                                   frame::Error::New("http download fail with 404 Not Found")};
      return storage::HttpResult{"fetched:" + url, 0, frame::Error()};
    };
    std::vector<buffer::DataMeta> items;
    for (const StrMap& a : tc.items) items.push_back(Item(a));
    CodeErr r = nrtDataFill(env, items);
    EXPECT_EQ(r.code, tc.code);
    EXPECT_EQ(r.err.text(), tc.err);
    EXPECT_EQ(fetched, tc.fetched);
    ASSERT_EQ(items.size(), tc.data.size());
    for (size_t i = 0; i < items.size(); ++i)
      EXPECT_EQ(items[i].Data.value_or("<none>"), tc.data[i]);
  }
}

TEST(NrtDataFillTest, HttpItemTakesTheDownloadedBytes) {
  httplib::Server svr;
  svr.Get("/ten", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("0123456789", "application/octet-stream");
  });
  const int port = svr.bind_to_any_port("127.0.0.1");
  std::thread t([&] { svr.listen_after_bind(); });
  ASSERT_TRUE(base::Eventually([&] { return svr.is_running(); }));
  std::vector<buffer::DataMeta> items{
      Item({{"dataSrc", "http"}, {"url", "http://127.0.0.1:" + std::to_string(port) + "/ten"}})};
  // With its own data removed, the item can have the ten bytes from the server alone.
  items[0].Data.reset();
  CodeErr r = nrtDataFill(Env(""), items);
  svr.stop();
  t.join();
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(items[0].Data.value_or("<none>"), "0123456789");
}

// Records every published body.
struct Published {
  std::vector<std::string> bodies;
  base::Status answer;
  // The returned function holds the this pointer, so the Published object must outlive the calls
  // made through the environment. The 3 checked inside is the default of rabbit_retry and shows
  // that it is passed on.
  std::function<base::Status(const std::string&, int)> Fn() {
    return [this](const std::string& b, int retry) {
      EXPECT_EQ(retry, 3);
      bodies.push_back(b);
      return answer;
    };
  }
};

std::string B64(const std::string& s) {
  std::string out;
  protocol::wire::AppendBase64(out, s);
  return out;
}

// One list gives one message and one database update with the same Base64 text. The nrtCheck
// before it accounts for the first two exchanges.
TEST(DataPostBackTest, ResultListIsPublishedAndTheTaskMarkedDone) {
  TaskDb db;
  NrtSession s(StrMap{{"task_id", "T1"}}, StrMap{{"b", "<&>"}, {"a", "1"}});
  Published pub;
  NrtEnv env = Env(db.url());
  env.publish = pub.Fn();
  ASSERT_TRUE(nrtCheck(env, *s.inst).ok());

  // Three kinds of item: data of a media type, data of type 5, and no data.
  std::vector<buffer::DataMeta> items(3);
  items[0] = Item({{"k", "v"}}, "hello");
  items[0].DataType = 0;
  items[0].Status = 1;
  items[1] = Item({}, "opaque");
  items[1].DataType = 5;  // not a media type: description only
  items[2] = Item({}, "");
  items[2].Data.reset();
  items[2].DataType = 1;
  items[2].Status = 2;
  dataPostBack(env, *s.inst, &items, 0, frame::Error());

  protocol::LoaderOutput want;
  want.status = protocol::LoaderOutput::END;
  // The payloads all carry their description, but data is expected for item 0 alone: item 1 is not
  // a media type and item 2 has none.
  for (size_t i = 0; i < items.size(); ++i) {
    protocol::Payload p;
    p.meta = *items[i].Desc;
    if (i == 0) p.data = "hello";
    want.pl.push_back(p);
  }
  const std::string encoded = want.Encode();
  ASSERT_EQ(pub.bodies.size(), 1u);
  // The parameters went in as b, a and come out as a, b; "<&>" is escaped as in the task update.
  EXPECT_EQ(pub.bodies[0], R"({"reqParam":{"a":"1","b":"\u003c\u0026\u003e"},"data":")" +
                               B64(encoded) +
                               R"(","spanMeta":"trace-meta-1","sid":"S-1","ret":0,"errDesc":""})");
  const std::vector<std::string> seen = db.seen();
  ASSERT_EQ(seen.size(), 4u);  // check: GET, PUT "2"; post-back: GET, PUT "3"
  EXPECT_EQ(seen[2], "GET T1");
  EXPECT_NE(seen[3].find(R"("task_status":"3","resp_result":")" + B64(encoded) + "\""),
            std::string::npos);
  EXPECT_FALSE(s.inst->work().nrtDegrade);
}

TEST(DataPostBackTest, FailureIsPublishedAndTheTaskMarkedFailed) {
  TaskDb db;
  NrtSession s(StrMap{{"task_id", "T1"}});
  Published pub;
  NrtEnv env = Env(db.url());
  env.publish = pub.Fn();
  // A null list selects the failure form, with the code and error given here. nrtCheck was not
  // called, so the two exchanges are the post-back's own.
  dataPostBack(env, *s.inst, nullptr, 10101, frame::ErrorInstNotActive);
  ASSERT_EQ(pub.bodies.size(), 1u);
  // ordered_json keeps the order of the text, whereas plain json would sort the keys and hide a
  // change of order.
  auto body = nlohmann::ordered_json::parse(pub.bodies[0]);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"reqParam", "data", "spanMeta", "sid", "ret", "errDesc"}));
  EXPECT_TRUE(body["reqParam"].is_null());
  protocol::LoaderOutput want;
  want.code = 10101;
  want.err = "service instance inactive, already release";
  EXPECT_EQ(body["data"], B64(want.Encode()));
  ASSERT_EQ(db.seen().size(), 2u);
  EXPECT_NE(db.seen()[1].find(R"("task_status":"4")"), std::string::npos);
}

TEST(DataPostBackTest, FailedDatabaseDegradesOnceAndPublishingGoesOn) {
  TaskDb db;
  // The refused query stops the update after its GET and degrades the session. Because of that,
  // the publish that also fails does not lead to an update to "4".
  db.query = {200, R"({"code":3})"};
  NrtSession s(StrMap{{"task_id", "T1"}});
  Published pub;
  pub.answer = base::Status("channel/connection is not open");
  NrtEnv env = Env(db.url());
  env.publish = pub.Fn();
  std::vector<buffer::DataMeta> items{Item({}, "r1")};
  dataPostBack(env, *s.inst, &items, 0, frame::Error());
  EXPECT_TRUE(s.inst->work().nrtDegrade);
  EXPECT_TRUE(s.span->Has("AILoader:degrade=http response fail with 3"));
  EXPECT_EQ(db.seen(), std::vector<std::string>{"GET T1"});
  dataPostBack(env, *s.inst, &items, 0, frame::Error());
  EXPECT_EQ(db.seen(), std::vector<std::string>{"GET T1"});  // degraded: not asked again
  EXPECT_EQ(pub.bodies.size(), 2u);
  const std::string log = s.log.Text();
  EXPECT_NE(log.find("nrt task http downgrade"), std::string::npos);
  EXPECT_NE(log.find("dataPostBack produce rmq message fail"), std::string::npos);
  EXPECT_NE(log.find("channel/connection is not open"), std::string::npos);
}

// A result that could not be published is not a finished task: marked done, then failed.
TEST(DataPostBackTest, UnpublishedResultMarksTheTaskFailed) {
  TaskDb db;
  NrtSession s(StrMap{{"task_id", "T7"}});
  Published pub;
  pub.answer = base::Status("channel/connection is not open");
  NrtEnv env = Env(db.url());
  env.publish = pub.Fn();
  std::vector<buffer::DataMeta> items{Item({}, "r1")};
  dataPostBack(env, *s.inst, &items, 0, frame::Error());
  const std::vector<std::string> seen = db.seen();
  ASSERT_EQ(seen.size(), 4u);  // GET, PUT "3", GET, PUT "4"
  EXPECT_NE(seen[1].find(R"("task_status":"3")"), std::string::npos);
  EXPECT_NE(seen[3].find(R"("task_status":"4")"), std::string::npos);
  // Both updates succeeded, so a failed publish by itself is no reason to degrade.
  EXPECT_FALSE(s.inst->work().nrtDegrade);
  const std::string log = s.log.Text();
  const auto at = log.find("dataPostBack produce rmq message fail");
  ASSERT_NE(at, std::string::npos);
  // Searching on from at + 1 shows that the message is logged once; the next check wants the task
  // id after it.
  EXPECT_EQ(log.find("dataPostBack produce rmq message fail", at + 1), std::string::npos);
  EXPECT_NE(log.find("T7", at), std::string::npos);

  // A failure that could not be published stays failed: one update only.
  NrtSession f(StrMap{{"task_id", "T8"}});
  TaskDb db2;
  NrtEnv env2 = Env(db2.url());
  env2.publish = pub.Fn();
  dataPostBack(env2, *f.inst, nullptr, 10101, frame::ErrorInstNotActive);
  ASSERT_EQ(db2.seen().size(), 2u);
  EXPECT_NE(db2.seen()[1].find(R"("task_status":"4")"), std::string::npos);
}

// Without a "task_id" the start marks nothing, and the first post-back asks for the empty id.
TEST(DataPostBackTest, WithoutTaskIdThePostBackAsksForTheEmptyId) {
  TaskDb db;
  // An empty list is what makes the query for the empty id fail, and with it the session degrade.
  db.query = {200, R"({"code":0,"data":[]})"};
  NrtSession s(StrMap{});
  Published pub;
  NrtEnv env = Env(db.url());
  env.publish = pub.Fn();
  ASSERT_TRUE(nrtCheck(env, *s.inst).ok());
  EXPECT_TRUE(db.seen().empty());
  std::vector<buffer::DataMeta> items{Item({}, "r1")};
  dataPostBack(env, *s.inst, &items, 0, frame::Error());
  EXPECT_EQ(db.seen(), std::vector<std::string>{"GET "});
  EXPECT_TRUE(s.inst->work().nrtDegrade);
  EXPECT_TRUE(s.span->Has("AILoader:degrade=http response data nil"));
  EXPECT_EQ(pub.bodies.size(), 1u);
}

// A result whose text is not UTF-8 cannot be encoded for readers of the schema: ret 10400, no data.
TEST(DataPostBackTest, UnencodableResultIsReportedInTheBody) {
  TaskDb db;
  NrtSession s(StrMap{{"task_id", "T1"}});
  Published pub;
  NrtEnv env = Env(db.url());
  env.publish = pub.Fn();
  // The byte 0xff cannot occur in UTF-8, so the encoding fails. The body then reports 10400
  // instead of the 10909 passed in, and the task is still marked "4", with a null result.
  dataPostBack(env, *s.inst, nullptr, 10909, frame::Error::New("bad \xff text"));
  ASSERT_EQ(pub.bodies.size(), 1u);
  EXPECT_EQ(pub.bodies[0], R"({"reqParam":null,"data":null,"spanMeta":"trace-meta-1","sid":"S-1",)"
                           R"("ret":10400,"errDesc":"marshal pb message fail"})");
  ASSERT_EQ(db.seen().size(), 2u);
  EXPECT_NE(db.seen()[1].find(R"("task_status":"4","resp_result":null)"), std::string::npos);
  EXPECT_NE(s.log.Text().find("dataPostBack proto marshal fail"), std::string::npos);
}

}  // namespace
}  // namespace vemor::instance
