// Non-real-time sessions end to end: vemor with the sample engine, the test run's RabbitMQ broker
// and a task-database stand-in. Results are read from the broker as any consumer would.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "tests/e2e_messages.h"
#include "tests/vemor_process.h"
#include "vemor/protocol/v2.h"
#include "test/support/amqp_reader.h"
#include "test/support/tcp_relay.h"

namespace vemor::e2e {
namespace {

using brask::utils::ResData;
using protocol::LoaderInput;
using protocol::LoaderOutput;

// Records "GET <task_id>" and "PUT <task_status>"; a task is found with the status of the last
// update, "1" before any.
class TaskDb {
 public:
  // Binding comes before the thread starts, so port_ is final when url() is read. The wait for
  // is_running() keeps a very short test from calling stop() on a server that does not listen yet.
  TaskDb() {
    svr_.Get("/tasks", [this](const httplib::Request& q, httplib::Response& r) {
      // Add() and status() each take mu_ and release it again. The mutex is not recursive, so this
      // handler must not hold it around them.
      Add("GET " + q.get_param_value("task_id"));
      r.set_content(R"({"code":0,"data":[{"task_id":"T1","task_status":")" + status() + R"("}]})",
                    "application/json");
    });
    svr_.Put("/tasks", [this](const httplib::Request& q, httplib::Response& r) {
      auto j = nlohmann::json::parse(q.body, nullptr, false);
      // The non-throwing parse gives a discarded value for bad JSON. Such a body, or an object
      // without task_status, is recorded as "PUT ?" and makes "?" the current status.
      const std::string st = j.is_object() ? j.value("task_status", std::string("?")) : "?";
      // Recorded and applied together: a test that sees the update sees its status.
      std::lock_guard lk(mu_);
      seen_.push_back("PUT " + st);
      status_ = st;
      r.set_content(R"({"code":0,"data":1})", "application/json");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    EXPECT_TRUE(base::Eventually([this] { return svr_.is_running(); })) << "no HTTP stand-in";
  }
  ~TaskDb() {
    // The handlers use mu_, seen_ and status_, which are destroyed before svr_, so the serving
    // thread has to be over before any member goes.
    svr_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/tasks"; }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::string status() {
    std::lock_guard lk(mu_);
    return status_;
  }

 private:
  void Add(std::string s) {
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(s));
  }
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> seen_;  // guarded by mu_
  std::string status_ = "1";       // guarded by mu_
};

// Collects 6 bits per character in acc and emits a byte as soon as 8 are there. "SGk=": S is 18
// and G is 6, so acc is 1158 with 12 bits; 1158 >> 4 is 72, 'H', and 4 bits stay. k is 36, which
// makes 10 bits and gives 105, 'i'. The '=' ends the loop.
std::string FromBase64(const std::string& s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int acc = 0, bits = 0;
  for (char c : s) {
    const int v = val(c);
    // Not just '=': a line break or other character outside the alphabet ends decoding too, and
    // what was decoded so far is returned.
    if (v < 0) break;  // padding
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // acc still holds bits that were already emitted; the mask drops them.
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// Follows one session along three paths: the direct answer carries no result, the broker queue
// gets the result, and the task database sees the status changes. A second session then shows that
// the first one let go of its instance.
TEST(NrtE2E, AsyncSessionPublishesItsResultAndTracksItsTask) {
  const int broker = storage::testing::BrokerPort();
  ASSERT_NE(broker, 0);
  storage::testing::AmqpReader reader(broker);
  ASSERT_TRUE(reader.ok());
  // Starts without the queue, so a message left by an earlier run cannot be taken for this
  // session's result.
  reader.Delete("results");
  TaskDb db;
  // One instance is enough for the first session and makes the last part of the test meaningful: a
  // second session can be served only after the first has ended.
  const std::string cfg =
      TestConfig(1, "[downAsync]\nrabHost = \"amqp://127.0.0.1:" + std::to_string(broker) +
                        "/\"\nrabUser = \"guest\"\nrabPass = \"guest\"\nrabQueue = \"results\"\n"
                        "nrtDBUrl = \"" +
                        db.url() + "\"\n");
  VemorProcess p(cfg, StartArgs());
  ASSERT_TRUE(p.WaitServing()) << p.out() << p.err();

  LoaderInput in;
  in.serviceId = "s1";
  in.state = LoaderInput::STREAM;
  // downMethod "async" selects delivery through the broker. The task_id comes back in the database
  // requests and the sid in the published message.
  in.headers = {{"downMethod", "async"}, {"task_id", "T1"}, {"sid", "S-1"}};
  in.params = {{"lang", "en"}};
  in.pl.push_back(TextItem("text", "frame", "2"));
  in.expect.push_back(TextResult());
  ResData res;
  ASSERT_TRUE(p.Call(Request("AIIn", "async-1", "1", in.Encode()), &res).ok());
  LoaderOutput first = Output(res);
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_TRUE(first.pl.empty());

  std::optional<storage::testing::Message> m = reader.Next("results", 20s);
  ASSERT_TRUE(m.has_value()) << p.log();
  auto body = nlohmann::json::parse(m->body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << m->body;
  EXPECT_EQ(body["sid"], "S-1");
  EXPECT_EQ(body["ret"], 0);
  EXPECT_EQ(body["reqParam"]["lang"], "en");
  LoaderOutput out;
  // The message is JSON, but its "data" is a base64 text holding an encoded LoaderOutput, so it is
  // decoded twice.
  ASSERT_TRUE(out.Decode(FromBase64(body["data"].get<std::string>())).ok());
  std::string got;
  // Joined before comparing, so the check does not depend on how many payloads the text is split
  // into.
  for (const auto& pl : out.pl) got += pl.data;
  EXPECT_EQ(got, "response result from Drumaloader wrapper");

  EXPECT_TRUE(base::Eventually([&] { return db.seen().size() >= 4; }, 20s));
  // Each update is preceded by a lookup. The whole list is compared, so a repeated, missing or
  // reordered request seen by then fails the test.
  EXPECT_EQ(db.seen(), (std::vector<std::string>{"GET T1", "PUT 2", "GET T1", "PUT 3"}));

  // The session ended and freed its one instance without a closing request: a new session gets it.
  LoaderInput once;
  once.serviceId = "s1";
  once.state = LoaderInput::ONCE;
  once.pl.push_back(TextItem("text", "hi", "3"));
  // An unsupported source gets its own error, 10009. That differs from the 10110 of a busy
  // instance, so the loop below can tell when the session got past the wait for an instance.
  once.pl[0].meta->attribute["dataSrc"] = "ftp";
  once.expect.push_back(TextResult());
  LoaderOutput o;
  int attempt = 0;
  ASSERT_TRUE(base::Eventually(
      [&] {
        ResData r;
        // A new handle for each attempt, so a retry is not taken as a further request of the
        // refused session.
        const std::string hdl = "once-" + std::to_string(++attempt);
        if (!p.Call(Request("AIIn", hdl, "1", once.Encode()), &r).ok()) return false;
        o = Output(r);
        return o.code != 10110;  // the instance is free again
      },
      20s));
  EXPECT_EQ(o.code, 10009);
  EXPECT_EQ(o.err, "input invalid data source");
  EXPECT_FALSE(reader.Get("results").has_value());  // one result list, one message
  reader.Delete("results");
}

// The broker goes away during a session: its result cannot be published, and the task ends as
// failed in the task database, not as done.
TEST(NrtE2E, ResultThatCannotBePublishedLeavesTheTaskFailed) {
  const int broker = storage::testing::BrokerPort();
  ASSERT_NE(broker, 0);
  ::test::TcpRelay relay(broker);
  TaskDb db;
  const std::string cfg =
      TestConfig(1, "[downAsync]\nrabHost = \"amqp://127.0.0.1:" + std::to_string(relay.port()) +
                        "/\"\nrabUser = \"guest\"\nrabPass = \"guest\"\nrabQueue = \"lost\"\n"
                        "nrtDBUrl = \"" +
                        db.url() + "\"\n");
  VemorProcess p(cfg, StartArgs());
  ASSERT_TRUE(p.WaitServing()) << p.out() << p.err();
  // Cut only after vemor is serving, so that startup still finds a broker. The relay breaks
  // vemor's connection alone; the broker itself keeps running for the other tests.
  relay.Down();

  LoaderInput in;
  in.serviceId = "s1";
  in.state = LoaderInput::STREAM;
  in.headers = {{"downMethod", "async"}, {"task_id", "T2"}, {"sid", "S-2"}};
  in.pl.push_back(TextItem("text", "frame", "2"));
  in.expect.push_back(TextResult());
  ResData res;
  ASSERT_TRUE(p.Call(Request("AIIn", "async-2", "1", in.Encode()), &res).ok());
  // The call still succeeds, because the loss of the result shows later, when it is to be
  // published.
  EXPECT_EQ(Output(res).code, 0) << Output(res).err;

  ASSERT_TRUE(base::Eventually([&] { return db.seen().size() >= 6; }, 20s)) << p.log();
  // The first four entries follow the pattern of the successful session; the failed publish adds
  // one more lookup and the update to 4.
  EXPECT_EQ(db.seen(),
            (std::vector<std::string>{"GET T2", "PUT 2", "GET T2", "PUT 3", "GET T2", "PUT 4"}));
  EXPECT_EQ(db.status(), "4");
  const std::string log = p.log();
  const auto at = log.find("dataPostBack produce rmq message fail");
  ASSERT_NE(at, std::string::npos) << log;
  // Searching again from at + 1 finds a second occurrence if there is one, so the failure must be
  // logged exactly once. The task id has to appear after that message begins.
  EXPECT_EQ(log.find("dataPostBack produce rmq message fail", at + 1), std::string::npos);
  EXPECT_NE(log.find("\"T2\"", at), std::string::npos);
}

}  // namespace
}  // namespace vemor::e2e
