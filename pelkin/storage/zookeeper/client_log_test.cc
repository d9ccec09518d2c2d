#include "pelkin/storage/zookeeper/client_log.h"

#include <gtest/gtest.h>
#include <zookeeper/zookeeper.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/eventually.h"
#include "base/format.h"
#include "pelkin/log/log.h"

namespace pelkin::storage::zookeeper {
namespace {

using namespace std::chrono_literals;

struct Lines {
  ClientLog::Sink sink() {
    return [this](ClientLog::Level l, const std::string& line) {
      std::lock_guard lk(mu);
      all.push_back((l == ClientLog::Level::kError ? "E " : "W ") + line);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return all;
  }
  std::mutex mu;
  std::vector<std::string> all;
};

// Counts the client's messages on their way to the log's callback (g_forward).
std::atomic<int> g_messages{0};
ClientLog::Callback g_forward = nullptr;
void Counted(const char* message) {
  g_messages.fetch_add(1);
  g_forward(message);
}

constexpr char kRefused[] =
    "2026-01-01 10:00:00,001:42(0x7f00):ZOO_ERROR@handle_socket_error_msg@2415: Socket "
    "[127.0.0.1:1] zk retcode=-4, errno=111(Connection refused): server refused to accept the "
    "client";
constexpr char kDelay[] =
    "2026-01-01 10:00:00,002:42(0x7f00):ZOO_WARN@zookeeper_interest@2252: Delaying connection "
    "after exhaustively trying all servers [127.0.0.1:1]";
constexpr char kInfo[] =
    "2026-01-01 10:00:00,003:42(0x7f00):ZOO_INFO@check_events@2992: initiated connection to "
    "server 127.0.0.1:1";
constexpr char kDebug[] = "2026-01-01 10:00:00,004:42(0x7f00):ZOO_DEBUG@do_io@400: waiting";

TEST(ClientLogTest, KeepsWarningsAndErrorsOneLinePerWindowThenTheCount) {
  Lines out;
  auto now = std::chrono::steady_clock::time_point{};
  {
    ClientLog log(out.sink(), 10s, [&] { return now; });
    log.Write(kInfo);
    log.Write(kDebug);
    log.Write(kRefused);  // passes: the first one
    for (int i = 0; i < 35; ++i) {
      now += 250ms;  // 36 lines a second, as the client writes them during an outage
      log.Write(i % 2 ? kDelay : kRefused);
    }
    EXPECT_EQ(out.get().size(), 1u);
    now += 2s;  // 10.75 s after the first: the count, then the line
    log.Write(kDelay);
    log.Write(kRefused);  // counted again
  }                       // the end tells what was left out since the last line
  EXPECT_EQ(out.get(),
            (std::vector<std::string>{
                std::string("E zookeeper client: ") + std::strstr(kRefused, "ZOO_ERROR@"),
                "W zookeeper client: 35 more warnings and errors left out",
                std::string("W zookeeper client: ") + std::strstr(kDelay, "ZOO_WARN@"),
                "W zookeeper client: 1 more warnings and errors left out"}));
}

// A discovery logger hears each line at the client's level: errors through Errorf, warnings (and
// the count) through Warnf.
TEST(ClientLogTest, ThroughALoggerKeepsTheLevel) {
  struct Levels : log::Logger {
    void Write(log::Level level, const base::SourceLocation&, std::string_view format,
               const base::FmtArg* args, std::size_t n) override {
      got.emplace_back(level, base::SprintfArgs(format, args, n));
    }
    std::vector<std::pair<log::Level, std::string>> got;
  };
  auto l = std::make_shared<Levels>();
  auto now = std::chrono::steady_clock::time_point{};
  {
    ClientLog log(ClientLog::Through(l), 10s, [&] { return now; });
    log.Write(kRefused);
    now += 11s;
    log.Write(kDelay);
    log.Write(kRefused);  // left out, told at the end
  }
  ASSERT_EQ(l->got.size(), 3u);
  EXPECT_EQ(l->got[0].first, log::Level::kError);
  EXPECT_EQ(l->got[0].second,
            std::string("zookeeper client: ") + std::strstr(kRefused, "ZOO_ERROR@"));
  EXPECT_EQ(l->got[1].first, log::Level::kWarn);
  EXPECT_EQ(l->got[2].first, log::Level::kWarn);
  EXPECT_EQ(l->got[2].second, "zookeeper client: 1 more warnings and errors left out");
}

TEST(ClientLogTest, EachHandleHasItsOwnCallbackAndAClosedPortStaysQuiet) {
  Lines a_lines, b_lines;
  auto a = std::make_unique<ClientLog>(a_lines.sink());
  ClientLog b(b_lines.sink());
  EXPECT_NE(a->callback(), b.callback());
  a->callback()(kRefused);
  EXPECT_EQ(a_lines.get().size(), 1u);
  EXPECT_TRUE(b_lines.get().empty());
  auto gone = a->callback();
  a.reset();
  gone(kRefused);  // a late line of a handle whose log has ended finds nothing
  EXPECT_EQ(a_lines.get().size(), 1u);

  // A real handle towards a closed port: the client tries again and again, the sink hears once.
  g_messages = 0;
  g_forward = b.callback();
  zhandle_t* zh = zookeeper_init2("127.0.0.1:1", nullptr, 2000, nullptr, nullptr, 0, &Counted);
  ASSERT_NE(zh, nullptr);
  ASSERT_TRUE(base::Eventually([&] { return g_messages >= 30; })) << g_messages;
  zookeeper_close(zh);  // no message after it
  const auto lines = b_lines.get();
  ASSERT_EQ(lines.size(), 1u) << g_messages;
  EXPECT_EQ(lines[0].find("ZOO_INFO"), std::string::npos);
}

}  // namespace
}  // namespace pelkin::storage::zookeeper
