/*
 * Tests the crash catcher from its text helpers up to a child process that dies inside a plug-in.
 * The fixture resets the state the catcher shares across a process (environment, identity, tuning,
 * host source) before a test and closes the catcher after it, so dumps land in a temporary folder
 * that the tests then read. Notifications go to a local HTTP receiver with scripted answers, and
 * pstack is replaced by putting another program on PATH. Tests that change PATH restore it
 * themselves, since the fixture does not.
 */
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/eventually.h"
#include "vemor/catch/catcher.h"
#include "vemor/catch/dump.h"
#include "vemor/catch/event.h"
#include "vemor/catch/stack.h"
#include "test/support/temp_dir.h"

// Outside the anonymous namespace, so that the dumped frames can name it.
[[gnu::noinline]] void ThrowingFrameForCatchTest() { throw std::runtime_error("boom"); }

namespace vemor::catching {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Sorted because directory iteration has no defined order.
std::vector<fs::path> Files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// A temporary folder for dumps and stand-in programs.
struct TempDir {
  ::test::TempDir dir{"catch_test"};
  // Initialised from dir, so dir must stay declared above it.
  fs::path path = dir.path();
  void Program(const std::string& name, const std::string& body) const {
    const fs::path p = path / name;
    // The unnamed stream ends with this statement, which flushes and closes the script before it
    // is made executable and run.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
};

// The platform's event receiver: answers each post with the next status of its script; 0 holds
// the request until the receiver is dropped.
class Receiver {
 public:
  explicit Receiver(std::vector<int> script) : script_(std::move(script)) {
    srv_.Post("/event", [this](const httplib::Request& req, httplib::Response& res) {
      int status = 200;
      {
        std::unique_lock lk(mu_);
        bodies_.push_back(req.body);
        types_.push_back(req.get_header_value("Content-Type"));
        // The body has just been added, so the first post gets index 0 and script_[0]. Posts
        // beyond the end of the script are answered with 200.
        const std::size_t i = bodies_.size() - 1;
        if (i < script_.size()) status = script_[i];
        // The wait gives up mu_, so bodies() and further posts are not blocked by a held request.
        if (status == 0) cv_.wait(lk, [this] { return released_; });
      }
      res.status = status == 0 ? 200 : status;
    });
    // Bound here rather than in the thread, so port_ is set and url() is usable as soon as the
    // constructor returns.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    EXPECT_TRUE(base::Eventually([this] { return srv_.is_running(); })) << "no HTTP stand-in";
  }
  // Held handlers are released first: one still waiting would keep the server's workers from
  // finishing, and the join below would hang.
  ~Receiver() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/event"; }
  // Returns a copy made under the lock, because handlers append on the server's threads.
  std::vector<std::string> bodies() {
    std::lock_guard lk(mu_);
    return bodies_;
  }
  std::vector<std::string> types() {
    std::lock_guard lk(mu_);
    return types_;
  }

 private:
  httplib::Server srv_;
  std::vector<int> script_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::string> bodies_, types_;
  int port_ = 0;
  std::thread thread_;
};

struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  // Both sinks keep a pointer to this object, so it must outlive all copies of the Log. A line is
  // the level, the message and then the fields as key=value, for example "error loader event
  // notify, http response fail with err=500 Internal Server Error".
  Log log() {
    auto add = [this](const char* lvl) {
      return [this, lvl](const std::string& m, const Fields& kv) {
        std::string l = std::string(lvl) + " " + m;
        for (const auto& [k, v] : kv) l += " " + k + "=" + v;
        std::lock_guard lk(mu);
        lines.push_back(l);
      };
    };
    return Log{add("debug"), add("error")};
  }
};

class CatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("EVENT_SERVICE_ID");
    ::unsetenv("EVENT_PUSH_API");
    // Has to follow a change of the two variables, as in Api, so that the identity matches the
    // environment and nothing stays from an earlier test.
    ReloadIdentity();
    // Defaults first, then the fixture's own values, so a limit shortened by one test does not
    // reach the next.
    Tune() = Tuning{};
    Tune().dump_dir = dumps.path.string();
    Tune().attempt_wait = std::chrono::milliseconds(2000);
    Tune().pstack_limit = std::chrono::milliseconds(2000);
    SetHostSource([] { return std::string("10.1.2.3"); });
  }
  void TearDown() override {
    Close();
    SetHostSource(nullptr);
  }
  void Api(const std::string& url) {
    ::setenv("EVENT_PUSH_API", url.c_str(), 1);
    ReloadIdentity();
  }
  TempDir dumps;
  Captured cap;  // outlives the catcher, which TearDown closes
};

TEST_F(CatchTest, TimeTextHasDateZoneAndMonotonicPart) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  // 1709259630 s is 02:20:30 UTC, so 10:20:30 at +0800. The half second prints as .5 and a zero
  // fraction is left out, while the monotonic part keeps nine digits: 12000000001 ns gives
  // 12.000000001.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1709259630)) +
                 std::chrono::milliseconds(500);
  EXPECT_EQ(TimeText(t, std::chrono::nanoseconds(12000000001)),
            "2024-03-01 10:20:30.5 +0800 CST m=+12.000000001");
  EXPECT_EQ(TimeText(t - std::chrono::milliseconds(500), std::chrono::seconds(3)),
            "2024-03-01 10:20:30 +0800 CST m=+3.000000000");
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(CatchTest, DumpJsonKeysNullSidsAndHtmlEscapes) {
  DumpMsg m;
  m.Cstack = "a<b&c>";
  m.Gostack = "g\n";
  m.Type = "crash";
  m.Pid = "4711";
  m.Timestamp = "T";
  m.Host = "h";
  struct Case {
    std::optional<std::vector<std::string>> sids;
    std::string want;
  } cases[] = {{std::nullopt, "null"},
               {std::vector<std::string>{}, "null"},
               {std::vector<std::string>{"s2", "s1"}, "[\"s2\",\"s1\"]"}};
  for (const auto& c : cases) {
    // No list and an empty list both become null. A filled list keeps the order it came in: s2
    // stays before s1.
    m.Sessions = c.sids;
    EXPECT_EQ(DumpJson(m),
              "{\"cstack\":\"a\\u003cb\\u0026c\\u003e\",\"gostack\":\"g\\n\",\"sid\":" + c.want +
                  ",\"type\":\"crash\",\"pid\":\"4711\",\"timestamp\":\"T\","
                  "\"host\":\"h\"}");
  }
}

TEST_F(CatchTest, DumpFilesAreNamedKeptApartAndEndInLineFeed) {
  // With no mask the file shows the full mode it was created with, 0666; a common mask of 022
  // would leave 0644.
  const mode_t old = ::umask(0);
  std::string p1, p2;
  ASSERT_TRUE(WriteDumpFile("crash", "{}", p1).ok());
  ASSERT_TRUE(WriteDumpFile("crash", "{\"b\":1}", p2).ok());
  ::umask(old);
  // The service id stands between the two underscores and is empty here, hence "crash__". With
  // svc01 set, the later name starts "deadlock_svc01_".
  const std::string prefix = dumps.path.string() + "/crash__" + std::to_string(::getpid()) + "_";
  EXPECT_THAT(p1, StartsWith(prefix));
  // Same kind and same process, yet the second dump must not overwrite the first.
  EXPECT_NE(p1, p2);
  EXPECT_EQ(ReadFile(p1), "{}\n");
  EXPECT_EQ(ReadFile(p2), "{\"b\":1}\n");
  EXPECT_EQ(fs::status(p1).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);

  ::setenv("EVENT_SERVICE_ID", "svc01", 1);
  ReloadIdentity();
  Tune().dump_dir = (dumps.path / "missing").string();
  std::string p3;
  const base::Status st = WriteDumpFile("deadlock", "{}", p3);
  // The write fails because the folder does not exist, but p3 still receives the path that was
  // tried.
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(p3, StartsWith(Tune().dump_dir + "/deadlock_svc01_" + std::to_string(::getpid())));
}

TEST_F(CatchTest, NotifyAttemptsAndMessages) {
  // Only status 200 ends the attempts early; 201 counts as a failure, and three failures are the
  // limit. The closing "loader post event end" appears only after the third: 500 then 200 makes
  // two posts, one error line and no closing line. Kind "start" reports on stdout and the other
  // kinds through the logger, except that the time-out line of the deadlock case goes to stdout.
  struct Case {
    std::string name;
    std::string kind;
    std::vector<int> script;
    std::size_t posts;
    std::vector<std::string> out;   // stdout lines ("start")
    std::vector<std::string> logs;  // logger lines (other kinds)
  } cases[] = {
      {"ok", "start", {200}, 1, {}, {}},
      {"201 fails",
       "start",
       {201, 201, 201},
       3,
       {"loader event notify, http response fail with err 201 Created",
        "loader event notify, http response fail with err 201 Created",
        "loader event notify, http response fail with err 201 Created", "loader post event end"},
       {}},
      {"second try",
       "crash",
       {500, 200},
       2,
       {},
       {"error loader event notify, http response fail with err=500 Internal Server Error"}},
      {"silent",
       "deadlock",
       {0, 0, 0},
       3,
       {"http post event fail time out > 200 ms", "http post event fail time out > 200 ms",
        "http post event fail time out > 200 ms"},
       {"debug loader post event end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new receiver for each case counts posts from zero and takes a new port, so the address is
    // set again below.
    Receiver rx(c.script);
    Api(rx.url());
    // 200 ms keeps three unanswered posts short and is the figure in the expected time-out text.
    // The answered cases get 2 s, so a slow machine does not turn an answer into a time-out.
    Tune().attempt_wait = std::chrono::milliseconds(c.name == "silent" ? 200 : 2000);
    Captured logs;
    ::testing::internal::CaptureStdout();
    Notify(c.kind, "/log/loaderEvent/x", logs.log());
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::string want;
    for (const auto& l : c.out) want += l + "\n";
    EXPECT_EQ(out, want);
    EXPECT_EQ(logs.lines, c.logs);
    // An ASSERT, because the lines below index the first post.
    ASSERT_EQ(rx.bodies().size(), c.posts);
    EXPECT_EQ(rx.types()[0], "application/json");
    const std::string body = rx.bodies()[0];
    EXPECT_THAT(body,
                StartsWith("{\"type\":\"" + c.kind +
                           "\",\"cloud_id\":\"\",\"area\":\"\",\"service_id\":\"\","
                           "\"pod\":\"\",\"context\":\"\",\"metadata\":{\"file\":"
                           "\"/log/loaderEvent/x\",\"pid\":\"" +
                           std::to_string(::getpid()) + "\",\"host\":\"10.1.2.3\",\"time\":"));
    // The posted body ends without the line feed that a dump file carries.
    EXPECT_NE(body.back(), '\n');
  }
}

TEST_F(CatchTest, NotifyWithoutAddressGivesUpAfterThreeAttempts) {
  ::testing::internal::CaptureStdout();
  // SetUp removed the push address, so the posts fail. The Log has no sinks, but kind "start"
  // writes to stdout, where the lines are checked.
  Notify("start", "p", Log{});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("loader event notify, http post with err "));
  EXPECT_THAT(out, ::testing::EndsWith("loader post event end\n"));
}

TEST_F(CatchTest, GetPstackStandIns) {
  TempDir bin;
  const char* old_path = std::getenv("PATH");
  // Copied before PATH is changed, since setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_path ? old_path : "";
  struct Case {
    std::string name;
    std::string body;  // "" : no pstack at all
    std::string want;
  } cases[] = {
      {"fixed", "echo \"frames of $1\"", "frames of 4711\n"},
      {"failing", "echo partial; exit 3", "failed to get cstack exit status 3"},
      {"hanging", "exec /bin/sleep 30", "failed to get cstack timeout"},
      {"missing", "", "failed to get cstack exec: \"pstack\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(bin.path / "pstack");
    if (!c.body.empty()) bin.Program("pstack", c.body);
    ::setenv("PATH", bin.path.c_str(), 1);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(GetPstack("4711", std::chrono::milliseconds(300)), c.want);
    ::setenv("PATH", saved.c_str(), 1);
    // The hanging stand-in was killed, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  }
}

// The real helper on this very process with more stacks than a pipe holds (gdb stops every
// thread, the one that waits for it too): the fetch ends and brings all of them.
TEST_F(CatchTest, PstackHelperPrintsAllThreadsOfItsOwnProcess) {
  constexpr int kThreads = 120;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::thread> parked;
  for (int i = 0; i < kThreads; ++i) {
    parked.emplace_back([&] {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
    });
  }
  const std::string saved = std::getenv("PATH");
  ::setenv("PATH", (std::string(VEMOR_PSTACK_DIR) + ":" + saved).c_str(), 1);
  const std::string out = GetPstack(std::to_string(::getpid()), std::chrono::seconds(60));
  ::setenv("PATH", saved.c_str(), 1);
  {
    // Set under the mutex, so a thread that has just tested release and is about to wait cannot
    // miss the wake-up.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // No check that could leave the test stands above this join: destroying a thread that is still
  // joinable would end the process.
  for (auto& t : parked) t.join();
  EXPECT_THAT(out, ::testing::Not(HasSubstr("failed to get cstack")));
  // 65536 bytes is the default capacity of a Linux pipe, so this much output could not have waited
  // in one until the helper ended.
  EXPECT_GT(out.size(), 65536u);
  std::size_t threads = 0;
  for (auto at = out.find("\nThread "); at != std::string::npos; at = out.find("\nThread ", at + 1))
    ++threads;
  // Strictly more than kThreads, because the thread running the test is listed beside the 120
  // parked ones.
  EXPECT_GT(threads, static_cast<std::size_t>(kThreads));
  EXPECT_THAT(out, HasSubstr("#0"));
}

TEST_F(CatchTest, CutStackAtFourMiB) {
  // Reaching the limit already counts as an overflow: kStackLimit bytes report true although
  // nothing is cut off, and ten bytes more are cut back to kStackLimit.
  struct Case {
    std::size_t size;
    bool overflow;
    std::size_t kept;
  } cases[] = {{kStackLimit - 1, false, kStackLimit - 1},
               {kStackLimit, true, kStackLimit},
               {kStackLimit + 10, true, kStackLimit}};
  for (const auto& c : cases) {
    std::string s(c.size, 'x');
    EXPECT_EQ(CutStack(s), c.overflow) << c.size;
    EXPECT_EQ(s.size(), c.kept);
  }
}

TEST_F(CatchTest, StrSplitsDropsEmptyPieces) {
  using V = std::vector<std::string>;
  const V seps{"(", "+", ")", "[", "]"};
  // A full backtrace line yields four pieces: library, symbol, offset and address. Neighbouring
  // separators such as ")[" add no empty piece, so a line without a symbol yields three, and one
  // with "()" yields two.
  EXPECT_EQ(StrSplits("/lib/a.so(sym+0x1c)[0x7f00]", seps),
            (V{"/lib/a.so", "sym", "0x1c", "0x7f00"}));
  EXPECT_EQ(StrSplits("/lib/a.so((+0x1c)[0x7f00]", seps), (V{"/lib/a.so", "0x1c", "0x7f00"}));
  EXPECT_EQ(StrSplits("/lib/a.so()[0x7f00]", seps), (V{"/lib/a.so", "0x7f00"}));
  EXPECT_EQ(StrSplits("", seps), V{});
}

TEST_F(CatchTest, VisualStackRendersLibraryFramesWithPositions) {
  if (!CRASH_FIXTURE_HAS_LINES)
    GTEST_SKIP() << "the crash fixture has no line information in this build type (Debug has)";
  const std::string lib = CRASH_FIXTURE;
  const std::string sym = DynSymAddr(lib, "wrapperWrite", "4");
  ASSERT_FALSE(sym.empty());
  // An unknown symbol gives an empty text, which is why the lookup above is asserted to be
  // non-empty before the frame is rendered.
  EXPECT_EQ(DynSymAddr(lib, "noSuchSymbol", "4"), "");
  const std::string out = VisualStack({lib + "(wrapperWrite+0x4) [0x7f0000001234]"}, "/prog");
  EXPECT_THAT(out, StartsWith("wrapperWrite\n        "));
  EXPECT_THAT(out, HasSubstr("stub.c:"));
  // Two pieces only: the line without blanks.
  EXPECT_EQ(VisualStack({"/x/prog() [0x1]"}, "/prog"), "/x/prog()[0x1]");
}

TEST_F(CatchTest, RecoverDumpsThrowingFramesWhenOn) {
  // While the catcher is closed, Recover lets the exception through and writes nothing. Once
  // opened with true, it swallows the exception, writes one dump and returns false; a function
  // that returns normally gives true and no dump.
  EXPECT_THROW(Recover([] { ThrowingFrameForCatchTest(); }), std::runtime_error);
  EXPECT_TRUE(Files(dumps.path).empty());

  Open(true, 60, cap.log(), [] { return std::vector<std::string>{"sid-b", "sid-a"}; });
  bool after = false;
  EXPECT_FALSE(Recover([&] {
    ThrowingFrameForCatchTest();
    after = true;
  }));
  EXPECT_FALSE(after);
  EXPECT_TRUE(Recover([] {}));
  const auto files = Files(dumps.path);
  ASSERT_EQ(files.size(), 1u);
  const std::string dump = ReadFile(files[0]);
  // An exception fills only gostack; cstack stays empty.
  EXPECT_THAT(dump, StartsWith("{\"cstack\":\"\",\"gostack\":\""));
  EXPECT_THAT(dump, HasSubstr("ThrowingFrameForCatchTest"));
  EXPECT_THAT(dump, HasSubstr("\"sid\":[\"sid-b\",\"sid-a\"],\"type\":\"crash\""));
  EXPECT_THAT(dump, HasSubstr("\"host\":\"10.1.2.3\"}\n"));
}

TEST_F(CatchTest, CrashDumpGoesOnWithoutSidsWhenThePoolStaysLocked) {
  std::mutex pool;
  // Held by this thread during the whole Dump, while the callback needs the same mutex. Dump can
  // only finish by giving up on the callback, here after 100 ms, and writing null for the
  // sessions.
  pool.lock();
  Tune().busy_limit = std::chrono::milliseconds(100);
  Open(true, 60, Log{}, [&pool] {
    std::lock_guard lk(pool);
    return std::vector<std::string>{"s"};
  });
  Dump("c", "g");
  pool.unlock();
  const auto files = Files(dumps.path);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(ReadFile(files[0]), HasSubstr("\"sid\":null"));
}

TEST_F(CatchTest, StartFailureDumpAndNotification) {
  TempDir bin;
  bin.Program("pstack", "echo \"native <$1>\"");
  const std::string saved = std::getenv("PATH");
  ::setenv("PATH", (bin.path.string() + ":" + saved).c_str(), 1);
  Receiver rx({200});
  Api(rx.url());
  ::testing::internal::CaptureStdout();
  StartFailedOccur();  // the catcher is not open: the report is made anyway
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::setenv("PATH", saved.c_str(), 1);
  // The receiver answers 200 at the first post, so the notification adds no line of its own to
  // stdout.
  EXPECT_EQ(out, "catch start failed event\n");
  const auto files = Files(dumps.path);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0].filename().string(), StartsWith("start__" + std::to_string(::getpid())));
  const std::string dump = ReadFile(files[0]);
  EXPECT_THAT(dump, StartsWith("{\"cstack\":\"native \\u003c" + std::to_string(::getpid()) +
                               "\\u003e\\n\",\"gostack\":\"thread "));
  EXPECT_THAT(dump, HasSubstr("\"sid\":null,\"type\":\"start\""));
  ASSERT_EQ(rx.bodies().size(), 1u);
  // The notification names the dump file, so the path must be known before the post is made.
  EXPECT_THAT(rx.bodies()[0], HasSubstr("\"file\":\"" + files[0].string() + "\""));
}

TEST_F(CatchTest, ShutdownWakesTheSignalWatcher) {
  ::testing::internal::CaptureStdout();
  Open(true, 60, Log{}, nullptr);
  Close();
  // The capture ends right after Close, so the watcher must have printed its line by the time
  // Close returns.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "catch SignalHook | receive unknown signal sig <nil>\n");
}

using CatchDeathTest = CatchTest;

// GoogleTest runs suites whose names end in DeathTest before the others, so threads from those
// tests are not yet around at the fork.
TEST_F(CatchDeathTest, FaultInPluginWritesCrashDumpThenDiesBySignal) {
  // Forked while this process has one thread only, so that the child's own tasks can run; the
  // child has no event address (its notification gives up at once).
  GTEST_FLAG_SET(death_test_style, "fast");
  // Generous, so that a slow child still collects its session ids instead of writing null.
  Tune().busy_limit = std::chrono::seconds(20);
  auto fault = [] {
    // Opened inside the child, because a fork carries over only the calling thread and a watcher
    // started earlier would not exist there.
    Open(true, 60, Log{}, [] { return std::vector<std::string>{"sid-1"}; });
    void* h = ::dlopen(CRASH_FIXTURE, RTLD_NOW);
    // Exit status 3 is not a death by SIGSEGV, so a fixture that cannot be loaded fails the test.
    if (!h) std::exit(3);
    auto write = reinterpret_cast<int (*)(const void*, void*)>(::dlsym(h, "wrapperWrite"));
    write(nullptr, &h);
  };
  EXPECT_EXIT(fault(), ::testing::KilledBySignal(SIGSEGV), "");
  // The child's memory is gone, but its dump remains: a process killed by a signal runs no
  // destructors, so its copy of the fixture did not remove the shared folder.
  const auto files = Files(dumps.path);
  ASSERT_EQ(files.size(), 1u);
  const std::string dump = ReadFile(files[0]);
  EXPECT_THAT(dump, HasSubstr("wrapperWrite\\n        "));
  EXPECT_THAT(dump, HasSubstr("\"sid\":[\"sid-1\"],\"type\":\"crash\""));
}

}  // namespace
}  // namespace vemor::catching
