/*
 * Checks the event builders, tag texts, JSON text and Flush against exact expected values. The
 * first suite builds an event and looks at its fields, its ToString text, the log and the
 * remembered values. The flush suite adds a temporary dump directory and a fake clock: a test
 * configures the settings, installs queues of small capacity, calls Flush, then reads queue sizes,
 * gauges, log entries and files. That state lies outside the test objects, so several loops call
 * Reset per case and then install what they need again.
 */
#include "korrin/zandle/event.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "korrin/zandle/json_writer.h"
#include "korrin/zandle/test_support.h"
#include "test/support/temp_dir.h"

namespace korrin::zandle {
namespace {

using testing::kSid;
using testing::RecordingLogger;
using testing::ZandleTest;
namespace fs = std::filesystem;

class ZandleEventTest : public ZandleTest {};

TEST_F(ZandleEventTest, BuildersChangeTheEventInPlaceAndChain) {
  auto ev = newEvent(1, kSid);
  EventData& same =
      ev->WithUid("u").WithSyncId(3).WithSub("sub").WithName("n").WithEndpoint("10.0.0.1:80");
  EXPECT_EQ(&same, ev.get());
  EXPECT_EQ(ev->Uid, "u");
  EXPECT_EQ(ev->Syncid, 3);
  EXPECT_EQ(ev->Sub, "sub");
  EXPECT_EQ(ev->Name, "n");
  EXPECT_EQ(ev->Endpoint, "10.0.0.1:80");
  // WithEndpoint also passes the text to RememberIP, and the whole endpoint is kept, port
  // included.
  EXPECT_EQ(Once().onceIP, "10.0.0.1:80");
  ev->WithSid("other");
  EXPECT_EQ(ev->Sid, "other");
}

TEST_F(ZandleEventTest, NewEventWithNamePortTagsAndRemembers) {
  base::FakeClock clock;
  clock.SetWall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123)));
  // Must be installed before the event is built, because newEvent reads the time once and stores
  // it.
  TEST_SetClock(clock);
  auto ev = NewEventWithNamePort(5, kSid, "svc", "8080");
  EXPECT_EQ(ev->Type, 5);
  EXPECT_EQ(ev->Sid, kSid);
  EXPECT_EQ(ev->Timestamp, 1700000000123);
  EXPECT_EQ(ev->Tags,
            (std::map<std::string, std::string>{{"port", "8080"}, {"serviceName", "svc"}}));
  EXPECT_TRUE(ev->Outputs.empty());
  EXPECT_TRUE(ev->Descs.empty());
  EXPECT_TRUE(ev->Medias.empty());
  const OnceValues once = Once();
  EXPECT_EQ(once.onceType, 5);
  EXPECT_EQ(once.oncePort, "8080");
  EXPECT_EQ(once.onceServiceName, "svc");
}

TEST_F(ZandleEventTest, TagStoresTheTextOfEachSupportedValue) {
  struct Case {
    TagValue value;
    const char* want;
  };
  // int8_t and uint8_t must come out as numbers, not characters, and uint64_t must not pass
  // through a signed type, or its maximum would become -1. Floats are widened to double and get
  // six decimals. The literals arrive as char arrays and take the string_view branch.
  const Case cases[] = {
      {true, "true"},
      {false, "false"},
      {2.5, "2.500000"},
      {0.5f, "0.500000"},
      {static_cast<std::int8_t>(-7), "-7"},
      {static_cast<std::int16_t>(-300), "-300"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {static_cast<std::uint8_t>(200), "200"},
      {42, "42"},
      {"x", "x"},
      {std::string("text"), "text"},
      {std::string_view("view"), "view"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto ev = newEvent(1, kSid);
    ev->Tag({"k", c.value});
    EXPECT_EQ(ev->Tags.at("k"), c.want);
  }
  EXPECT_TRUE(log_->Messages("error").empty());
}

TEST_F(ZandleEventTest, UnsupportedTagValueStoresEmptyTextAndLogsOnce) {
  struct Case {
    TagValue value;
    const char* logged;
  };
  // The vector falls to the last branch of TagValue, which keeps its %v text [1 2] for the log;
  // nullptr selects the non-template constructor and ends up like a default TagValue.
  const Case cases[] = {
      {std::vector<int>{1, 2}, "zandle - unsupported tag type [1 2]"},
      {nullptr, "zandle - unsupported tag type <nil>"},
      {TagValue(), "zandle - unsupported tag type <nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    Reset();
    auto ev = newEvent(1, kSid);
    // Storing a text first shows that the unsupported value replaces it instead of being skipped.
    ev->Tag({"k", "before"}).Tag({"k", c.value});
    EXPECT_EQ(ev->Tags.at("k"), "");
    EXPECT_EQ(log_->Messages("error"), std::vector<std::string>{c.logged});
    EXPECT_EQ(RuntimeErrorInterpolation(), c.logged);
  }
}

TEST_F(ZandleEventTest, RepeatedTagReplacesOutputsAppendDescsKeepOrder) {
  auto ev = newEvent(1, kSid);
  // The second "a" overwrites the first, and an empty key is an ordinary key that sorts ahead of
  // the others.
  ev->Tag({"a", 1}).Tag({"a", 2}).TagDS("ds1").Tag({"", "empty key"});
  ev->Output("o", "first").Output("o", "second").Output("p", "");
  ev->Desc("d1").Descf("%s=%d", "n", 7);
  EXPECT_EQ(ev->Tags,
            (std::map<std::string, std::string>{{"", "empty key"}, {"a", "2"}, {"ds", "ds1"}}));
  EXPECT_EQ(ev->Outputs.at("o"), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(ev->Outputs.at("p"), std::vector<std::string>{""});
  EXPECT_EQ(ev->Descs, (std::vector<std::string>{"d1", "n=7"}));
}

TEST_F(ZandleEventTest, MediaShareTheCallersBytes) {
  auto owner = std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  auto ev = newEvent(1, kSid);
  ev->Media("k", "audio", "rate=16000", SharedBytes::Of(owner));
  ASSERT_EQ(ev->Medias.size(), 1u);
  EXPECT_EQ(ev->Medias[0]->Data.data(), owner->data());
  EXPECT_EQ(ev->Medias[0]->Data.size(), 3u);
  // The session may drop its items while a sender still reads the event.
  std::weak_ptr<std::vector<std::uint8_t>> weak = owner;
  // From here the event's Medium is the last owner, so the weak pointer expires exactly when ev is
  // released below.
  owner.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(ev->Medias[0]->Data.view(), std::string_view("\x01\x02\x03", 3));
  ev.reset();
  EXPECT_TRUE(weak.expired());
}

TEST_F(ZandleEventTest, ToStringOfAFreshEvent) {
  base::FakeClock clock;
  clock.SetWall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000000)));
  TEST_SetClock(clock);
  auto ev = NewEventWithNamePort(1, kSid, "svc", "8080");
  // Outputs without entries print as {}, while empty descs and media print as null. There is no
  // newline after the last brace; dump adds its own.
  EXPECT_EQ(ev->ToString(),
            "{\n"
            "  \"type\": 1,\n"
            "  \"sid\": \"0123456789abcd18bcfe56800xxxxxxx\",\n"
            "  \"uid\": \"\",\n"
            "  \"syncid\": 0,\n"
            "  \"sub\": \"\",\n"
            "  \"timestamp\": 1700000000000,\n"
            "  \"name\": \"\",\n"
            "  \"endpoint\": \"\",\n"
            "  \"tags\": {\n"
            "    \"port\": \"8080\",\n"
            "    \"serviceName\": \"svc\"\n"
            "  },\n"
            "  \"outputs\": {},\n"
            "  \"descs\": null,\n"
            "  \"media\": null\n"
            "}");
}

TEST_F(ZandleEventTest, ToStringOfAFullEventEscapesAndEncodesMedia) {
  auto ev = newEvent(-2, kSid);
  ev->Timestamp = 7;
  ev->WithName("<a>&\"\\\n\t\x01\u2028\u2029\xff\xe2\x82 \xc3\xa9");
  // Set with b before a but expected as a, b, \xc3\xa9, because Tags is a std::map ordered by the
  // bytes of the key.
  ev->Tag({"b", "2"}).Tag({"a", "1"}).Tag({"\xc3\xa9", "e"});
  ev->Output("o", "x").Output("o", "y");
  ev->Desc("d");
  ev->Media("k", "audio", "h", SharedBytes::Copy("ab"));
  // A default SharedBytes has no owner and prints as null, whereas the two bytes "ab" above print
  // as YWI=.
  ev->Media("k2", "text", "", SharedBytes());
  EXPECT_EQ(ev->ToString(),
            "{\n"
            "  \"type\": -2,\n"
            "  \"sid\": \"0123456789abcd18bcfe56800xxxxxxx\",\n"
            "  \"uid\": \"\",\n"
            "  \"syncid\": 0,\n"
            "  \"sub\": \"\",\n"
            "  \"timestamp\": 7,\n"
            "  \"name\": \"\\u003ca\\u003e\\u0026\\\"\\\\\\n\\t\\u0001\\u2028\\u2029\\ufffd"
            "\\ufffd\\ufffd \xc3\xa9\",\n"
            "  \"endpoint\": \"\",\n"
            "  \"tags\": {\n"
            "    \"a\": \"1\",\n"
            "    \"b\": \"2\",\n"
            "    \"\xc3\xa9\": \"e\"\n"
            "  },\n"
            "  \"outputs\": {\n"
            "    \"o\": [\n"
            "      \"x\",\n"
            "      \"y\"\n"
            "    ]\n"
            "  },\n"
            "  \"descs\": [\n"
            "    \"d\"\n"
            "  ],\n"
            "  \"media\": [\n"
            "    {\n"
            "      \"key\": \"k\",\n"
            "      \"type\": \"audio\",\n"
            "      \"header\": \"h\",\n"
            "      \"data\": \"YWI=\"\n"
            "    },\n"
            "    {\n"
            "      \"key\": \"k2\",\n"
            "      \"type\": \"text\",\n"
            "      \"header\": \"\",\n"
            "      \"data\": null\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(ZandleJsonTextTest, Base64IsStandardWithPadding) {
  struct Case {
    std::string in;
    const char* base64;
  };
  // One to three input bytes cover two, one and no padding signs. The last case yields the slash,
  // which the URL alphabet would replace with an underscore.
  const Case cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe\xfd\xfc", "//79/A=="}};
  for (const auto& c : cases) {
    std::string out;
    AppendBase64(out, {reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size()});
    EXPECT_EQ(out, c.base64) << c.in;
  }
}

// Adds a dump directory and a clock to ZandleTest. The clock stands at 1000 ms until a test calls
// SetWall, so with one sender each try computes 1000 % 1 = 0.
class ZandleFlushTest : public ZandleTest {
 protected:
  void SetUp() override {
    ZandleTest::SetUp();
    dir_ = tmp_.path();
    clock_.SetWall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1000)));
    // Later SetWall calls on clock_ reach the library without another TEST_SetClock, which the
    // sender choice test relies on.
    TEST_SetClock(clock_);
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  int Count(const std::string& level, const std::string& message) const {
    int n = 0;
    for (const auto& m : log_->Messages(level)) n += (m == message);
    return n;
  }

  const test::TempDir tmp_{"zandle_dump"};
  fs::path dir_;
  base::FakeClock clock_;
};

TEST_F(ZandleFlushTest, ShortSidIsRefusedBeforeAnythingElse) {
  // Dumping is on so that the empty directory below proves the sid check comes first.
  Configure([&](Settings& s) {
    s.DumpEnable = true;
    s.DumpDir = dir_.string();
  });
  auto q = std::make_shared<EventQueue>(4);
  // The members are the senders, the spill queue and the gates; with no gates the sizes differ and
  // Flush skips the gate test.
  InstallQueues({{q}, nullptr, {}});
  const std::string sid31 = kSid.substr(0, 31);
  auto ev = newEvent(1, sid31);
  const base::Status st = ev->Flush();
  EXPECT_EQ(st.text(), "sid is invalid, ignore this unvalid event");
  EXPECT_EQ(log_->Messages("error"),
            std::vector<std::string>{"zandle - sid is invalid, sid=" + sid31});
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_EQ(q->size(), 0u);
  EXPECT_EQ(gauges().flushSuccessGauge + gauges().flushSpillGauge + gauges().flushFailedGauge, 0);

  // 32 bytes is the shortest accepted length, and a longer sid is not refused: 33 bytes pass as
  // well.
  for (const std::string& sid : {kSid, kSid + "y"}) {
    SCOPED_TRACE(sid);
    EXPECT_TRUE(newEvent(1, sid)->Flush().ok());
  }
  EXPECT_EQ(q->size(), 2u);
}

TEST_F(ZandleFlushTest, DumpAppendsOneDocumentPerFlushAndDeliveryOffStopsThere) {
  Configure([&](Settings& s) {
    s.DumpEnable = true;
    s.DumpDir = dir_.string();
    s.DeliverEnable = false;
  });
  auto q = std::make_shared<EventQueue>(4);
  auto spill = std::make_shared<EventQueue>(4);
  InstallQueues({{q}, spill, {}});
  // Fixes the file mode checked below: 0666 without the bits of 022 is 0644.
  const mode_t old_mask = ::umask(022);
  auto first = NewEventWithNamePort(1, kSid, "svc", "1");
  auto second = NewEventWithNamePort(2, kSid, "svc", "2");
  EXPECT_TRUE(first->Flush().ok());
  EXPECT_TRUE(second->Flush().ok());
  ::umask(old_mask);

  const fs::path file = dir_ / kSid;
  // Both events have the same sid and so the same file, where the second document follows the
  // first.
  EXPECT_EQ(Read(file), first->ToString() + "\n" + second->ToString() + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(q->size() + spill->size(), 0u);
  EXPECT_EQ(gauges().flushSuccessGauge + gauges().flushSpillGauge + gauges().flushFailedGauge, 0);
  EXPECT_EQ(Count("debug", "zandle - delivery enable = false"), 2);
}

TEST_F(ZandleFlushTest, SidThatIsNoPlainFileNameIsNotDumpedButDelivered) {
  Configure([&](Settings& s) {
    s.DumpEnable = true;
    s.DumpDir = (dir_ / "event").string();
  });
  fs::create_directories(dir_ / "event");
  auto q = std::make_shared<EventQueue>(4);
  InstallQueues({{q}, nullptr, {}});
  // All three are still 32 bytes long (3 + 29 and 16 + 1 + 15), so they pass the length check and
  // reach the file name check.
  const std::string sids[] = {
      "../" + kSid.substr(3),                      // climbs out of the dump directory
      kSid.substr(0, 16) + "/" + kSid.substr(17),  // names a subdirectory
      kSid.substr(0, 16) + std::string(1, '\0') + kSid.substr(17),
  };
  for (const auto& sid : sids) {
    SCOPED_TRACE(sid);
    Reset();
    Configure([&](Settings& s) {
      s.DumpEnable = true;
      s.DumpDir = (dir_ / "event").string();
    });
    // The same q is installed for each sid, so it holds three events at the end while the gauge
    // reads 1 per case.
    InstallQueues({{q}, nullptr, {}});
    EXPECT_TRUE(newEvent(1, sid)->Flush().ok());
    EXPECT_EQ(log_->Messages("error"),
              std::vector<std::string>{"zandle - open dump file " + (dir_ / "event").string() +
                                       "/" + sid + " failed with error invalid file name"});
    EXPECT_EQ(gauges().flushSuccessGauge, 1);
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "event"));
  // The one entry is the event directory itself, so the first sid did not create a file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  EXPECT_EQ(q->size(), 3u);
}

TEST_F(ZandleFlushTest, DumpDirectoryMissingIsLoggedAndDeliveryGoesOn) {
  Configure([&](Settings& s) {
    s.DumpEnable = true;
    s.DumpDir = (dir_ / "absent").string();
  });
  auto q = std::make_shared<EventQueue>(4);
  InstallQueues({{q}, nullptr, {}});
  EXPECT_TRUE(newEvent(1, kSid)->Flush().ok());
  const auto errors = log_->Messages("error");
  ASSERT_EQ(errors.size(), 1u);
  // rfind with position 0 tests for a prefix; the system's own error text after it is left open.
  EXPECT_EQ(errors[0].rfind("zandle - open dump file " + (dir_ / "absent").string() + "/" + kSid +
                                " failed with error ",
                            0),
            0u);
  EXPECT_EQ(q->size(), 1u);
}

TEST_F(ZandleFlushTest, OfferGoesToTheSenderAtTheCurrentMillisecond) {
  std::vector<std::shared_ptr<EventQueue>> senders;
  for (int i = 0; i < 3; ++i) senders.push_back(std::make_shared<EventQueue>(1));
  InstallQueues({senders, nullptr, {}});
  // 3001 % 3 = 1, so the middle sender is picked and one try is enough.
  clock_.SetWall(std::chrono::system_clock::time_point(std::chrono::milliseconds(3001)));  // 1
  auto ev = newEvent(1, kSid);
  EXPECT_TRUE(ev->Flush().ok());
  EXPECT_EQ(senders[0]->size() + senders[2]->size(), 0u);
  ASSERT_EQ(senders[1]->size(), 1u);
  EXPECT_EQ(senders[1]->TryPop()->get(), ev.get());  // the library holds the event itself
  EXPECT_EQ(gauges().flushSuccessGauge, 1);
  EXPECT_EQ(Count("debug", "zandle - current balanceIndex = 1"), 1);
  EXPECT_EQ(Count("debug", "zandle - flush to consumer[1] successful"), 1);
}

TEST_F(ZandleFlushTest, FullSendersFallBackToSpillThenDrop) {
  auto sender = std::make_shared<EventQueue>(1);
  auto spill = std::make_shared<EventQueue>(1);
  // The only slot is taken before Flush starts, so each push to this sender fails.
  ASSERT_TRUE(sender->TryPush(newEvent(1, kSid)));
  InstallQueues({{sender}, spill, {}});

  EXPECT_TRUE(newEvent(1, kSid)->Flush().ok());                       // to the spill queue
  EXPECT_EQ(Count("debug", "zandle - current balanceIndex = 0"), 5);  // FlushRetryCount tries
  EXPECT_EQ(spill->size(), 1u);
  EXPECT_EQ(gauges().flushSpillGauge, 1);

  EXPECT_TRUE(newEvent(1, kSid)->Flush().ok());  // spill queue full too
  EXPECT_EQ(gauges().flushFailedGauge, 1);
  const std::string drop =
      "zandle - drop a event due to no capacity to save, must exceed `BuffSize` or "
      "`ConsumerNum` to cover all metric";
  EXPECT_EQ(Count("info", drop), 1);

  Configure([](Settings& s) {
    s.SpillEnable = false;
    s.FlushRetryCount = 2;
  });
  // Makes room, so that the drop can come from SpillEnable alone.
  spill->TryPop();
  EXPECT_TRUE(newEvent(1, kSid)->Flush().ok());  // spilling off: dropped although there is room
  EXPECT_EQ(spill->size(), 0u);
  EXPECT_EQ(gauges().flushFailedGauge, 2);
  EXPECT_EQ(Count("info", drop), 2);
  // 5 + 5 + 2 tries over the three flushes; the clock stands still, so the same index comes up
  // again.
  EXPECT_EQ(Count("debug", "zandle - current balanceIndex = 0"), 12);
  EXPECT_EQ(gauges().flushSuccessGauge, 0);
}

TEST_F(ZandleFlushTest, WithoutSendersNoOfferIsTried) {
  auto spill = std::make_shared<EventQueue>(1);
  for (const bool with_spill : {true, false}) {
    SCOPED_TRACE(with_spill);
    Reset();
    TEST_SetClock(clock_);
    // Zero senders must not reach the modulo: the loop condition n > 0 ends it at once and the
    // event goes straight to the spill queue, or is dropped when that is null.
    InstallQueues({{}, with_spill ? spill : nullptr, {}});
    EXPECT_TRUE(newEvent(1, kSid)->Flush().ok());
    EXPECT_EQ(Count("debug", "zandle - current balanceIndex = 0"), 0);
    EXPECT_EQ(gauges().flushSpillGauge, with_spill ? 1 : 0);
    EXPECT_EQ(gauges().flushFailedGauge, with_spill ? 0 : 1);
  }
}

// Throws from the first debug entry, as a fault below Flush would.
class ThrowingLogger : public RecordingLogger {
 public:
  void Debugf(std::string_view f, std::span<const base::FmtArg> a) override {
    if (!thrown_) {
      // Set before the throw, so later debug entries are recorded and a second Flush gets past
      // this point.
      thrown_ = true;
      throw std::runtime_error("boom");
    }
    RecordingLogger::Debugf(f, a);
  }

 private:
  bool thrown_ = false;
};

TEST_F(ZandleFlushTest, FaultIsCaughtLoggedAndFlushReturnsNoError) {
  auto logger = std::make_shared<ThrowingLogger>();
  Configure([&](Settings& s) { s.Logger = logger; });
  auto q = std::make_shared<EventQueue>(1);
  InstallQueues({{q}, nullptr, {}});
  EXPECT_TRUE(newEvent(1, kSid)->Flush().ok());
  const auto errors = logger->Messages("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("zandle - Error occur [boom] at [flush] with \n", 0), 0u);
  EXPECT_GT(errors[0].size(), std::string("zandle - Error occur [boom] at [flush] with \n").size());
  // The first debug entry of Flush comes before the push, so the fault leaves the queue empty.
  EXPECT_EQ(q->size(), 0u);

  // An event not held by a shared_ptr cannot be handed over; that too is caught.
  EventData local;
  local.Sid = kSid;
  // shared_from_this throws std::bad_weak_ptr here; the logger no longer throws, so Flush gets
  // that far.
  EXPECT_TRUE(local.Flush().ok());
  EXPECT_EQ(RuntimeErrorInterpolation().rfind("zandle - Error occur [", 0), 0u);
}

TEST_F(ZandleFlushTest, WithoutLoggerNothingIsWrittenButErrorsAreKept) {
  Configure([](Settings& s) { s.Logger = nullptr; });
  // A missing logger silences the entries but neither the returned status nor the kept error text.
  EXPECT_FALSE(newEvent(1, "short")->Flush().ok());
  EXPECT_EQ(RuntimeErrorInterpolation(), "zandle - sid is invalid, sid=short");
  newEvent(1, kSid)->Tag({"k", nullptr});
  EXPECT_EQ(RuntimeErrorInterpolation(), "zandle - unsupported tag type <nil>");
  EXPECT_TRUE(log_->entries().empty());
  ClearRuntimeErrorInterpolation();
  EXPECT_EQ(RuntimeErrorInterpolation(), "");
}

}  // namespace
}  // namespace korrin::zandle
