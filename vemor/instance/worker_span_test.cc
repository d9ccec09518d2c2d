// Trace tags of the worker and the masking of credentials.
#include "vemor/instance/worker_span.h"

#include <gtest/gtest.h>

#include <cctype>

#include "vemor/instance/resource.h"
#include "vemor/instance/worker_test_util.h"

namespace vemor::instance {
namespace {

using testing::RecSpan;

// Comparing the whole tag list, not just one entry, also shows that an item with status 1 adds no
// time tag.
TEST(WorkerSpanTest, ItemTags) {
  RecSpan s;
  spanWriteMeta(&s, DataMeta{"audio", std::string(640, 'x'), 1, 1, 3, {}});
  EXPECT_EQ(s.tags(),
            (std::vector<std::string>{"wrapperWrite=dataId:audio;frame:3;len:640;status1"}));
  // Status 2 adds the last-input time, and status 0 below the first-output time. Only the keys are
  // matched, as the times vary.
  spanWriteMeta(&s, DataMeta{"audio", "", 1, 2, 4, {}});
  EXPECT_TRUE(s.Has("lastInputTime="));
  spanReadMeta(&s, DataMeta{"r", "ab", 0, 0, 0, {}});
  EXPECT_TRUE(s.Has("wrapperRead=dataId:r;frame:0;len:2;status0"));
  EXPECT_TRUE(s.Has("firstOutputTime="));
  spanWriteMeta(nullptr, DataMeta{});  // tracing off: nothing happens
}

// The exact list shows that a null start leaves out wrapperLoadTime while the error still gets its
// own tag.
TEST(WorkerSpanTest, ResourceTagWithoutStartTime) {
  RecSpan s;
  spanResMeta(&s, Resp{"k", "abc", 5, frame::Error::New("not found")}, nullptr);
  EXPECT_EQ(s.tags(), (std::vector<std::string>{"wrapperResLoad=key:k;id:5;len:3;error:not found",
                                                "wrapperLoadErr=not found"}));
}

TEST(WorkerSpanTest, PerformanceTagsAndTimeText) {
  RecSpan s;
  // Starting 1900 microseconds back guarantees at least 1 whole millisecond in each tag, however
  // fast the test runs.
  const auto start = std::chrono::steady_clock::now() - std::chrono::microseconds(1900);
  spanReadPerf(&s, start);
  spanExecPerf(&s, start);
  spanDebugInfo(&s, "dbg");
  const int64_t upper = ElapsedMs(start);  // whole milliseconds, never less than the tags' values
  ASSERT_EQ(s.tags().size(), 3u);
  for (const auto& [tag, key] : {std::pair{s.tags()[0], "wrapperReadTime=cost(ms):"},
                                 std::pair{s.tags()[1], "wrapperExecTime=cost(ms):"}}) {
    // rfind from position 0 can match only at the start, so this is a prefix check.
    ASSERT_EQ(tag.rfind(key, 0), 0u) << tag;
    const int64_t ms = std::stoll(tag.substr(std::string(key).size()));
    EXPECT_GE(ms, 1) << tag;
    EXPECT_LE(ms, upper) << tag;
  }
  EXPECT_EQ(s.tags()[2], "wrapperDebug=dbg");
  spanDecodePerf(&s, std::chrono::steady_clock::now());
  const std::string t = s.tags().back();
  // "YYYY-MM-DD hh:mm:ss[.f] +zzzz ZONE m=+s.nnnnnnnnn"
  const std::string pre = "wrapperDecodeTime=timestamp:";
  ASSERT_EQ(t.rfind(pre, 0), 0u) << t;
  const std::string v = t.substr(pre.size());
  // Each 'd' stands for a digit; other characters must match literally.
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(v[i])) != 0
                                : v[i] == shape[i])
        << t;
  }
  const std::size_t m = v.find(" m=+");
  ASSERT_NE(m, std::string::npos) << t;
  // The search starts at the monotonic part because the wall time before it may have a fraction
  // dot of its own.
  const std::size_t dot = v.find('.', m);
  ASSERT_NE(dot, std::string::npos) << t;
  // The cost since a start taken just now: whole milliseconds (how many depends on the load).
  const std::string cost = v.substr(dot + 10);
  // The dot and its nine decimals take ten characters, so the cost text begins at dot + 10. The
  // prefix ";cost(ms)" is nine characters long, which is why the digits are checked from index 9.
  ASSERT_EQ(cost.rfind(";cost(ms)", 0), 0u) << t;
  EXPECT_GT(cost.size(), 9u) << t;
  for (std::size_t i = 9; i < cost.size(); ++i) {
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(cost[i])) != 0) << t;
  }
  // A missing sign gives npos, which is larger than m, so the comparison fails as intended.
  EXPECT_TRUE(v.find(" +", shape.size()) < m || v.find(" -", shape.size()) < m) << t;  // zone
}

TEST(WorkerSpanTest, CredentialsAreMaskedInItemTexts) {
  // Two credential entries and a harmless one: the first two must lose their values, while
  // "bucket" stays readable.
  DataMeta d{"src", "data", 0,
             1,     2,      {{"access", "AKIA123"}, {"secret", "s3cr3t"}, {"bucket", "b"}}};
  const std::string text = ItemsText({d});
  EXPECT_EQ(text.find("AKIA123"), std::string::npos);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_NE(text.find("bucket:b"), std::string::npos);
  EXPECT_NE(text.find("access:******"), std::string::npos);
}

// Masking must work on a copy of the description, since the records share it by pointer with the
// session.
TEST(WorkerSpanTest, CredentialsAreMaskedInRecordedItems) {
  auto d = std::make_shared<protocol::MetaDesc>();
  d->attribute = {{"secret", "s3cr3t"}, {"k", "v"}};
  auto plain = std::make_shared<protocol::MetaDesc>();
  std::vector<eventStorage> in = {{std::string("x"), "a", d}, {std::nullopt, "b", plain}};
  std::vector<eventStorage> out = MaskSecrets(in);
  EXPECT_EQ(out[0].Desc->attribute, (StrMap{{"secret", "******"}, {"k", "v"}}));
  EXPECT_EQ(d->attribute.at("secret"), "s3cr3t");  // the session's own record is unchanged
  // With nothing to mask, the result keeps the same description pointer instead of a copy.
  EXPECT_EQ(out[1].Desc, plain);
  EXPECT_EQ(*out[0].data, "x");
}

}  // namespace
}  // namespace vemor::instance
