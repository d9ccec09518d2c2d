/*
 * Runs the companion client against a CompanionServer started in the test process, so requests
 * cross a real HTTP connection. A test sets the answer for a path, makes the call, then checks the
 * returned value or code and, where it matters, the requests the server recorded. The fixture
 * gives each test its own server and client, so record counts start at zero. Recorder keeps the
 * log lines of the feedback calls for checking.
 */
#include "pelkin/companion/companion.h"

#include <gtest/gtest.h>

#include "pelkin/errors/errors.h"
#include "tests/peers/companion/companion_server.h"

namespace pelkin::companion {
namespace {

using peers::companion::Answer;
using peers::companion::CompanionServer;
using utils::httputil::Client;

struct Recorder : log::Logger {
  void Write(log::Level level, const base::SourceLocation&, std::string_view format,
             const base::FmtArg* args, std::size_t n) override {
    // Indexed by the numeric value of the level, so the order of the names must follow log::Level.
    static const char* names[] = {"debug", "error", "info", "print", "warn"};
    // Guards lines against concurrent writers. The tests read lines without the lock, which is
    // fine only after the calls have returned.
    std::lock_guard lk(mu);
    lines.push_back(std::string(names[static_cast<int>(level)]) + " " +
                    base::SprintfArgs(format, args, n));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class CompanionTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a server
  // that did not start.
  void SetUp() override { ASSERT_TRUE(server_.Start()); }
  std::string Url(const std::string& path) { return server_.url() + path; }
  CompanionServer server_;
  Client client_;
};

constexpr char kGood[] =
    R"({"ret":0,"msg":"ok","data":{"config_path":"/c","service_path":"/s","zk_node_path":"/n",)"
    R"("zk_addr":["h1:2181","h2:2181"]}})";

TEST_F(CompanionTest, StorageInfoAnswersAreCheckedInOrder) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    errors::ReturnCode want;  // 0: success
    std::vector<std::string> addr;
  };
  // Several rows break more than one rule to pin the order of the checks. "config path not text"
  // also has an empty address list, yet must give the config path code; "no service path" lacks
  // the node path and the addresses too. The row with status 500 shows that the HTTP status does
  // not decide the result, only the body does.
  const Case cases[] = {
      {"good", kGood, 200, 0, {"h1:2181", "h2:2181"}},
      {"status 500 with a good body", kGood, 500, 0, {"h1:2181", "h2:2181"}},
      {"keys in any case",
       R"({"RET":0,"Data":{"config_path":"/c","service_path":"/s","zk_node_path":"/n","zk_addr":["h:1"]}})",
       200,
       0,
       {"h:1"}},
      {"only string addresses kept",
       R"({"ret":0,"data":{"config_path":"/c","service_path":"/s","zk_node_path":"/n","zk_addr":[1,"h:1",null]}})",
       200,
       0,
       {"h:1"}},
      {"addresses not a list",
       R"({"ret":0,"data":{"config_path":"/c","service_path":"/s","zk_node_path":"/n","zk_addr":"h:1"}})",
       200,
       0,
       {}},
      {"ret not 0 comes first",
       R"({"ret":3,"msg":"no","data":{}})",
       200,
       errors::ZkGetInfoError,
       {}},
      {"no data", R"({"ret":0})", 200, errors::ZkInfoMissConfigRootPath, {}},
      {"config path not text",
       R"({"ret":0,"data":{"config_path":1,"service_path":"/s","zk_node_path":"/n","zk_addr":[]}})",
       200,
       errors::ZkInfoMissConfigRootPath,
       {}},
      {"no service path",
       R"({"ret":0,"data":{"config_path":"/c"}})",
       200,
       errors::ZkInfoMissServiceRootPath,
       {}},
      {"node path null",
       R"({"ret":0,"data":{"config_path":"/c","service_path":"/s","zk_node_path":null,"zk_addr":["h:1"]}})",
       200,
       errors::ZkInfoMissZkNodePath,
       {}},
      {"no addresses",
       R"({"ret":0,"data":{"config_path":"/c","service_path":"/s","zk_node_path":"/n"}})",
       200,
       errors::ZkInfoMissAddr,
       {}},
      {"numbers only",
       R"({"ret":0,"data":{"config_path":"/c","service_path":"/s","zk_node_path":"/n","zk_addr":[1,2]}})",
       200,
       errors::ZkInfoAddrConvertError,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetAnswer(peers::companion::kStorageInfoPath, {c.status, c.body, {}});
    // The capture is ended before any ASSERT below can leave the test, because googletest allows
    // only one stderr capture at a time.
    testing::internal::CaptureStderr();
    auto r = GetStorageInfo(client_, Url("/pelkin/query_zk_info?project=p"));
    const std::string err = testing::internal::GetCapturedStderr();
    // Works in both directions: the status line must appear on stderr for the 500 row and must be
    // absent for the others.
    EXPECT_EQ(err.find("status_code: 500") != std::string::npos, c.status == 500) << err;
    if (c.want == 0) {
      ASSERT_TRUE(r.ok()) << r.status().text();
      EXPECT_EQ(r->Addr, c.addr);
      EXPECT_EQ(r->ConfigRootPath, "/c");
      EXPECT_EQ(r->ServiceRootPath, "/s");
      EXPECT_EQ(r->ZkNodePath, "/n");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(errors::IsPelkinError(r.status(), c.want)) << r.status().text();
    }
  }
}

TEST_F(CompanionTest, BrokenAnswersAreErrorsNotExceptions) {
  // The samples are cut-off JSON, a top-level array, "ret" as a string and as a fraction, "msg" as
  // a number, "data" as an array, and an empty body.
  for (const char* body : {"{", "[1,2]", R"({"ret":"0"})", R"({"ret":1.5})", R"({"msg":3})",
                           R"({"ret":0,"data":[1]})", ""}) {
    SCOPED_TRACE(body);
    server_.SetAnswer(peers::companion::kStorageInfoPath, {200, body, {}});
    auto r = GetStorageInfo(client_, Url("/pelkin/query_zk_info"));
    ASSERT_FALSE(r.ok());
    // Code 0 tells a decoder error from the numbered errors of the client.
    EXPECT_EQ(r.status().code(), 0) << r.status().text();
  }
}

TEST_F(CompanionTest, StorageInfoRetriesTransportAndReadFailuresOnly) {
  // 2 << 20 is 2097152 bytes, twice the bound of 1048576.
  const std::string huge(2 << 20, 'x');  // over the 1 MiB answer bound: a read error
  // A read failure, then the answer.
  server_.SetAnswers(peers::companion::kStorageInfoPath, {{200, huge, {}}, {200, kGood, {}}});
  auto r = GetStorageInfo(client_, Url("/pelkin/query_zk_info"));
  ASSERT_TRUE(r.ok()) << r.status().text();
  // The server's records add up over the whole test: two requests here, then 2 + 4 = 6 after the
  // failing round, and 6 + 1 = 7 after the answer that is not repeated.
  EXPECT_EQ(server_.RecordsOf(peers::companion::kStorageInfoPath).size(), 2u);

  // Four read failures: the last error, after four requests.
  server_.SetAnswer(peers::companion::kStorageInfoPath, {200, huge, {}});
  // All four attempts fail here, so this call also waits through the three pauses, about 300 ms.
  r = GetStorageInfo(client_, Url("/pelkin/query_zk_info"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().text().find("larger than 1048576 bytes"), std::string::npos);
  EXPECT_EQ(server_.RecordsOf(peers::companion::kStorageInfoPath).size(), 6u);

  // A bad answer is not retried.
  server_.SetAnswer(peers::companion::kStorageInfoPath, {200, R"({"ret":1})", {}});
  r = GetStorageInfo(client_, Url("/pelkin/query_zk_info"));
  EXPECT_TRUE(errors::IsPelkinError(r.status(), errors::ZkGetInfoError));
  EXPECT_EQ(server_.RecordsOf(peers::companion::kStorageInfoPath).size(), 7u);

  // Nobody listening: the transport error.
  const std::string url = Url("/pelkin/query_zk_info");
  server_.Stop();
  r = GetStorageInfo(client_, url);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can match only at the start, so this tests a prefix; the rest of the
  // message depends on the system.
  EXPECT_EQ(r.status().text().rfind("Get \"" + url + "\": ", 0), 0u) << r.status().text();
}

TEST_F(CompanionTest, QueryValuesAreEscapedAndDefaulted) {
  common::ServiceMeteData m{"a&b=c", "g 1", "", "", ""};
  // Shows both escapes and defaults: "&" and "=" become %26 and %3D, the space becomes "+", and
  // the empty service and version become "def".
  EXPECT_EQ(StorageInfoURL("http://h:1", m),
            "http://h:1/pelkin/query_zk_info?project=a%26b%3Dc&group=g+1&service=def&version=def");
  m.Service = "s/x";
  m.Version = "1.0.0";
  server_.SetAnswer(peers::companion::kStorageInfoPath, {200, kGood, {}});
  // Sends the built URL over the wire, so the recorded target proves that the client passes it on
  // without escaping it a second time.
  ASSERT_TRUE(GetStorageInfo(client_, StorageInfoURL(server_.url(), m)).ok());
  auto recs = server_.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].method, "GET");
  EXPECT_EQ(recs[0].target,
            "/pelkin/query_zk_info?project=a%26b%3Dc&group=g+1&service=s%2Fx&version=1.0.0");
}

TEST_F(CompanionTest, PostsCarryTheirFormsInOrder) {
  auto meta = std::make_shared<common::ServiceMeteData>(
      common::ServiceMeteData{"a&b=c", "g", "svc", "2.0", "10.0.0.1:80"});
  // The fields are filled by position, in the order of the struct. The times and the type have
  // distinct values (11, 12, 21, 22, 3), so a mix-up between them would show in the form text.
  common::ConfigFeedback cf{"id1", meta, "x.toml", 11, 1, 12, 0, "gg"};
  common::ServiceFeedback sf{"id2", meta, "prov", "1.0.0", 21, 1, 22, 0, 3};
  Recorder log;
  // No answer is set for these paths, so the test relies on the server's default answer being
  // accepted as success.
  ASSERT_TRUE(FeedbackForConfig(client_, Url("/pelkin/push_config_feedback"), cf, log).ok());
  ASSERT_TRUE(FeedbackForService(client_, Url("/pelkin/push_service_feedback"), sf, log).ok());
  ASSERT_TRUE(
      RegisterService(client_, Url("/pelkin/register_service_info"), "a&b=c", "g", "svc", "1.0.0")
          .ok());
  auto recs = server_.Records();
  ASSERT_EQ(recs.size(), 3u);
  // The complete bodies are compared, which fixes the order of the keys as well as their values. A
  // new or moved field in a form has to be changed here too.
  const char* want[] = {
      "push_id=id1&project=a%26b%3Dc&group=g&service=svc&version=2.0&addr=10.0.0.1%3A80"
      "&config=x.toml&update_time=11&update_status=1&load_time=12&load_status=0&gray_group_id=gg",
      "push_id=id2&project=a%26b%3Dc&group=g&consumer=10.0.0.1%3A80&consumer_version=2.0"
      "&addr=10.0.0.1%3A80&provider=prov&provider_version=1.0.0&update_time=21&update_status=1"
      "&load_time=22&load_status=0&api_version=1.0.0&type=3",
      "project=a%26b%3Dc&group=g&service=svc&api_version=1.0.0"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recs[i].method, "POST");
    EXPECT_EQ(recs[i].content_type, "application/x-www-form-urlencoded");
    EXPECT_EQ(recs[i].body, want[i]);
  }
  // Recorder puts the level name before the text, so this checks the level of the first line as
  // well.
  EXPECT_EQ(log.lines.front(), "info call FeedbackForConfig");
}

TEST_F(CompanionTest, PostFailuresGiveTheirCodes) {
  // With a null identity the calls must still reach the server and give the usual codes, which
  // covers the default taken for a null ServiceMete.
  common::ConfigFeedback cf{"id", nullptr, "x", 0, 0, 0, 0, ""};  // no identity: empty values
  common::ServiceFeedback sf{"id", nullptr, "p", "v", 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    Answer answer;
    bool stop;
    // The three calls map the same failure differently: the feedback calls always give a numbered
    // code, while RegisterService passes transport and decoding errors through with code 0.
    errors::ReturnCode config, service, reg;  // 0 for reg: not a PelkinError
  };
  // The first row combines HTTP status 500 with a readable body. The expected codes are those for
  // a non-zero "ret", so an error status alone does not count as a transport error.
  const Case cases[] = {
      {"ret not 0",
       {500, R"({"ret":7,"msg":"bad"})", {}},
       false,
       errors::FeedbackConfigErr,
       errors::FeedbackServiceErr,
       errors::CompanionRegisterServiceErr},
      {"broken JSON",
       {200, "{oops", {}},
       false,
       errors::JsonUnmarshalErr,
       errors::JsonUnmarshalErr,
       0},
      {"companion down", {}, true, errors::FeedbackPostErr, errors::FeedbackPostErr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has its own server because the last row stops it; the fixture's server is not used
    // here.
    CompanionServer server;
    ASSERT_TRUE(server.Start());
    for (const char* p : {peers::companion::kConfigFeedbackPath,
                          peers::companion::kServiceFeedbackPath, peers::companion::kRegisterPath})
      server.SetAnswer(p, c.answer);
    // The address is read while the server is still running, then used after the stop so that the
    // connection fails.
    const std::string url = server.url();
    if (c.stop) server.Stop();
    Recorder log;
    base::Status st = FeedbackForConfig(client_, url + "/pelkin/push_config_feedback", cf, log);
    EXPECT_TRUE(errors::IsPelkinError(st, c.config)) << st.text();
    st = FeedbackForService(client_, url + "/pelkin/push_service_feedback", sf, log);
    EXPECT_TRUE(errors::IsPelkinError(st, c.service)) << st.text();
    // Only RegisterService is captured, since it writes to the standard error log while the
    // feedback calls write to the Recorder.
    testing::internal::CaptureStderr();
    st = RegisterService(client_, url + "/pelkin/register_service_info", "p", "g", "s", "v");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st.ok());
    if (c.reg) {
      EXPECT_TRUE(errors::IsPelkinError(st, c.reg)) << st.text();
      // Println puts a space between its operands and " code:" starts with one of its own, hence
      // the two spaces after "bad".
      EXPECT_NE(err.find("向companion注册服务失败：companion返回失败： bad  code: 7"),
                std::string::npos)
          << err;
    } else {
      EXPECT_EQ(st.code(), 0) << st.text();
    }
    if (c.stop) {
      // A transport error must be both returned and logged, so the returned text has to occur in
      // the captured output.
      EXPECT_NE(err.find(st.text()), std::string::npos) << err;
    }
  }
}

TEST_F(CompanionTest, AnUnansweredRequestCostsOneRequestBound) {
  // The client gives up after 200 ms while the server holds its answer for 30 seconds. The held
  // body "{}" would decode as success, so a failure can come only from the request itself.
  Client quick({std::chrono::milliseconds(200), std::chrono::milliseconds(200), 1 << 20});
  server_.SetAnswer(peers::companion::kRegisterPath, {200, "{}", std::chrono::seconds(30)});
  base::Status st =
      RegisterService(quick, Url("/pelkin/register_service_info"), "p", "g", "s", "v");
  ASSERT_FALSE(st.ok());
  std::string text = st.text();
  // Lowered so that the check does not depend on letter case; two wordings are accepted because
  // the message may say "timed out" or "timeout".
  for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(text.find("timed out") != std::string::npos ||
              text.find("timeout") != std::string::npos)
      << st.text();
}

}  // namespace
}  // namespace pelkin::companion
