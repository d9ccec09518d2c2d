// Coder states on different threads are independent: four streams coded on four threads at once
// give the bytes and samples of the same streams coded one after another on one thread.
#include <gtest/gtest.h>

#include <thread>

#include "ombrel/libombrel/mlt_coder.h"
#include "test/support/mlt_test_support.h"

namespace {

struct Result {
  std::vector<int16_t> words, pcm;
};

Result CodeStream(const std::vector<int16_t>& in) {
  Mlt_Encoder_State e;
  Mlt_Decoder_State d;
  mlt_encoder_init(&e);
  mlt_decoder_init(&d);
  Result r;
  r.words.resize(in.size() / MLT_FRAME_SIZE * MLT_WORDS_PER_FRAME);
  r.pcm.resize(in.size());
  for (size_t f = 0; f < in.size() / MLT_FRAME_SIZE; f++) {
    mlt_encode(&e, &in[f * MLT_FRAME_SIZE], &r.words[f * MLT_WORDS_PER_FRAME]);
    mlt_decode(&d, &r.words[f * MLT_WORDS_PER_FRAME], &r.pcm[f * MLT_FRAME_SIZE]);
  }
  return r;
}

TEST(MltConcurrencyTest, FourStreamsOnFourThreadsGiveTheOneThreadResults) {
  using namespace ombrel::test;
  const int n = 50 * MLT_FRAME_SIZE;
  const std::vector<int16_t> streams[4] = {Tone(1000, -12, n), Sweep(100, 6500, -6, n),
                                           Noise(-20, n), Square(300, n)};
  Result alone[4], together[4];
  for (int i = 0; i < 4; i++) alone[i] = CodeStream(streams[i]);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; i++)
      threads.emplace_back([&, i] { together[i] = CodeStream(streams[i]); });
  }
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(together[i].words, alone[i].words);
    EXPECT_EQ(together[i].pcm, alone[i].pcm);
  }
}

}  // namespace
