/*
 * Checks how encoding text becomes a codec choice: number parsing, the split into name and rate,
 * the full normalisation, the refusal of unknown audio names and the pass-through instances. The
 * first two are pure functions and use plain tests; the rest depend on filled registries and use
 * the fixture. Blocks are coded only through pass-through instances, so input and output can be
 * compared byte for byte.
 */
#include "vemor/codec/codec.h"

#include <gtest/gtest.h>

#include <string>

namespace vemor::codec {
namespace {

class CodecTest : public ::testing::Test {
 protected:
  // Runs before each fixture test, but after the first success CodecInit returns at once. A
  // failure here skips the test body.
  void SetUp() override { ASSERT_TRUE(CodecInit().ok()); }
};

TEST(ParseWholeTest, DecimalWholeNumbersOnly) {
  EXPECT_EQ(ParseWhole("42"), 42);
  // Leading zeros are decimal, not octal.
  EXPECT_EQ(ParseWhole("08000"), 8000);
  EXPECT_EQ(ParseWhole("-3"), -3);
  EXPECT_EQ(ParseWhole("+7"), 7);
  // The last value is larger than int64_t can hold and must be refused, not clipped.
  for (const char* bad : {"", " 1", "1 ", "1.5", "x", "+-1", "99999999999999999999"}) {
    EXPECT_EQ(ParseWhole(bad), std::nullopt) << bad;
  }
}

TEST(RegularizeAucTest, SplitsNameAndRate) {
  struct Case {
    const char* enc;
    const char* name;
    const char* rate;
  };
  // Splitting knows nothing of registered names, so "a;b;c" is fine here and refused only by
  // normalize. The opus rows show the client's rate being overridden.
  const Case cases[] = {
      {"speex", "speex", "7"},
      {"speex;5", "speex", "5"},
      {"a;b;c", "a", "b"},
      {"opus;16000", "opus", "8000"},
      {"opus-wb;3", "opus-wb", "16000"},
      {"opus-swb", "opus-swb", "24000"},
      {"opus-h8", "opus-h8", "7"},
      {"lame;", "lame", ""},
  };
  for (const Case& c : cases) {
    SplitAuc s = regularizeAuc(c.enc);
    EXPECT_EQ(s.name, c.name) << c.enc;
    EXPECT_EQ(s.rate, c.rate) << c.enc;
  }
}

TEST_F(CodecTest, NormalisesAudioEncodings) {
  struct Case {
    const char* enc;
    const char* rate;
    const char* frame;
    aucdesc want;
  };
  // The expected fields are name, rate, sample rate, parameters and frame. The "opus-wb-h8" row
  // pins the order of steps: the name changes to "opus-h8" while the parameters stay those of the
  // old name. The two lame rows with "8000" and "08000" pin the comparison as text.
  const Case cases[] = {
      {"", "16000", "42", {"raw", "", "", "", ""}},
      {"opus;16000", "16000", "", {"opus", "8000", "16000", "", ""}},
      {"opus-swb", "", "", {"opus-swb", "24000", "", "", ""}},
      {"opus-h8", "8000", "", {"opus-h8", "7", "8000", "samplerate=8000", ""}},
      {"opus-wb-h8", "16000", "", {"opus-h8", "7", "16000", "samplerate=16000", ""}},
      {"speex", "8000", "", {"speex", "7", "8000", "", ""}},
      {"speex", "8000", "0", {"speex", "7", "8000", "", ""}},
      {"speex", "8000", "abc", {"speex", "7", "8000", "", ""}},
      {"speex", "8000", "42", {"speex-org-nb", "7", "8000", "", "42"}},
      {"speex-wb;9", "16000", "70", {"speex-org-wb", "9", "16000", "", "70"}},
      {"lame", "8000", "", {"lame", "7", "8000", "samplerate=8000", ""}},
      {"lame", "16000", "", {"lame", "7", "16000", "samplerate=16000", ""}},
      {"lame", "08000", "", {"lame", "7", "08000", "samplerate=16000", ""}},
      {"lame", "", "", {"lame", "7", "", "samplerate=16000", ""}},
      {"ombrel", "16000", "", {"ombrel", "7", "16000", "bandwidth=7000,bitrate=16000", ""}},
      {"raw", "16000", "", {"raw", "7", "16000", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.enc) + "|" + c.rate + "|" + c.frame);
    auto d = normalize(c.enc, c.rate, c.frame);
    // Stops before the result is read, since a failed one holds no description.
    ASSERT_TRUE(d.ok()) << d.status().text();
    EXPECT_EQ(d->auc, c.want.auc);
    EXPECT_EQ(d->compressRate, c.want.compressRate);
    EXPECT_EQ(d->sampleRate, c.want.sampleRate);
    EXPECT_EQ(d->params, c.want.params);
    EXPECT_EQ(d->frame, c.want.frame);
  }
}

TEST_F(CodecTest, UnregisteredAudioNamesAreRefused) {
  // Each name fails for its own reason: "a" and "mp3" are in no table, "speex-org" is only the
  // start of registered names, and "h264" is registered for video alone.
  for (const char* enc : {"a;b;c", "mp3", "speex-org", "h264"}) {
    auto d = normalize(enc, "16000", "");
    ASSERT_FALSE(d.ok()) << enc;
    EXPECT_EQ(d.status().code(), 10107);
    EXPECT_EQ(d.status().text(), "wavrel start fail");
    auto inst = NewAucodec(enc, "16000", "");
    ASSERT_FALSE(inst.ok());
    EXPECT_EQ(inst.status().code(), 10107);
  }
}

TEST_F(CodecTest, PassThroughInstancesReturnBlocksUnchanged) {
  // The length is given because the block starts with a zero byte, which would otherwise end the
  // string at once: 3 bytes plus the 8 of " payload" make 11.
  const std::string block("\x00\x01\xff payload", 11);
  std::vector<std::unique_ptr<Instance>> insts;
  // An empty encoding becomes "raw" before the frame size is looked at, so "20" has no effect.
  auto raw = NewAucodec("", "8000", "20");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ((*raw)->desc.auc, "raw");
  EXPECT_EQ((*raw)->inst, nullptr);
  insts.push_back(std::move(*raw));
  auto raw2 = NewAucodec("raw;16000", "16000", "");
  ASSERT_TRUE(raw2.ok());
  insts.push_back(std::move(*raw2));
  // Unlike audio, an unregistered video name is accepted and passes through, with its sizes still
  // parsed.
  auto vd = NewVdcodec("mjpeg", "25", "640", "480");
  ASSERT_TRUE(vd.ok());
  EXPECT_EQ((*vd)->desc.width, 640);
  EXPECT_EQ((*vd)->desc.heigth, 480);
  insts.push_back(std::move(*vd));
  // The compression name is only recorded; the blocks below come back unchanged.
  auto txt = NewTxtcodec("utf8", "gzip");
  ASSERT_TRUE(txt.ok());
  insts.push_back(std::move(*txt));
  auto img = NewImgcodec("jpg");
  ASSERT_TRUE(img.ok());
  insts.push_back(std::move(*img));
  for (auto& inst : insts) {
    for (bool last : {false, true}) {
      auto d = inst->Decode(block, last);
      ASSERT_TRUE(d.ok());
      EXPECT_EQ(*d, block);
      auto e = inst->Encode(block, last);
      ASSERT_TRUE(e.ok());
      EXPECT_EQ(*e, block);
    }
    EXPECT_TRUE(inst->Close().ok());
  }
  // Closing a null instance counts as success, so callers need no check of their own.
  EXPECT_TRUE(CloseAucodec(nullptr).ok());
  EXPECT_TRUE(CloseTxtcodec(nullptr).ok());
  EXPECT_TRUE(CloseImgcodec(nullptr).ok());
}

}  // namespace
}  // namespace vemor::codec
