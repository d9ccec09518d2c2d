// The fixed-point transforms against double precision, and analysis then synthesis.
#include <gtest/gtest.h>

#include <random>

#include "ombrel/libombrel/mlt_coder.h"
#include "test/support/mlt_test_support.h"

namespace {

using ombrel::test::SnrDb;

// Unnormalised DCT-IV of 320: y(k) = sum x(n) cos(pi/320 (n + 1/2)(k + 1/2)).
std::vector<double> DctIv(const std::vector<double>& x) {
  std::vector<double> y(x.size());
  const double n = static_cast<double>(x.size());
  for (size_t k = 0; k < x.size(); k++) {
    double s = 0;
    for (size_t i = 0; i < x.size(); i++)
      s += x[i] * std::cos(ombrel::test::kPi / n * (i + 0.5) * (k + 0.5));
    y[k] = s;
  }
  return y;
}

// Stated gains of the fixed-point transforms relative to DctIv: analysis = core gain 0.28 over
// five halving stages; synthesis = core gain 0.7 x last rotation gain 2 x one halving stage.
constexpr double kAnalysisGain = 0.28 / 32;
constexpr double kSynthesisGain = 0.7;

TEST(MltTransformTest, AnalysisMatchesDoublePrecision) {
  std::mt19937 rng(7);
  for (int amplitude : {28000, 7000}) {
    SCOPED_TRACE(amplitude);
    std::uniform_int_distribution<int> d(-amplitude, amplitude);
    for (int trial = 0; trial < 5; trial++) {
      int16_t in[MLT_FRAME_SIZE], out[MLT_FRAME_SIZE];
      std::vector<double> x(MLT_FRAME_SIZE);
      for (int i = 0; i < MLT_FRAME_SIZE; i++) {
        in[i] = static_cast<int16_t>(d(rng));
        x[i] = in[i] + mlt_a_bias[i];  // the transform adds its bias first
      }
      dct_type_iv_a(in, out, MLT_FRAME_SIZE);
      std::vector<double> ref = DctIv(x), got(out, out + MLT_FRAME_SIZE);
      for (double& v : ref) v *= kAnalysisGain;
      EXPECT_GE(SnrDb(ref, got), 50.0);
    }
  }
}

TEST(MltTransformTest, SynthesisMatchesDoublePrecision) {
  std::mt19937 rng(9);
  std::normal_distribution<double> d(0, 300);
  for (int trial = 0; trial < 5; trial++) {
    int16_t in[MLT_FRAME_SIZE], out[MLT_FRAME_SIZE];
    std::vector<double> x(MLT_FRAME_SIZE);
    for (int i = 0; i < MLT_FRAME_SIZE; i++) x[i] = in[i] = ombrel::test::Clip(d(rng));
    dct_type_iv_s(in, out, MLT_FRAME_SIZE);
    std::vector<double> ref = DctIv(x), got(out, out + MLT_FRAME_SIZE);
    for (int i = 0; i < MLT_FRAME_SIZE; i++) ref[i] = ref[i] * kSynthesisGain + mlt_s_bias[i];
    EXPECT_GE(SnrDb(ref, got), 50.0);
  }
}

// Analysis, then synthesis of the unquantized coefficients with the analysis' magnitude shift:
// the input comes back 320 samples late.
TEST(MltTransformTest, AnalysisThenSynthesisReturnsTheInputOneFrameLate) {
  struct Case {
    const char* name;
    std::vector<int16_t> pcm;
    double min_snr;  // low levels lose the bits that the magnitude shift drops
  };
  const int n = 16000;
  const Case cases[] = {
      {"noise -12 dBFS", ombrel::test::Noise(-12, n), 50},
      {"sweep -12 dBFS", ombrel::test::Sweep(100, 6500, -12, n), 50},
      {"sweep -40 dBFS", ombrel::test::Sweep(100, 6500, -40, n), 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int16_t history[MLT_FRAME_SIZE] = {}, coefs[MLT_FRAME_SIZE], old[MLT_HALF_FRAME] = {};
    Mlt_Decoder_Scratch scratch;
    std::vector<int16_t> out(c.pcm.size());
    for (size_t f = 0; f + MLT_FRAME_SIZE <= c.pcm.size(); f += MLT_FRAME_SIZE) {
      int16_t shift = samples_to_rmlt_coefs(&c.pcm[f], history, coefs, MLT_FRAME_SIZE);
      rmlt_coefs_to_samples(coefs, &scratch, old, &out[f], MLT_FRAME_SIZE, shift);
    }
    std::vector<double> ref, got;
    for (size_t i = 2 * MLT_FRAME_SIZE; i + MLT_FRAME_SIZE < c.pcm.size(); i++) {
      ref.push_back(c.pcm[i]);
      got.push_back(out[i + MLT_FRAME_SIZE]);
    }
    EXPECT_GE(SnrDb(ref, got), c.min_snr);
  }
}

}  // namespace
