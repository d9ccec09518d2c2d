/*
 * Tests the event log on two levels. MediaHeader and EventSettings are plain functions and are
 * checked with tables of cases. EventLog and eventLogFlush run against the real event library:
 * once switched off, where nothing may change, and then with local dumps only, where each test
 * releases events and reads the dumped JSON back by sid. The library's state is shared by the
 * whole process, so the tests must hold in whatever order they run.
 */
#include "vemor/apm/event_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "korrin/zandle/delivery.h"
#include "korrin/zandle/state.h"
#include "test/support/temp_dir.h"

namespace vemor::apm {
namespace {

namespace zandle = korrin::zandle;
using StrMap = std::map<std::string, std::string>;

// Exactly 32 characters (14 + 11 + 7), the shortest sid that Release accepts. It is also the name
// of the dump file; several tests can use it because each has its own temporary directory.
const std::string kSid = "0123456789abcd18bcfe56800xxxxxxx";

// The expected strings follow the map's key order, and an addition stands right after the pair it
// comes from: in the second case "rate=8000" is placed between "sample_rate=8000" and "z=2".
TEST(MediaHeaderTest, PairsAndTheAudioAdditions) {
  struct Case {
    const char* name;
    std::string type;
    StrMap desc;
    std::string want;
  } cases[] = {
      {"audio",
       "audio",
       {{"encoding", "raw"}, {"sample_rate", "16000"}},
       "encoding=raw,aue=raw,format=audio/L16,sample_rate=16000,rate=16000"},
      {"audio, other keys",
       "audio",
       {{"channels", "1"}, {"sample_rate", "8000"}, {"z", "2"}},
       "channels=1,sample_rate=8000,rate=8000,z=2"},
      {"text keeps the bare pairs",
       "text",
       {{"encoding", "raw"}, {"sample_rate", "16000"}},
       "encoding=raw,sample_rate=16000"},
      {"empty desc", "audio", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MediaHeader(c.type, c.desc), c.want);
  }
}

TEST(EventSettingsTest, SwitchesAndSpill) {
  struct Case {
    const char* name;
    bool local, remote;
    std::string spill_path;
    int spill_size;
    bool dump, deliver, spill;
    std::string spill_dir;
    std::int64_t max_spill;
  } cases[] = {
      // Without Remote the spill settings keep the library's own values.
      {"local only", true, false, "/s", 9, true, false, true, "./spill", 1},
      {"remote without a spill path", false, true, "", 9, false, true, false, "./spill", 1},
      {"remote with a spill path", false, true, "/s", 9, false, true, true, "/s", 9},
      {"both", true, true, "/s", 3, true, true, true, "/s", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventCfg cfg;
    cfg.Local = c.local;
    cfg.Remote = c.remote;
    cfg.SpillPath = c.spill_path;
    cfg.SpillSize = c.spill_size;
    // Starts from default settings, so "./spill", 1 and spilling on in the table are the library's
    // defaults. The second case passes a size of 9 and still expects 1, because the size only
    // counts together with a path.
    const zandle::Settings s = EventSettings(cfg, zandle::Settings());
    EXPECT_EQ(s.DumpEnable, c.dump);
    EXPECT_EQ(s.DeliverEnable, c.deliver);
    EXPECT_EQ(s.SpillEnable, c.spill);
    EXPECT_EQ(s.SpillDir, c.spill_dir);
    EXPECT_EQ(s.MaxSpillContentSize, c.max_spill);
  }
}

// Host, port, sender count and ZooKeeper hosts are all filled in, but neither switch is set: only
// the switches decide whether logging is on.
TEST(EventLogTest, OffTouchesNothingAndAcquiresNone) {
  // Earlier cases may have started the library: what is compared is what this Init leaves.
  const auto before = zandle::GetSettings();
  const std::string zk_before = zandle::ZkHosts();
  EventCfg cfg;
  cfg.Host = "h";
  cfg.Port = "1";
  cfg.ConsumerCnt = 3;
  cfg.Zkhost = "zk:1";
  EventLog elog;
  ASSERT_TRUE(elog.Init(cfg, nullptr).ok());
  EXPECT_EQ(zandle::GetSettings(), before);
  EXPECT_EQ(zandle::ZkHosts(), zk_before);
  // The configuration asks for 3 senders, so an empty list shows that Init returned before
  // starting the library.
  EXPECT_TRUE(zandle::CurrentQueues()->senders.empty());
  const EventInst ev = elog.Acquire(1, "kwel", "svc", "1.2.3.4", "80", kSid);
  EXPECT_EQ(ev, nullptr);
  // From here the null event goes through each logging call, which must accept it; Release reports
  // success for it.
  elog.LogTag(ev, "k", "v");
  elog.LogText(ev, "k", "v");
  elog.LogMedia(ev, "k", "audio", {}, zandle::SharedBytes::Copy("x"));
  EXPECT_TRUE(elog.Release(ev).ok());
  eventLogFlush(elog, {"kwel", "svc", "1.2.3.4", "80"}, kSid, {{"a", "b"}}, {}, {});
  elog.Fini();
}

// The library started with local dumps only: what the bridge makes can be read back from the
// dump files.
class EventLogLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // The directories have to be installed before Init: EventCfg has no dump directory, and Init
    // keeps the one it finds in the current settings.
    zandle::Settings s;
    s.DumpDir = (dir_ / "event").string();
    s.SpillDir = (dir_ / "spill").string();
    zandle::SetSettings(s);
    EventCfg cfg;
    cfg.Local = true;
    // The same value for every test of the fixture, because only the first one in the process
    // really starts the library with it.
    cfg.Zkhost = "zk:2181";
    ASSERT_TRUE(elog_.Init(cfg, nullptr).ok());
    // The library starts once per process; a later test only gets the settings installed.
    std::filesystem::create_directories(dir_ / "event");
  }
  void TearDown() override { elog_.Fini(); }
  // The one dumped document of a sid, parsed; null when there is none.
  nlohmann::json Dump(const std::string& sid) const {
    // Opened without waiting, so the tests rely on the dump being complete when Release returns. A
    // missing file gives a null document, which is how a test sees that nothing was written.
    std::ifstream in(dir_ / "event" / sid);
    if (!in) return nullptr;
    std::stringstream ss;
    ss << in.rdbuf();
    // The parser throws on malformed JSON, so wrong escaping in a dump fails the test here.
    return nlohmann::json::parse(ss.str());
  }
  static instance::eventStorage Item(const std::string& id, std::optional<std::string> data,
                                     protocol::MetaDesc::DataType type, StrMap attr = {}) {
    // The id serves as both data id and description name, which is why the media keys expected
    // below equal the ids.
    auto desc = std::make_shared<protocol::MetaDesc>();
    desc->name = id;
    desc->dataType = type;
    desc->attribute = std::move(attr);
    return {std::move(data), id, desc};
  }

  test::TempDir tmp_{"apm_event_log"};
  std::filesystem::path dir_;
  EventLog elog_;
};

TEST_F(EventLogLocalTest, InitStartsTheLibraryWithTheSettings) {
  EXPECT_EQ(zandle::ZkHosts(), "zk:2181");
  const auto s = zandle::GetSettings();
  EXPECT_TRUE(s->DumpEnable);
  EXPECT_FALSE(s->DeliverEnable);
}

TEST_F(EventLogLocalTest, ReleasedEventIsDumpedWithWhatWasLogged) {
  const EventInst ev = elog_.Acquire(1, "kwel", "aiservice", "10.1.2.3", "5090", kSid);
  ASSERT_NE(ev, nullptr);
  // Read from the library's own state, not from ev. The fixture's tests all pass this address, so
  // the check does not depend on which of them ran first.
  EXPECT_EQ(zandle::Once().onceIP, "10.1.2.3");
  // A quote, a backslash and a line break, in key and value, check that the dump escapes them.
  elog_.LogTag(ev, "q\"uote", "back\\slash\nline");
  elog_.LogText(ev, "result", "one");
  elog_.LogText(ev, "result", "two");
  auto bytes = std::make_shared<std::string>("hello");
  elog_.LogMedia(ev, "audio", "audio", {{"encoding", "raw"}}, zandle::SharedBytes::Of(bytes));
  // Equal addresses prove that the medium shares the caller's buffer. This has to be looked at
  // before Release, after which the event belongs to the library.
  EXPECT_EQ(ev->Medias.at(0)->Data.data(), reinterpret_cast<const std::uint8_t*>(bytes->data()));
  ASSERT_TRUE(elog_.Release(ev).ok());

  const auto d = Dump(kSid);
  ASSERT_FALSE(d.is_null());
  EXPECT_EQ(d["type"], 1);
  EXPECT_EQ(d["sub"], "kwel");
  EXPECT_EQ(d["endpoint"], "10.1.2.3");
  // Compares the whole object, so an unexpected extra tag fails as well as a missing one.
  EXPECT_EQ(d["tags"], nlohmann::json::parse(R"({"port": "5090", "serviceName": "aiservice",
                                                 "q\"uote": "back\\slash\nline"})"));
  EXPECT_EQ(d["outputs"], nlohmann::json::parse(R"({"result": ["one", "two"]})"));
  EXPECT_EQ(d["media"], nlohmann::json::parse(R"([{"key": "audio", "type": "audio",
      "header": "encoding=raw,aue=raw,format=audio/L16", "data": "aGVsbG8="}])"));
}

TEST_F(EventLogLocalTest, ShortSidIsRefused) {
  const std::string sid = "01234567890123456789012345";  // 26 characters
  const EventInst ev = elog_.Acquire(1, "kwel", "aiservice", "10.1.2.3", "5090", sid);
  const base::Status st = elog_.Release(ev);
  // Releasing a null event would succeed, so this failure also shows that Acquire did make an
  // event for the short sid.
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.text(), "sid is invalid, ignore this unvalid event");
  EXPECT_TRUE(Dump(sid).is_null());
}

TEST_F(EventLogLocalTest, SessionRecordMergesInputsAndKeepsTextOutputs) {
  using DT = protocol::MetaDesc;
  // The ids are interleaved (a, b, c, a, c, d), so merging has to look an id up rather than
  // compare with the previous item. The second "a" carries another encoding, which must not show
  // in the header.
  const std::vector<instance::eventStorage> up = {
      Item("a", "abc", DT::AUDIO, {{"encoding", "raw"}, {"sample_rate", "16000"}}),
      Item("b", "de", DT::TEXT, {{"encoding", "utf8"}}),
      Item("c", std::nullopt, DT::TEXT),  // no payload yet: the next "c" gives it
      Item("a", "fghi", DT::AUDIO, {{"encoding", "other"}}),
      Item("c", "xy", DT::TEXT),
      Item("d", std::nullopt, DT::TEXT),  // never a payload: no medium
  };
  // "pcm" is left out for its type and "empty" for its lack of a payload; both "result" texts
  // stay, in order.
  const std::vector<instance::eventStorage> down = {
      Item("result", "hello", DT::TEXT),
      Item("pcm", "\x01\x02", DT::AUDIO),
      Item("empty", std::nullopt, DT::TEXT),
      Item("result", "again", DT::TEXT),
  };
  eventLogFlush(elog_, {"kwel", "aiservice", "10.1.2.3", "5090"}, kSid,
                {{"source", "quendar"}, {"appid", "x\"y"}}, up, down);

  const auto d = Dump(kSid);
  ASSERT_FALSE(d.is_null());
  EXPECT_EQ(d["type"], 1);
  EXPECT_EQ(d["sub"], "kwel");
  EXPECT_EQ(d["endpoint"], "10.1.2.3");
  EXPECT_EQ(d["tags"], nlohmann::json::parse(R"({"port": "5090", "serviceName": "aiservice",
                                                 "source": "quendar", "appid": "x\"y"})"));
  EXPECT_EQ(d["outputs"], nlohmann::json::parse(R"({"result": ["hello", "again"]})"));
  // "a" keeps its first description and holds both payloads (7 bytes), then "b" and "c".
  EXPECT_EQ(d["media"], nlohmann::json::parse(R"([
      {"key": "a", "type": "audio", "data": "YWJjZmdoaQ==",
       "header": "encoding=raw,aue=raw,format=audio/L16,sample_rate=16000,rate=16000"},
      {"key": "b", "type": "text", "header": "encoding=utf8", "data": "ZGU="},
      {"key": "c", "type": "text", "header": "", "data": "eHk="}])"));
}

TEST_F(EventLogLocalTest, SecretHeadersAreMaskedInTheSessionRecord) {
  // The secret names differ in case and in what surrounds the telling word, while "appid" and
  // "sid" must come through unchanged, so masking everything would fail too.
  struct Case {
    std::string key, value, want;
  } cases[] = {
      {"token", "t0k3n", "******"},  {"Authorization", "Bearer abc", "******"},
      {"x-secret", "s3", "******"},  {"X-Auth-Token", "t", "******"},
      {"accessKey", "AK", "******"}, {"appid", "app1", "app1"},
      {"sid", "sid-1", "sid-1"},
  };
  StrMap header;
  for (const auto& c : cases) header[c.key] = c.value;
  // A data source given by reference carries its credentials in the description.
  const std::vector<instance::eventStorage> up = {
      Item("a", "abc", protocol::MetaDesc::TEXT, {{"dataSrc", "s3"}, {"secret", "SK"}})};
  eventLogFlush(elog_, {"kwel", "aiservice", "10.1.2.3", "5090"}, kSid, header, up, {});
  const auto d = Dump(kSid);
  ASSERT_FALSE(d.is_null());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(d["tags"][c.key], c.want);
  }
  // Only the value is masked; the key stays readable. The item is text, so no audio additions
  // follow the pairs.
  EXPECT_EQ(d["media"][0]["header"], "dataSrc=s3,secret=******");
}

TEST_F(EventLogLocalTest, HandlesThatAreNoFileNameWriteNothing) {
  const std::string hdls[] = {
      "0123456789abcd18bcfe56800xxxxx",    // short
      "../escaped_0123456789abcd18bcfe5",  // 32 characters, one level up
      "sub/escaped_0123456789abcd18bcfe",  // 32 characters, into a sub-directory
      "..",
  };
  // eventLogFlush returns nothing, so a refusal can only be seen by what is on disk. Two of the
  // handles have the full 32 characters and would pass a check of the length alone.
  for (const auto& hdl : hdls) {
    SCOPED_TRACE(hdl);
    eventLogFlush(elog_, {"kwel", "aiservice", "10.1.2.3", "5090"}, hdl, {},
                  {Item("a", "abc", protocol::MetaDesc::TEXT)}, {});
  }
  // SetUp made this directory, so it exists even though no dump was written.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "event"));
  // Searches from the parent of the dump directory, because "../escaped_..." would land beside
  // "event", where the check above does not look.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find("escaped"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace vemor::apm
