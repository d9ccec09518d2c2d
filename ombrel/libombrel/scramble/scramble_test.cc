/*
 * Runs the scramble and its inverse over small in-memory frames and compares whole word vectors.
 * Expected values are built from kespDecTable and KESP_FRAME_MASK themselves, so they follow a
 * change to either. The first test checks the table entries that the rotation tests then use as
 * indices into 20-word frames.
 */
#include "ombrel/libombrel/scramble/scramble.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <numeric>
#include <set>
#include <vector>

namespace {

std::vector<uint16_t> Counting(int n) {
  std::vector<uint16_t> w(n);
  std::iota(w.begin(), w.end(), uint16_t{0});
  return w;
}

TEST(ScrambleTest, PositionsAreDistinctAndInsideTwentyWords) {
  static_assert(sizeof kespDecTable == 24);
  std::set<int> seen;
  for (int16_t p : kespDecTable) {
    EXPECT_GE(p, 0);
    EXPECT_LT(p, 20);
    seen.insert(p);
  }
  // The set drops duplicates, so a repeated position makes it smaller than the table.
  EXPECT_EQ(seen.size(), std::size(kespDecTable));
}

TEST(ScrambleTest, EachTripleRotatesAndEveryWordIsMasked) {
  for (int n : {20, 32}) {
    SCOPED_TRACE(n);
    std::vector<uint16_t> w = Counting(n);
    kespScrambleWords(w.data(), n);
    std::vector<uint16_t> want(n);
    for (int i = 0; i < n; ++i) want[i] = static_cast<uint16_t>(i ^ KESP_FRAME_MASK);
    for (int k = 0; k < 4; ++k) {
      const int a = kespDecTable[3 * k], b = kespDecTable[3 * k + 1], c = kespDecTable[3 * k + 2];
      // Counting puts i in word i, so each result shows which position it came from: triple 0 is
      // (7, 18, 2), so word 7 becomes 18 ^ 0xA53C = 0xA52E.
      want[a] = static_cast<uint16_t>(b ^ KESP_FRAME_MASK);
      want[b] = static_cast<uint16_t>(c ^ KESP_FRAME_MASK);
      want[c] = static_cast<uint16_t>(a ^ KESP_FRAME_MASK);
    }
    EXPECT_EQ(w, want);
  }
}

TEST(ScrambleTest, UnscrambleRestoresTheFrame) {
  for (int n : {20, 32}) {
    SCOPED_TRACE(n);
    std::vector<uint16_t> original(n);
    for (int i = 0; i < n; ++i) original[i] = static_cast<uint16_t>(0x9E37u * (i + 1));
    std::vector<uint16_t> w = original;
    kespScrambleWords(w.data(), n);
    // Without this, a scramble and unscramble that both did nothing would pass.
    EXPECT_NE(w, original);
    kespUnscrambleWords(w.data(), n);
    EXPECT_EQ(w, original);
  }
}

TEST(ScrambleTest, TwentyAndThirtyTwoWordFramesShareTheirFirstTwentyWords) {
  std::vector<uint16_t> long_frame = Counting(32);
  std::vector<uint16_t> short_frame = Counting(20);
  kespScrambleWords(long_frame.data(), 32);
  kespScrambleWords(short_frame.data(), 20);
  // Holds because both lengths use all twelve entries and each position is below 20.
  EXPECT_EQ(std::vector<uint16_t>(long_frame.begin(), long_frame.begin() + 20), short_frame);
}

TEST(ScrambleTest, ShortFramesAreNeverTouchedPastTheirEnd) {
  // Frames under 20 words are not used by the codecs; the scramble must still stay inside them.
  std::array<uint16_t, 24> buf{};
  buf.fill(0x1234);
  // No triple fits in 4 words, so only the mask is applied here.
  kespScrambleWords(buf.data(), 4);
  for (size_t i = 4; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0x1234) << i;
  kespUnscrambleWords(buf.data(), 4);
  for (uint16_t w : buf) EXPECT_EQ(w, 0x1234);
}

}  // namespace
