/*
 * Pins the texts that a metric record produces: tag values as strings, the JSON line and the
 * record key. Records come from the default constructor where the whole output is to be fixed, or
 * from NewMetricWithNamePort, whose stamp is taken from the real clock and is therefore bracketed
 * or read back, not predicted. The escaping case reads the line with a separate JSON parser, so it
 * checks what a reader gets and not just the characters written.
 */
#include "korrin/mulvo/metric_data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korrin/mulvo/mulvo.h"

namespace korrin::mulvo {
namespace {

// Keeps debug and info texts in one list, in call order, so a test sees a message whatever its
// level. lines() hands out a copy and clears nothing.
class Lines : public LogInterface {
 public:
  void Debugf(const std::string& t) override {
    std::lock_guard lk(mu_);
    lines_.push_back(t);
  }
  void Infof(const std::string& t) override {
    std::lock_guard lk(mu_);
    lines_.push_back(t);
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(MetricDataTest, NewRecordCarriesIdentityStepAndWholeSeconds) {
  // The two readings bracket the record's own stamp and are cut to seconds the same way, so a
  // second that turns over in between does not fail the test.
  const int64_t before = CurrentTimeMillis() / 1000;
  MetricData m = NewMetricWithNamePort("gauge", "label", "10.0.0.1", "svcA", "5090", "nerrit");
  const int64_t after = CurrentTimeMillis() / 1000;
  EXPECT_GE(m.timestamp(), before);
  EXPECT_LE(m.timestamp(), after);
  EXPECT_EQ(m.step(), 10);
  EXPECT_EQ(m.value(), 0);
  EXPECT_EQ(m.counterType(), "gauge");
  EXPECT_EQ(m.endpoint(), "10.0.0.1");
  EXPECT_EQ(m.metric(), "label");
  EXPECT_EQ(m.tagsMap(), (std::map<std::string, std::string>{
                             {"svc", "svcA"}, {"port", "5090"}, {"ds", "nerrit"}}));
}

TEST(MetricDataTest, TagTurnsEachSupportedTypeIntoText) {
  struct Case {
    const char* name;
    std::any value;
    const char* want;
  };
  // The fixed-width types reach AnyText as the built-in types behind them: int8_t is signed char
  // and must come out as the number "-3", not as a character. The 64-bit extremes would show a
  // detour through a narrower or floating type.
  const Case cases[] = {
      {"bool true", true, "true"},
      {"bool false", false, "false"},
      {"int8", int8_t{-3}, "-3"},
      {"uint8", uint8_t{200}, "200"},
      {"int16", int16_t{-300}, "-300"},
      {"uint16", uint16_t{7}, "7"},
      {"int32", int32_t{-70000}, "-70000"},
      {"uint32", uint32_t{4000000000u}, "4000000000"},
      {"int64 min", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {"uint64 max", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {"long long", -5LL, "-5"},
      {"size_t", std::size_t{9}, "9"},
      {"double", 1.5, "1.500000"},
      {"float", 1.5f, "1.500000"},
      {"negative double", -0.25, "-0.250000"},
      {"string", std::string("a b"), "a b"},
      {"string_view", std::string_view("sv"), "sv"},
      {"const char*", static_cast<const char*>("lit"), "lit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, so a value left by the case before cannot satisfy the check.
    MetricData m;
    m.Tag(KV{"k", c.value});
    ASSERT_EQ(m.tagsMap().count("k"), 1u);
    EXPECT_EQ(m.tagsMap().at("k"), c.want);
  }
}

TEST(MetricDataTest, UnsupportedTagValueStoresNothingAndSaysSo) {
  Lines log;
  MetricData m = NewMetricWithNamePort("", "label", "E", "s", "1", "d");
  const auto before = m.tagsMap();
  // Three ways to be refused: a type that is not listed, an any that holds nothing, and a listed
  // pointer type whose pointer is null.
  m.Tag(KV{"list", std::vector<int>{1, 2}}, &log);
  m.Tag(KV{"empty", std::any()}, &log);
  m.Tag(KV{"null text", static_cast<const char*>(nullptr)}, &log);
  EXPECT_EQ(m.tagsMap(), before);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"unsupport type", "unsupport type", "unsupport type"}));
}

TEST(MetricDataTest, LaterTagReplacesEarlierOneAndTagDsSetsDs) {
  MetricData m = NewMetricWithNamePort("", "label", "E", "svcA", "1", "nerrit");
  m.Tag(KV{"svc", std::string("override")}).TagDS("other").Tag(KV{"ret", 0});
  m.Tag(KV{"ret", 2});
  EXPECT_EQ(m.tagsMap().at("svc"), "override");
  EXPECT_EQ(m.tagsMap().at("ds"), "other");
  EXPECT_EQ(m.tagsMap().at("ret"), "2");
}

TEST(MetricDataTest, ToStringIsTheFixedJsonLine) {
  MetricData m;
  // m is default-built, so its timestamp stays 0 and its step 10, and its whole line can be
  // written out below.
  m.WithValue(1).Tag(KV{"k", std::string("v")}).Tag(KV{"k2", std::string("v2")});
  MetricData plain = NewMetricWithNamePort("", "label", "10.0.0.1", "svcA", "5090", "nerrit");
  plain.WithValue(1).WithStep(60);
  const std::string ts = std::to_string(plain.timestamp());
  struct Case {
    const MetricData* m;
    std::string want;
  } cases[] = {
      {&m,
       "{\"endpoint\":\"\", \"metric\":\"\", \"timestamp\":0, \"value\":1.000000, "
       "\"counterType\":\"\", \"step\":\"10\", \"tags\":\"k=v,k2=v2\"}"},
      {&plain, "{\"endpoint\":\"10.0.0.1\", \"metric\":\"label\", \"timestamp\":" + ts +
                   ", \"value\":1.000000, \"counterType\":\"\", \"step\":\"60\", "
                   "\"tags\":\"ds=nerrit,port=5090,svc=svcA\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.m->ToString(), c.want);
  EXPECT_TRUE(MetricData().ToString().ends_with("\"tags\":\"\"}"));
}

TEST(MetricDataTest, ToStringEscapesClientTextsSoTheLineStaysJson) {
  // Holds a quote, a backslash, a newline and a control byte, each of which needs escaping inside
  // a JSON string.
  const std::string sid = "a\"b\\c\nd\x01";
  MetricData m = NewMetricWithNamePort("c\"t", "label", "E", "svc", "1", "nerrit");
  m.Tag(KV{"sid", sid});
  const std::string line = m.ToString();
  EXPECT_EQ(line.find('\n'), std::string::npos);
  nlohmann::json j = nlohmann::json::parse(line);  // throws when the escaping is wrong
  EXPECT_EQ(j["counterType"], "c\"t");
  // Parsing gives the raw sid back, so the escaping loses nothing.
  EXPECT_EQ(j["tags"], "ds=nerrit,port=1,sid=" + sid + ",svc=svc");
  // The record key is built from the raw texts.
  EXPECT_EQ(PK("E", "label", m.tagsMap()), "E/label/ds=nerrit,port=1,sid=" + sid + ",svc=svc");
}

TEST(MetricDataTest, RecordKeyIgnoresTagOrderAndHashesLowercase) {
  MetricData ab, ba;
  ab.Tag(KV{"a", 1}).Tag(KV{"b", 2});
  // The same tags go in the other way round; std::map sorts them by key, so the order of insertion
  // cannot reach the record key.
  ba.Tag(KV{"b", 2}).Tag(KV{"a", 1});
  EXPECT_EQ(PK("E", "M", ab.tagsMap()), "E/M/a=1,b=2");
  EXPECT_EQ(PK("E", "M", ba.tagsMap()), "E/M/a=1,b=2");
  EXPECT_EQ(PK("E", "M", {}), "E/M");
  EXPECT_EQ(SortedTags({}), "");
  // MetricEvent sends this digest of the key as the "r.k" header, so a changed separator, tag
  // order or letter case would change what is sent.
  EXPECT_EQ(Md5("E/M/a=1,b=2"), "560e7463c41ba02142d291c9aab8a89d");
  EXPECT_EQ(Md5("E/M"), "96d160b7f1224e00d924d8e9e8cd127a");
  EXPECT_EQ(Md5(""), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace korrin::mulvo
