/*
 * Drives the speex codec through NewAucodec, Encode, Decode and CloseAucodec, and checks what
 * comes back. After some calls the tests also look into the speexInst behind the instance, because
 * bytes waiting for a full frame show up only in its two cache strings. Each test builds its own
 * instances, so no stream state passes between tests. Expected sizes follow from 16-bit samples: a
 * narrow-band frame is 160 samples or 320 bytes, a wide-band one 320 samples or 640 bytes.
 */
#include "vemor/codec/speex_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "vemor/codec/codec.h"

namespace vemor::codec {
namespace {

class SpeexTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(CodecInit().ok()); }

  // Hands back nullptr after recording the failure, since a fatal ASSERT cannot be used in a
  // function that returns a value; callers check the pointer before using it.
  static std::unique_ptr<AucodecInst> New(const char* enc, const char* rate, const char* frame) {
    auto r = NewAucodec(enc, rate, frame);
    EXPECT_TRUE(r.ok()) << enc << ": " << r.status().text();
    return r.ok() ? std::move(*r) : nullptr;
  }
  // The cast is unchecked, so the instance must have been made under one of the speex names.
  static speexInst* State(AucodecInst* inst) { return static_cast<speexInst*>(inst->inst.get()); }
};

// Neighbouring bytes differ and the pattern repeats after 256, so lost or reordered bytes show up
// when a cache is compared.
std::string Bytes(std::size_t n, char first = 1) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i);
  return s;
}

TEST_F(SpeexTest, EncodingCutsWholeFramesAndKeepsTheRestInOrder) {
  auto nb = New("speex", "8000", "42");
  ASSERT_NE(nb, nullptr);
  EXPECT_EQ(nb->desc.auc, "speex-org-nb");
  auto r = nb->Encode(Bytes(100), false);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(State(nb.get())->encCacheBuf.size(), 100u);
  const std::string second = Bytes(300, 7);
  r = nb->Encode(second, false);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->empty());  // one frame of 320 bytes: 100 waiting + 220 new
  // 100 + 300 bytes make one frame of 320 and leave 80, which are bytes 220 to 299 of the second
  // block.
  EXPECT_EQ(State(nb.get())->encCacheBuf, second.substr(220));

  // Two blocks that together stay below one frame (160 of 320 bytes) must be joined in arrival
  // order.
  auto two = New("speex", "8000", "42");
  ASSERT_TRUE(two->Encode(Bytes(100), false).ok());
  ASSERT_TRUE(two->Encode(Bytes(60, 50), false).ok());
  EXPECT_EQ(State(two.get())->encCacheBuf, Bytes(100) + Bytes(60, 50));

  auto wb = New("speex-wb;9", "16000", "70");
  ASSERT_NE(wb, nullptr);
  EXPECT_EQ(wb->desc.auc, "speex-org-wb");
  EXPECT_EQ(State(wb.get())->frameSize, 320);
  // One byte short of a wide-band frame gives no output; the single byte that follows completes it
  // and empties the cache.
  r = wb->Encode(Bytes(639), false);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  r = wb->Encode(Bytes(1), false);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->empty());
  EXPECT_TRUE(State(wb.get())->encCacheBuf.empty());
  EXPECT_TRUE(CloseAucodec(wb.get()).ok());
}

TEST_F(SpeexTest, DecodingCutsChunksOfTheCodedFrameSize) {
  auto nb = New("speex", "8000", "20");
  ASSERT_NE(nb, nullptr);
  auto r = nb->Decode(Bytes(50), false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 640u);  // two frames of 160 samples
  EXPECT_EQ(State(nb.get())->decCacheBuf.size(), 10u);
  // An empty last block does not flush: the ten waiting bytes stay for the next call.
  r = nb->Decode("", true);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  r = nb->Decode(Bytes(4), true);  // the 14 waiting bytes decode as one frame
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 320u);
  EXPECT_TRUE(State(nb.get())->decCacheBuf.empty());

  // 45 bytes are 20 + 20 + 5, and with the last flag the 5 also become a frame: 3 * 320 = 960
  // bytes.
  auto longer = New("speex", "8000", "20");
  r = longer->Decode(Bytes(45), true);  // two full chunks, then the partial rest
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 960u);

  // An empty frame size turns decoding off: input is accepted and yields nothing, while encoding
  // on the same instance still works.
  auto off = New("speex-org-nb", "8000", "");
  ASSERT_NE(off, nullptr);
  r = off->Decode(Bytes(100), true);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  r = off->Encode(Bytes(320), false);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->empty());
}

TEST_F(SpeexTest, QualityComesFromTheRatePart) {
  struct Case {
    const char* enc;
    int quality;
  };
  // The number after ";" is the quality. Without one it is 7, and with text that is no number it
  // is 8.
  const Case cases[] = {{"speex;5", 5}, {"speex", 7}, {"speex;x", 8}, {"speex-org-wb;10", 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.enc);
    auto inst = New(c.enc, "16000", "30");
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(State(inst.get())->quality, c.quality);
  }
}

TEST_F(SpeexTest, CodedFrameSizeIsBoundedByOnePcmFrameAndTheSmallestFrame) {
  struct Case {
    const char* enc;
    const char* frame;
    bool ok;
  };
  // Each bound is tried from both sides, and one size is too large for 32 bits.
  const Case cases[] = {{"speex", "320", true},
                        {"speex", "321", false},
                        {"speex-wb", "640", true},
                        {"speex-wb", "641", false},
                        {"speex", "99999999999999", false},
                        {"speex", "6", true},
                        {"speex", "5", false},
                        {"speex", "1", false},
                        {"speex-wb", "10", true},
                        {"speex-wb", "9", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.enc) + " " + c.frame);
    // Calls NewAucodec directly, as New would record each expected refusal as a failure. The rate
    // stays 8000 for the wide-band names too, so the bounds follow the name.
    auto r = NewAucodec(c.enc, "8000", c.frame);
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      EXPECT_EQ(r.status().code(), 10107);
      EXPECT_EQ(r.status().text(), "service para value invalid");
    }
  }
}

// A 440 Hz tone through wide-band encoding and decoding comes back recognisably.
TEST_F(SpeexTest, WideBandRoundTripKeepsTheTone) {
  // 50 frames of 320 samples are 16000 samples, one second of sound.
  const int kRate = 16000, kFrames = 50, kFrame = 320;
  std::vector<int16_t> tone(kFrames * kFrame);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * i / kRate));
  }
  auto enc = New("speex-org-wb", "16000", "");
  ASSERT_NE(enc, nullptr);
  std::vector<std::string> chunks;
  for (int f = 0; f < kFrames; ++f) {
    auto r =
        enc->Encode(std::string_view(reinterpret_cast<const char*>(&tone[f * kFrame]), kFrame * 2),
                    f == kFrames - 1);
    ASSERT_TRUE(r.ok());
    chunks.push_back(*r);
  }
  // The decoder has to be told the coded frame size, so it is measured from the first chunk and
  // then required of all the others.
  const std::size_t chunk = chunks[0].size();
  ASSERT_GT(chunk, 0u);
  std::string coded;
  for (const std::string& c : chunks) {
    ASSERT_EQ(c.size(), chunk) << "constant bit rate: every frame codes to the same size";
    coded += c;
  }
  auto dec = New("speex-wb", "16000", std::to_string(chunk).c_str());
  ASSERT_NE(dec, nullptr);
  auto pcm = dec->Decode(coded, true);
  ASSERT_TRUE(pcm.ok());
  ASSERT_EQ(pcm->size(), tone.size() * 2);
  std::vector<int16_t> out(tone.size());
  std::memcpy(out.data(), pcm->data(), pcm->size());

  // The codec delays the signal; compare at the best lag, skipping the start-up frames.
  double best = -1e9;
  for (int lag = 0; lag < 2 * kFrame; ++lag) {
    double sig = 0, noise = 0;
    // Leaves out the first 1280 samples, and stops where the shifted index would pass the end of
    // the output.
    for (std::size_t i = 4 * kFrame; i + lag < out.size(); ++i) {
      double d = out[i + lag] - tone[i];
      sig += double(tone[i]) * tone[i];
      noise += d * d;
    }
    // The floor of 1.0 keeps a perfect match from dividing by zero.
    best = std::max(best, 10 * std::log10(sig / std::max(noise, 1.0)));
  }
  // 10 dB means the tone carries at least ten times the energy of the error.
  EXPECT_GE(best, 10.0);
  EXPECT_TRUE(CloseAucodec(dec.get()).ok());
}

}  // namespace
}  // namespace vemor::codec
