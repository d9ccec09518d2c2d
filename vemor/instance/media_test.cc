// The media pipeline on a bare record: decoders and resamplers made on first sight, counting,
// result numbering and descriptions, expected-output checks and the v1 encoders.
#include "vemor/instance/media.h"

#include <gtest/gtest.h>

#include "vemor/codec/codec.h"
#include "vemor/dp/resampler.h"
#include "vemor/instance/worker_test_util.h"

namespace vemor::instance {
namespace {

using testing::Desc;
using testing::LogFile;

constexpr int kText = 0, kAudio = 1;

class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(codec::CodecInit().ok());
    inst_ = std::make_shared<ServiceInst>();
    InstTools tools;
    tools.log = log_.log();
    // Without retention downDatas stays empty, and the numbering test would find 0 recorded
    // results instead of 3.
    tools.settings.retain_items = true;  // as with the event log on
    inst_->Init({}, std::move(tools));
  }
  void TearDown() override { inst_->Fini(std::chrono::seconds(5)); }

  // Builds an input item whose description carries the same id and type as the item itself.
  // Passing nullopt gives an item without data, which is not the same as one with empty text.
  static buffer::DataMeta In(const std::string& id, int type, std::optional<std::string> data,
                             StrMap attr = {}, int64_t status = 1) {
    buffer::DataMeta m;
    m.DataId = id;
    m.DataType = type;
    m.Status = status;
    m.Data = std::move(data);
    m.Desc = std::make_shared<protocol::MetaDesc>(Desc(id, type, std::move(attr)));
    return m;
  }
  // Registers a result stream by hand, which a session that is not v1 needs before outputProc
  // accepts its results. The expectation supplies the type and attributes, and the pass-through
  // encoder leaves the bytes comparable.
  void Expect(const std::string& id, int type, StrMap attr = {}) {
    inst_->work().expect[id] =
        std::make_shared<protocol::MetaDesc>(Desc(id, type, std::move(attr)));
    auto e = codec::NewTxtcodec("", "");  // pass-through for any kind
    inst_->work().encoder[id] = std::move(*e);
  }

  LogFile log_;
  std::shared_ptr<ServiceInst> inst_;
};

TEST_F(MediaTest, InputAudioIsResampledOnlyForV1At8000WhenSwitchedOn) {
  struct Case {
    const char* name;
    bool v1;
    bool able;
    std::string rate;
    bool resampled;
  } cases[] = {
      {"v1 8000", true, true, "8000", true},    {"switched off", true, false, "8000", false},
      {"v2 8000", false, true, "8000", false},  {"8000.0", true, true, "8000.0", false},
      {"v1 16000", true, true, "16000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces inst_ with a fresh record, because counters and tables last as long as the record:
    // with a shared one the second case would read 3200 bytes and find stream "a" as the first
    // case had set it up.
    SetUp();
    inst_->work().pbVersion1 = c.v1;
    const std::string pcm(1600, '\x02');  // 100 ms at 8 kHz
    InputResult r =
        inputProc(*inst_, {In("a", kAudio, pcm, {{"sample_rate", c.rate}})}, MediaOptions{c.able});
    ASSERT_EQ(r.code, 0);
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(inst_->work().dpar.count("a"), 1u);  // kept for the stream's next blocks
    if (c.resampled) {
      EXPECT_GT(r.items[0].Data.size(), pcm.size());
    } else {
      EXPECT_EQ(r.items[0].Data, pcm);
    }
    EXPECT_EQ(inst_->work().audioLen, 1600);  // counted before resampling
    EXPECT_EQ(inst_->work().bytes, 1600);
  }
}

// Both items belong to stream "t" but name different encodings. The second passes although it says
// "other", because the decoder made for the first block serves the stream from then on.
TEST_F(MediaTest, InputItemsKeepTheirFieldsAndTheFirstDescriptionMakesTheDecoder) {
  InputResult r = inputProc(*inst_,
                            {In("t", kText, "hello", {{"encoding", "utf8"}}, 0),
                             In("t", kText, std::nullopt, {{"encoding", "other"}}, 2)},
                            {});
  ASSERT_EQ(r.code, 0);
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].Data, "hello");
  EXPECT_EQ(r.items[0].DataStatus, 0);
  EXPECT_EQ(r.items[0].DataDesc.at("encoding"), "utf8");
  // An item without data still yields an engine item, with empty text. It adds nothing to bytes,
  // which stays at the 5 of "hello".
  EXPECT_EQ(r.items[1].Data, "");
  EXPECT_EQ(inst_->work().decoder.size(), 1u);
  EXPECT_EQ(inst_->work().bytes, 5);
  EXPECT_EQ(inst_->work().audioLen, 0);
}

// Two ways to fail on first sight of a stream: type 4 is refused as invalid data, an unknown audio
// encoding as an invalid parameter value. Neither may leave a decoder behind, which the last check
// covers for both calls.
TEST_F(MediaTest, BadInputStreamsFail) {
  InputResult other = inputProc(*inst_, {In("o", 4, "x")}, {});
  EXPECT_EQ(other.code, frame::kInvalidData);
  EXPECT_EQ(other.err, frame::ErrorInvalidData);
  InputResult codec =
      inputProc(*inst_, {In("a", kAudio, "x", {{"encoding", "no-such-codec"}})}, {});
  EXPECT_EQ(codec.code, frame::kInvalidParaValue);
  EXPECT_EQ(codec.err.text(), "wavrel start fail");
  EXPECT_TRUE(log_.Contains("\"codec start fail\""));
  EXPECT_TRUE(inst_->work().decoder.empty());
}

// The expectation wins for "k", the engine's "own" survives, and "seq" comes from the stream's own
// count, so the engine's 99 disappears. FrameId starts at 0 and seq at 1: the third item has
// FrameId 2 and seq "3".
TEST_F(MediaTest, OutputsAreNumberedPerStreamAndDescribedFromTheExpectation) {
  Expect("r", kText, {{"encoding", "utf8"}, {"k", "expected"}});
  std::vector<DataMeta> res;
  for (int i = 0; i < 3; ++i) {
    res.push_back(DataMeta{"r",
                           "x" + std::to_string(i),
                           kText,
                           i == 2 ? 2 : 1,
                           0,
                           {{"seq", "99"}, {"k", "engine"}, {"own", "1"}}});
  }
  res.push_back(DataMeta{"r", "", kText, 2, 0, {}});  // no data
  OutputResult o = outputProc(*inst_, res);
  ASSERT_EQ(o.code, 0);
  ASSERT_EQ(o.items.size(), 4u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(o.items[i].FrameId, i);
    EXPECT_EQ(o.items[i].Desc->attribute.at("seq"), std::to_string(i + 1));
    EXPECT_EQ(o.items[i].Desc->attribute.at("k"), "expected");
    EXPECT_EQ(o.items[i].Desc->attribute.at("own"), "1");
    EXPECT_EQ(*o.items[i].Data, "x" + std::to_string(i));
  }
  EXPECT_EQ(o.items[2].Desc->attribute.at("status"), "2");
  EXPECT_FALSE(o.items[3].Data.has_value());
  EXPECT_EQ(inst_->work().downDatas.size(), 3u);  // the item without data is not recorded
}

// Stream "nope" has no expectation; stream "r" has one, but for text while the result is audio.
// Both end with the same code and differ in the logged reason.
TEST_F(MediaTest, UnexpectedOutputsFailWith10106) {
  Expect("r", kText);
  OutputResult unknown = outputProc(*inst_, {DataMeta{"nope", "x", kText, 1, 0, {}}});
  EXPECT_EQ(unknown.code, frame::kInvalidOutput);
  EXPECT_EQ(unknown.err, frame::ErrorInvalidOutput);
  EXPECT_TRUE(log_.Contains("invalid expect . attr is nil"));
  OutputResult type = outputProc(*inst_, {DataMeta{"r", "x", kAudio, 1, 0, {}}});
  EXPECT_EQ(type.code, frame::kInvalidOutput);
  EXPECT_TRUE(type.items.empty());
  EXPECT_TRUE(log_.Contains("invalid expect. datatype is not match"));
}

TEST_F(MediaTest, V1ResultStreamsGetEncodersAndRateConversionOnlyWhenARateIsKnown) {
  protocol::LoaderInput start;  // the session's parameters come from its first request
  start.params = {{"aue", "raw"}, {"rate", "16000"}};
  ASSERT_TRUE(inst_->ResLoad(nullptr, &start, nullptr, "v1").ok());
  // Loading as "v1" sets the flag that lets outputProc make the encoder and expectation of stream
  // "a" itself; nothing was registered through Expect up to here.
  ASSERT_TRUE(inst_->work().pbVersion1);
  const std::string pcm(3200, '\x03');
  OutputResult o =
      outputProc(*inst_, {DataMeta{"a", pcm, kAudio, 1, 0, {{"sample_rate", "8000"}}}});
  ASSERT_EQ(o.code, 0) << o.err.text();
  ASSERT_TRUE(inst_->work().encoder.count("a"));
  EXPECT_EQ(inst_->work().expect.at("a")->dataType, protocol::MetaDesc::AUDIO);
  EXPECT_TRUE(inst_->work().outdpar.empty());  // a v1 expectation names no rate: the rate is kept
  EXPECT_EQ(*o.items[0].Data, pcm);

  // An expected rate that differs converts; an equal one does not.
  Expect("b", kAudio, {{"sample_rate", "16000"}});
  Expect("c", kAudio, {{"sample_rate", "8000"}});
  o = outputProc(*inst_, {DataMeta{"b", pcm, kAudio, 1, 0, {{"sample_rate", "8000"}}},
                          DataMeta{"c", pcm, kAudio, 1, 0, {{"sample_rate", "8000"}}}});
  ASSERT_EQ(o.code, 0) << o.err.text();
  EXPECT_TRUE(inst_->work().outdpar.count("b"));
  EXPECT_FALSE(inst_->work().outdpar.count("c"));
  // The encoder installed by Expect passes bytes through, so the growth of "b" comes from the
  // resampler alone; "c" shows the same input left unchanged.
  EXPECT_GT(o.items[0].Data->size(), pcm.size());
  EXPECT_EQ(*o.items[1].Data, pcm);
}

// A v1 session makes a missing expectation itself, which it cannot do for type 4. The code is
// therefore kInvalidData, not the kInvalidOutput that an unknown stream gets in a session without
// the flag.
TEST_F(MediaTest, V1OtherResultTypeIsInvalidData) {
  inst_->work().pbVersion1 = true;
  OutputResult o = outputProc(*inst_, {DataMeta{"x", "1", 4, 1, 0, {}}});
  EXPECT_EQ(o.code, frame::kInvalidData);
}

// Items are kept for the event log and crash dumps only while one of them is on, and then only
// up to the per-session cap; the first dropped item is logged once.
TEST(RetentionTest, ItemsAreKeptOnlyForAConsumerAndUpToTheCap) {
  struct Case {
    const char* name;
    bool on;
    std::size_t cap;
    std::size_t kept;
    int logged;
  } cases[] = {
      {"no consumer", false, 1 << 20, 0, 0},
      {"under the cap", true, 100, 3, 0},
      {"over the cap", true, 5, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogFile log;
    auto inst = std::make_shared<ServiceInst>();
    InstTools tools;
    tools.log = log.log();
    tools.settings.retain_items = c.on;
    tools.settings.retain_bytes = c.cap;
    inst->Init({}, std::move(tools));
    // Both lists receive 3 + 2 + 1 bytes. With a cap of 5, "abc" and "de" fill it exactly and are
    // kept, while "f" would make 6 and is dropped. Both lists keep 2 items, so their bytes are
    // counted apart, yet the drop is logged once.
    for (const char* d : {"abc", "de", "f"}) {
      inst->AppendUpData({std::string(d), "a", nullptr});
      inst->AppendDownData({std::string(d), "a", nullptr});
    }
    EXPECT_EQ(inst->CatchTag().datas.size(), c.kept);
    EXPECT_EQ(inst->work().downDatas.size(), c.kept);
    EXPECT_EQ(log.Count("session items over the retention cap"), c.logged);
    inst->Fini(std::chrono::seconds(5));
  }
}

}  // namespace
}  // namespace vemor::instance
