/*
 * Drives the admin commands mostly through Cmdserver, with requests built by Req, and compares
 * bodies and failure texts. The tables and the report flag behind the commands are shared by the
 * whole process, so cases can influence each other. AdminHealthTest therefore restores the
 * checkers and the flag after its case, while added commands stay registered.
 */
#include "brask/server/admin.h"
#include "brask/server/admin_testing.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace brask::server {
namespace {

utils::Request Req(std::string query, std::string headers = R"({"method":"GET"})") {
  utils::Request r;
  r.Query = std::move(query);
  r.Headers = std::move(headers);
  return r;
}

// The bare "health staus:" body needs an empty checker table and a report flag other than 0. The
// "Health" row shows that command names are case-sensitive, unlike the method.
TEST(AdminTest, CommandsAndMethods) {
  struct Case {
    std::string query, headers;
    bool ok;
    std::string want;  // body, or the failure text (prefix for decoder errors)
  } cases[] = {
      {R"({"cmd":"health"})", R"({"method":"GET"})", true, "health staus:"},
      {R"({"cmd":"query"})", R"({"method":"get"})", true, "query method not defined"},
      {R"({"cmd":"Health"})", R"({"method":"GET"})", true, "don't support the cmd"},
      {R"({})", R"({"method":"GET"})", true, "don't support the cmd"},
      {R"({"cmd":"metrics"})", R"({"method":"GET"})", true, "don't support the cmd"},
      {R"({"cmd":"health"})", R"({"method":"POST"})", false, "don't support the method"},
      {R"({"cmd":"health"})", R"({})", false, "don't support the method"},
      {R"({"cmd":1})", R"({"method":"GET"})", false, "query:{\"cmd\":1},err:"},
      {"", R"({"method":"GET"})", false, "query:,err:"},
      {R"({"cmd":"health"})", "[1]", false, "headers:[1],err:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " " + c.headers);
    auto r = Cmdserver(Req(c.query, c.headers));
    // Stops the case on a mismatch, since reading *r below needs a successful result; the message
    // shows whichever text came back.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.status().text());
    if (c.ok)
      EXPECT_EQ(*r, c.want);
    else
      EXPECT_EQ(r.status().text().rfind(c.want, 0), 0u) << r.status().text();
  }
}

// A large bad query is echoed in its first KiB only, never cut inside a character.
TEST(AdminTest, LargeBadQueryEchoIsCut) {
  for (const std::string& fill :
       {std::string(5000, 'x'), std::string("\xc3\xa9").append(6000, 'y')}) {
    // The opening {"cmd": takes 7 bytes and the run of 'a' 1016, so the two-byte character starts
    // at byte 1023. The unquoted value makes the JSON invalid, which triggers the echo.
    const std::string q = "{\"cmd\":" + std::string(1016, 'a') + "\xc3\xa9" + fill;
    auto r = Cmdserver(Req(q, R"({"method":"GET"})"));
    ASSERT_FALSE(r.ok());
    const std::string t = r.status().text();
    const std::size_t err_at = t.find(",err:");
    ASSERT_NE(err_at, std::string::npos) << t.substr(0, 2000);
    // The two-byte character at bytes 1023..1024 of the query does not fit in the KiB.
    EXPECT_EQ(t.substr(0, err_at), "query:" + q.substr(0, 1023));
    // The bound adds "query:" (6), the echo (1024), ",err:" (5) and the decoder's text (1024), as
    // each part is cut separately.
    EXPECT_LE(t.size(), 6u + 1024 + 5 + 1024);
  }
}

class Failing : public HealthChecker {
 public:
  base::Status Check() override { return base::Status("disk full"); }
};
// A default Status means healthy and appears as "<nil>" in the report.
class Fine : public HealthChecker {
 public:
  base::Status Check() override { return base::Status(); }
};

// Leaves the process-wide checkers and report flag as it found them (none, no report yet).
class AdminHealthTest : public ::testing::Test {
 protected:
  void TearDown() override {
    TEST_ClearHealthCheckers();
    reportFlag().store(-1);
  }
};

TEST_F(AdminHealthTest, HealthReportAndReportFlag) {
  AddHealthChecker("db", std::make_shared<Fine>());
  AddHealthChecker("disk", std::make_shared<Failing>());
  // The lines follow the name order of the map, not the order of registration.
  EXPECT_EQ(HealthReport(), "health staus:\ndb\tcheck: <nil>\ndisk\tcheck: disk full");
  reportFlag().store(0);
  // A flag of 0 hides the report although both checkers are still registered; storing 1 brings it
  // back.
  EXPECT_EQ(*Cmdserver(Req(R"({"cmd":"health"})")), "report error");
  reportFlag().store(1);
  EXPECT_NE(Cmdserver(Req(R"({"cmd":"health"})"))->find("disk full"), std::string::npos);
}

TEST(AdminTest, StatusHasFiveLines) {
  std::string s = *Cmdserver(Req(R"({"cmd":"status"})"));
  // A trailing newline would add an empty sixth element in the loop below.
  EXPECT_NE(s.back(), '\n');
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (true) {
    std::size_t nl = s.find('\n', pos);
    // On the last line nl is npos, and nl - pos is still larger than what remains, so substr takes
    // everything to the end.
    lines.push_back(s.substr(pos, nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "pid:\t\t" + std::to_string(getpid()));
  EXPECT_EQ(lines[1].rfind("user:\t\t", 0), 0u);
  EXPECT_EQ(lines[2].rfind("uptime:\t\t", 0), 0u);
  EXPECT_EQ(lines[2].back(), 's');
  EXPECT_EQ(lines[3].rfind("goroutineid:\t", 0), 0u);
  EXPECT_EQ(lines[4].rfind("goroutines:\t", 0), 0u);
  // "goroutines:\t" is 12 characters long, so the number starts at index 12. The thread running
  // the test guarantees at least 1, and the -1 of a failed count would not pass.
  EXPECT_GE(std::stoi(lines[4].substr(12)), 1);
}

}  // namespace
}  // namespace brask::server

namespace brask::server {
namespace {

TEST(AdminTest, AddedCommandsAreRouted) {
  AddAdminCommand("echoq",
                  [](const std::map<std::string, std::string>& q) { return "got " + q.at("arg"); });
  // The function finds "arg" because it receives the whole decoded query, "cmd" included.
  EXPECT_EQ(*Cmdserver(Req(R"({"cmd":"echoq","arg":"x"})")), "got x");
  // The built-in commands keep their meaning.
  AddAdminCommand("query", [](const std::map<std::string, std::string>&) { return "no"; });
  EXPECT_EQ(*Cmdserver(Req(R"({"cmd":"query"})")), "query method not defined");
}

}  // namespace
}  // namespace brask::server
