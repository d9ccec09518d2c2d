/*
 * Checks the resampler with generated tones and short byte strings. Tone makes the input and
 * ZeroCrossings measures the pitch of the output, so the main test can tell a real conversion from
 * samples that merely have the right count. The other tests cover blocks passed through unchanged,
 * odd lengths and refused set-ups.
 */
#include "vemor/dp/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace vemor::dp {
namespace {

// `start` is the index of the first sample, so consecutive blocks join without a jump in phase.
std::string Tone(int rate, int samples, double hz, int start = 0) {
  std::vector<int16_t> s(samples);
  for (int i = 0; i < samples; ++i) {
    s[i] = static_cast<int16_t>(10000 * std::sin(2 * M_PI * hz * (start + i) / rate));
  }
  return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

int ZeroCrossings(const std::string& pcm) {
  std::vector<int16_t> s(pcm.size() / 2);
  std::memcpy(s.data(), pcm.data(), s.size() * 2);
  int n = 0;
  // Zero counts as positive, so a sample of exactly 0 between two signs adds one crossing, not
  // two. Starting at 1 makes an empty string give 0.
  for (std::size_t i = 1; i < s.size(); ++i) n += (s[i - 1] < 0) != (s[i] < 0);
  return n;
}

TEST(AudioResamplerTest, DoublesEightToSixteenKilohertz) {
  AudioResampler r;
  ASSERT_TRUE(r.Init(1, 8000, 16000, 10).ok());
  std::string out;
  // 50 blocks of 160 samples are 8000 samples, one second of input.
  for (int b = 0; b < 50; ++b) {
    std::string block = Tone(8000, 160, 440, b * 160);  // 320 bytes
    std::string got = r.ProcessInt(0, block);
    ASSERT_LE(got.size(), 640u);  // the room: twice the block
    ASSERT_EQ(got.size() % 2, 0u);
    out += got;
  }
  // Nearly all of the doubled length arrives (the filter holds back a few samples at most).
  EXPECT_GE(out.size(), 50u * 640u - 200u);
  // One second of a 440 Hz tone crosses zero about 880 times at either rate.
  int crossings = ZeroCrossings(out.substr(out.size() / 2));
  // Only the second half of the output is counted, about half a second, so 880 crossings become
  // 440.
  EXPECT_NEAR(crossings, 440, 10);
}

TEST(AudioResamplerTest, UnsetOrDestroyedPassesBlocksThrough) {
  // The odd length shows that passing through copies every byte; a conversion would drop the
  // fifth.
  const std::string block("\x01\x02\x03\x04\x05", 5);
  AudioResampler r;
  EXPECT_EQ(r.ProcessInt(0, block), block);
  ASSERT_TRUE(r.Init(1, 8000, 16000, 10).ok());
  EXPECT_EQ(r.ProcessInt(1, block), block);  // a channel it was not set up for
  EXPECT_EQ(r.ProcessInt(0, ""), "");
  EXPECT_TRUE(r.Destroy().ok());
  EXPECT_EQ(r.ProcessInt(0, block), block);
  EXPECT_TRUE(r.Destroy().ok());
}

// Three bytes hold one whole sample, while the room is 3 * 16000 / 8000 = 6 bytes, or three
// samples.
TEST(AudioResamplerTest, OddBlockIsOneSampleWithRoomForThree) {
  AudioResampler r;
  ASSERT_TRUE(r.Init(1, 8000, 16000, 10).ok());
  std::string got = r.ProcessInt(0, std::string("\x10\x20\x30", 3));
  EXPECT_LE(got.size(), 6u);
  EXPECT_EQ(got.size() % 2, 0u);
}

TEST(AudioResamplerTest, RefusedSetUpsNameTheirArguments) {
  struct Case {
    int64_t in, out, quality;
    const char* want;
  };
  // Quality 11 passes the wrapper's own check and is refused by the library; the other rows fail
  // on a rate. Both ways report error 3.
  const Case cases[] = {
      {8000, 0, 10, "audio reSample init fail err: 3, chan:1, inRate:8000, outRate:0, quality:10"},
      {8000, 16000, 11,
       "audio reSample init fail err: 3, chan:1, inRate:8000, outRate:16000, quality:11"},
      // Rates that would size the output room without bound.
      {1, 16000, 10,
       "audio reSample init fail err: 3, chan:1, inRate:1, outRate:16000, quality:10"},
      {8000, 4000000000, 10,
       "audio reSample init fail err: 3, chan:1, inRate:8000, outRate:4000000000, quality:10"},
      {-8000, 16000, 10,
       "audio reSample init fail err: 3, chan:1, inRate:-8000, outRate:16000, quality:10"},
  };
  for (const Case& c : cases) {
    AudioResampler r;
    base::Status s = r.Init(1, c.in, c.out, c.quality);
    ASSERT_FALSE(s.ok()) << c.want;
    EXPECT_EQ(s.text(), c.want);
    EXPECT_EQ(r.ProcessInt(0, "abcd"), "abcd");
  }
  // Both limits are inclusive, and this pair is the widest ratio accepted, 1 to 384.
  AudioResampler top;
  EXPECT_TRUE(top.Init(1, kMinSampleRate, kMaxSampleRate, 0).ok());
}

}  // namespace
}  // namespace vemor::dp
