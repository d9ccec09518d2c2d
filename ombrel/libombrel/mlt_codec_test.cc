// Encoder, decoder and categorization of the MLT coder.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "ombrel/libombrel/basic_op.h"
#include "ombrel/libombrel/mlt_coder.h"
#include "test/support/mlt_test_support.h"

namespace {

using namespace ombrel::test;
using Frame = std::array<int16_t, MLT_WORDS_PER_FRAME>;

struct Coded {
  std::vector<Frame> frames;
  std::vector<int16_t> pcm;
  std::vector<int16_t> flags;
};

std::vector<Frame> Encode(const std::vector<int16_t>& pcm) {
  Mlt_Encoder_State e;
  mlt_encoder_init(&e);
  std::vector<Frame> frames(pcm.size() / MLT_FRAME_SIZE);
  for (size_t f = 0; f < frames.size(); f++)
    mlt_encode(&e, &pcm[f * MLT_FRAME_SIZE], frames[f].data());
  return frames;
}

Coded Decode(const std::vector<Frame>& frames) {
  Mlt_Decoder_State d;
  mlt_decoder_init(&d);
  Coded c;
  c.frames = frames;
  c.pcm.resize(frames.size() * MLT_FRAME_SIZE);
  for (size_t f = 0; f < frames.size(); f++)
    c.flags.push_back(mlt_decode(&d, frames[f].data(), &c.pcm[f * MLT_FRAME_SIZE]));
  return c;
}

// Reads bits of a frame most significant first.
struct Reader {
  const Frame& f;
  int pos = 0;
  int Bit() {
    int b = (static_cast<uint16_t>(f[pos >> 4]) >> (15 - (pos & 15))) & 1;
    pos++;
    return b;
  }
  int Bits(int n) {
    int v = 0;
    while (n--) v = (v << 1) | Bit();
    return v;
  }
};

struct Envelope {
  std::array<int, MLT_NUM_REGIONS> index;
  int control;
  int bits;  // envelope and control
};

Envelope ParseEnvelope(const Frame& f) {
  Reader r{f};
  Envelope e;
  e.index[0] = r.Bits(5) - 7;
  for (int reg = 1; reg < MLT_NUM_REGIONS; reg++) {
    int node = 0;
    do {
      node = mlt_diff_power_tree[reg][node][r.Bit()];
    } while (node > 0);
    e.index[reg] = e.index[reg - 1] - node - 12;
  }
  e.control = r.Bits(4);
  e.bits = r.pos;
  return e;
}

// Writes bits into a frame that starts as all ones.
struct Writer {
  Frame f;
  int pos = 0;
  Writer() { f.fill(-1); }
  void Put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; i--, pos++) {
      uint16_t mask = static_cast<uint16_t>(1u << (15 - (pos & 15)));
      uint16_t w = static_cast<uint16_t>(f[pos >> 4]);
      w = ((v >> i) & 1) ? (w | mask) : (w & ~mask);
      f[pos >> 4] = static_cast<int16_t>(w);
    }
  }
};

const int kFrames = 100;  // 2 s

TEST(MltCodecTest, NoiseGeneratorFromSeedsOne) {
  Rand_Obj r{1, 1, 1, 1};
  const int16_t want[] = {2, 3, 4, 5, 7, 10, 14, 19, 26, 36};
  for (int16_t w : want) EXPECT_EQ(get_rand(&r), w);
  Rand_Obj wrap{32767, 0, 0, 1};  // 32767 + 1 wraps to -32768, then gains 1
  EXPECT_EQ(get_rand(&wrap), -32767);
  EXPECT_EQ(wrap.seed1, 32767);
  EXPECT_EQ(wrap.seed3, 0);
}

// The magnitude shift, from the largest folded value m: an impulse at the first new sample
// folds into one value, x times the last analysis window tap.
TEST(MltCodecTest, MagnitudeShiftFollowsTheLargestValue) {
  struct Case {
    int m, shift;
  };
  const Case cases[] = {{0, 9},    {53, 9},   {54, 8},    {437, 5},
                        {6999, 2}, {7000, 1}, {13999, 1}, {14000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m);
    int x = 0;
    while (((x * mlt_analysis_window[MLT_FRAME_SIZE - 1] + 0x4000) >> 15) < c.m) x++;
    ASSERT_EQ((x * mlt_analysis_window[MLT_FRAME_SIZE - 1] + 0x4000) >> 15, c.m);
    int16_t history[MLT_FRAME_SIZE] = {}, in[MLT_FRAME_SIZE] = {}, coefs[MLT_FRAME_SIZE];
    in[0] = static_cast<int16_t>(x);
    EXPECT_EQ(samples_to_rmlt_coefs(in, history, coefs, MLT_FRAME_SIZE), c.shift);
  }
  // A dense full-scale signal gets one step less headroom: -1.
  std::vector<int16_t> sq = Square(440, 2 * MLT_FRAME_SIZE);
  int16_t history[MLT_FRAME_SIZE], coefs[MLT_FRAME_SIZE];
  std::copy(sq.begin(), sq.begin() + MLT_FRAME_SIZE, history);
  EXPECT_EQ(samples_to_rmlt_coefs(&sq[MLT_FRAME_SIZE], history, coefs, MLT_FRAME_SIZE), -1);
}

// Region powers from synthetic coefficients (every coefficient of a region equal to v, so the
// power index is about log2(v^2) - 2 x shift), then the backward pass, the clamps and the
// lower limit of the differences, read back from the coded envelope.
TEST(MltCodecTest, RegionPowersBackwardPassAndClamps) {
  struct Case {
    const char* name;
    std::array<int, MLT_NUM_REGIONS> value;
    int shift;
    std::array<int, MLT_NUM_REGIONS> want;
  };
  const Case cases[] = {
      {"index per value",
       {1, 16, 23, 27, 2, 3, 4, 1, 1, 1, 1, 1, 1, 1},
       0,
       {0, 8, 9, 10, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0}},
      {"magnitude shift lowers every index by twice the shift",
       {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16},
       2,
       {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}},
      {"backward pass: at least the next index - 11",
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 4096},
       0,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 13, 24}},
      {"differences stop at -12",
       {4096, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       0,
       {24, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"clamps below: region 0 at -6, the others at -15",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       6,
       {-6, -15, -15, -15, -15, -15, -15, -15, -15, -15, -15, -15, -15, -15}},
      {"clamp above at 24, after the backward pass",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 30000, 0},
       -1,
       {-3, -3, -3, -3, -3, -3, -3, -3, -3, -1, 10, 21, 24, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int16_t coefs[MLT_FRAME_SIZE] = {};
    for (int r = 0; r < MLT_NUM_REGIONS; r++)
      for (int i = 0; i < MLT_REGION_SIZE; i++)
        coefs[r * MLT_REGION_SIZE + i] = static_cast<int16_t>((i & 1) ? -c.value[r] : c.value[r]);
    Frame f;
    encode_frame(MLT_BITS_PER_FRAME, MLT_NUM_REGIONS, coefs, static_cast<int16_t>(c.shift),
                 f.data());
    EXPECT_EQ(ParseEnvelope(f).index, c.want);
  }
}

struct Signal {
  const char* name;
  std::vector<int16_t> pcm;
  bool must_fit = true;  // every frame's region bits fit (noise may need more than 320 bits)
};

std::vector<Signal> Signals() {
  std::vector<int16_t> click(kFrames * MLT_FRAME_SIZE, 0);
  for (size_t i = 1000; i < click.size(); i += 4000) click[i] = 30000;
  return {
      {"tone 1 kHz -12 dBFS", Tone(1000, -12, kFrames * MLT_FRAME_SIZE)},
      {"tone 1 kHz 0 dBFS", Tone(1000, 0, kFrames * MLT_FRAME_SIZE)},
      {"sweep 2 s", Sweep(100, 6500, -12, kFrames * MLT_FRAME_SIZE)},
      {"sweep 4 s", Sweep(100, 6500, -12, 4 * 16000)},
      {"tone 150 Hz -12 dBFS", Tone(150, -12, kFrames * MLT_FRAME_SIZE)},
      {"tone 3.1 kHz -20 dBFS", Tone(3100, -20, kFrames * MLT_FRAME_SIZE)},
      {"tone 6.5 kHz -3 dBFS", Tone(6500, -3, kFrames * MLT_FRAME_SIZE)},
      {"noise -3 dBFS", Noise(-3, kFrames * MLT_FRAME_SIZE), false},
      {"square full scale", Square(440, kFrames * MLT_FRAME_SIZE), false},
      {"silence", std::vector<int16_t>(kFrames * MLT_FRAME_SIZE, 0)},
      {"clicks", click},
  };
}

// Every encoded frame is exactly 320 bits that decode without a frame error: the bits after the
// regions are ones, the bits do not run out, and the envelope keeps its ranges.
TEST(MltCodecTest, EncodedFramesDecodeCleanlyWithinTheEnvelopeRules) {
  for (const Signal& s : Signals()) {
    SCOPED_TRACE(s.name);
    std::vector<Frame> frames = Encode(s.pcm);
    Mlt_Decoder_State d;
    mlt_decoder_init(&d);
    for (size_t f = 0; f < frames.size(); f++) {
      SCOPED_TRACE(f);
      Envelope e = ParseEnvelope(frames[f]);
      EXPECT_GE(e.index[0], -6);
      EXPECT_LE(e.index[0], 24);
      for (int r = 1; r < MLT_NUM_REGIONS; r++) {
        EXPECT_GE(e.index[r], -15);
        EXPECT_LE(e.index[r], 24);
        EXPECT_GE(e.index[r] - e.index[r - 1], -12);
        EXPECT_LE(e.index[r] - e.index[r - 1], 11);
      }
      Bit_Obj bits{0, frames[f][0], frames[f].data(), MLT_BITS_PER_FRAME, 0};
      int16_t flag = 0, shift = 0;
      decode_frame(&bits, &d.randobj, MLT_NUM_REGIONS, d.decoder_mlt_coefs, &d.scratch, &shift,
                   &d.old_mag_shift, d.old_decoder_mlt_coefs, &flag);
      EXPECT_EQ(flag, 0);
      if (s.must_fit) {
        EXPECT_GE(bits.number_of_bits_left, 0) << "region bits were cut";
      }
    }
  }
}

// The control search starts at 7 and stops at the largest rate whose region bits fit: the
// chosen control's bits fit (unless it is 15), the next larger rate's do not (unless the bits fit
// exactly or the control is 0), and the frame carries exactly the chosen control's bits.
TEST(MltCodecTest, ControlSearchStopsAtTheLargestRateThatFits) {
  for (const Signal& s : Signals()) {
    SCOPED_TRACE(s.name);
    Mlt_Encoder_State e;
    mlt_encoder_init(&e);
    Mlt_Decoder_State d;
    mlt_decoder_init(&d);
    for (size_t f = 0; f + 1 < s.pcm.size() / MLT_FRAME_SIZE; f++) {
      SCOPED_TRACE(f);
      int16_t shift =
          samples_to_rmlt_coefs(&s.pcm[f * MLT_FRAME_SIZE], e.history, e.mlt_coefs, MLT_FRAME_SIZE);
      Frame frame;
      encode_frame(MLT_BITS_PER_FRAME, MLT_NUM_REGIONS, e.mlt_coefs, shift,
                   frame.data());  // scales in place
      Envelope env = ParseEnvelope(frame);
      const int available = MLT_BITS_PER_FRAME - env.bits;
      int16_t idx[MLT_NUM_REGIONS], cats[MLT_NUM_REGIONS], bal[MLT_NUM_BALANCES];
      int pos[MLT_NUM_REGIONS];
      for (int r = 0; r < MLT_NUM_REGIONS; r++) {
        idx[r] = static_cast<int16_t>(env.index[r]);
        pos[r] = idx[r] + 2 * shift + MLT_POWER_OFFSET;
        if (pos[r] > 40) pos[r] -= 2 * ((pos[r] - 39) >> 1);
      }
      categorize(static_cast<int16_t>(available), MLT_NUM_REGIONS, MLT_NUM_CONTROL, idx, cats, bal);
      auto bits_at = [&](int control) {
        int16_t c[MLT_NUM_REGIONS];
        std::memcpy(c, cats, sizeof(c));
        for (int i = 0; i < control; i++) c[bal[i]]++;
        int total = 0;
        uint32_t words[6];
        for (int r = 0; r < MLT_NUM_REGIONS; r++)
          if (c[r] < 7)
            total += vector_huffman(c[r], pos[r], &e.mlt_coefs[r * MLT_REGION_SIZE], words);
        return total;
      };
      const int control = env.control, total = bits_at(control);
      if (control < 15) {
        EXPECT_LE(total, available);
      }
      if (control > 0 && total != available) {
        EXPECT_GT(bits_at(control - 1), available);
      }
      Bit_Obj bits{0, frame[0], frame.data(), MLT_BITS_PER_FRAME, 0};
      int16_t flag = 0, dshift = 0;
      decode_frame(&bits, &d.randobj, MLT_NUM_REGIONS, d.decoder_mlt_coefs, &d.scratch, &dshift,
                   &d.old_mag_shift, d.old_decoder_mlt_coefs, &flag);
      if (total <= available) {
        EXPECT_EQ(bits.number_of_bits_left, available - total);
      }
    }
  }
}

TEST(MltCodecTest, SilenceIsCodedWithTheLowestEnvelope) {
  std::vector<Frame> frames = Encode(std::vector<int16_t>(10 * MLT_FRAME_SIZE, 0));
  for (const Frame& f : frames) {
    EXPECT_EQ(f, frames[0]);  // zeros give the same frame every time
    Envelope e = ParseEnvelope(f);
    EXPECT_EQ(e.index[0], -6);
  }
  // Full scale reaches the top of the range.
  Envelope loud = ParseEnvelope(Encode(Tone(1000, 0, 10 * MLT_FRAME_SIZE))[5]);
  EXPECT_EQ(*std::max_element(loud.index.begin(), loud.index.end()), 24);
}

TEST(MltCodecTest, QualityAtSixteenKilobits) {
  struct Case {
    const char* name;
    std::vector<int16_t> pcm;
    double min_segmental_snr;
  };
  const Case cases[] = {
      {"tone 1 kHz -12 dBFS", Tone(1000, -12, kFrames * MLT_FRAME_SIZE), 15},
      {"sweep 100 Hz - 6.5 kHz over 4 s", Sweep(100, 6500, -12, 4 * 16000), 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Coded out = Decode(Encode(c.pcm));
    EXPECT_GE(SegmentalSnrDb(c.pcm, out.pcm, MLT_FRAME_SIZE), c.min_segmental_snr);
  }
  Coded silence = Decode(Encode(std::vector<int16_t>(kFrames * MLT_FRAME_SIZE, 0)));
  EXPECT_LT(RmsDbfs(silence.pcm), -60);
}

// Full-scale input must not wrap anywhere in the encoder: the decoded signal stays close. The
// coder never touches the basic operators' flags.
TEST(MltCodecTest, FullScaleInputDoesNotWrap) {
  Overflow = 0;
  Carry = 0;
  Coded tone = Decode(Encode(Tone(1000, 0, kFrames * MLT_FRAME_SIZE)));
  EXPECT_GE(SegmentalSnrDb(Tone(1000, 0, kFrames * MLT_FRAME_SIZE), tone.pcm, MLT_FRAME_SIZE), 15);
  std::vector<int16_t> sq = Square(440, kFrames * MLT_FRAME_SIZE);
  EXPECT_GE(SegmentalSnrDb(sq, Decode(Encode(sq)).pcm, MLT_FRAME_SIZE), 5);
  EXPECT_EQ(Overflow, 0);
  EXPECT_EQ(Carry, 0);
}

TEST(MltCodecTest, TwoCodersFedAlikeAgree) {
  std::vector<int16_t> pcm = Sweep(200, 5000, -6, 50 * MLT_FRAME_SIZE);
  std::vector<Frame> a = Encode(pcm), b = Encode(pcm);
  EXPECT_EQ(a, b);
  EXPECT_EQ(Decode(a).pcm, Decode(b).pcm);
  // The transform overlaps frames: the same frame after different history codes differently.
  std::vector<int16_t> twice(2 * MLT_FRAME_SIZE);
  std::copy(pcm.begin() + 10 * MLT_FRAME_SIZE, pcm.begin() + 11 * MLT_FRAME_SIZE, twice.begin());
  std::copy(pcm.begin() + 10 * MLT_FRAME_SIZE, pcm.begin() + 11 * MLT_FRAME_SIZE,
            twice.begin() + MLT_FRAME_SIZE);
  std::vector<Frame> t = Encode(twice);
  EXPECT_NE(t[0], t[1]);
}

// ---- Decoder: frame checks, concealment, bad input ----------------------------------------------

// The frame of a region envelope: idx0 then differences, control, then all ones.
Frame EnvelopeFrame(int index0, int difference, int control) {
  Writer w;
  w.Put(static_cast<uint32_t>(index0 + 7), 5);
  for (int r = 1; r < MLT_NUM_REGIONS; r++)
    w.Put(mlt_diff_power_codes[r][difference + 12], mlt_diff_power_bits[r][difference + 12]);
  w.Put(static_cast<uint32_t>(control), 4);
  return w.f;
}

TEST(MltCodecTest, FrameChecksSetTheirFlags) {
  // A good frame with padding: clearing its last bit breaks the trailing ones.
  Frame silence = Encode(std::vector<int16_t>(3 * MLT_FRAME_SIZE, 0))[2];
  ASSERT_EQ(Decode({silence}).flags[0], 0);
  Frame trailing = silence;
  trailing[MLT_WORDS_PER_FRAME - 1] &= ~1;
  EXPECT_EQ(Decode({trailing}).flags[0], MLT_ERROR_TRAILING_BITS);

  // A busy frame forced to the largest rate (control 0) runs out of bits.
  Frame busy = Encode(Noise(-3, 3 * MLT_FRAME_SIZE))[2];
  Envelope e = ParseEnvelope(busy);
  ASSERT_GT(e.control, 0);
  Frame forced = busy;
  Writer w;
  w.f = forced;
  w.pos = e.bits - 4;
  w.Put(0, 4);
  EXPECT_EQ(Decode({w.f}).flags[0] & MLT_ERROR_OUT_OF_BITS, MLT_ERROR_OUT_OF_BITS);

  // Thirteen differences of -12 or +11 leave the tables (-163, 167); the decoder reads only
  // clamped positions and flags the frame.
  struct Case {
    int index0, difference;
  };
  for (Case c : {Case{-7, -12}, Case{24, 11}, Case{24, -12}, Case{-7, 11}}) {
    SCOPED_TRACE(c.index0 * 100 + c.difference);
    Coded out = Decode(
        {EnvelopeFrame(c.index0, c.difference, 0), EnvelopeFrame(c.index0, c.difference, 15)});
    EXPECT_NE(out.flags[0] & MLT_ERROR_BAD_POWER, 0);
    EXPECT_NE(out.flags[1] & MLT_ERROR_BAD_POWER, 0);
  }
}

// A frame whose region bits are all ones (the longest codes) runs out within the first regions:
// that region and all later ones become noise of magnitude (std x 23170) >> 15 with random
// signs. At control 15 running out is not a frame error, so the coefficients are the frame's.
// Every index is 10, so the decoder's shift is 3 and std = 2^((10 + 24 + 6 - 24) / 2) = 256.
TEST(MltCodecTest, BitsRunningOutEndInNoiseFilledRegions) {
  Mlt_Decoder_State d;
  mlt_decoder_init(&d);
  Frame f = EnvelopeFrame(10, 0, 15);
  Bit_Obj bits{0, f[0], f.data(), MLT_BITS_PER_FRAME, 0};
  int16_t flag = 0, shift = 0;
  decode_frame(&bits, &d.randobj, MLT_NUM_REGIONS, d.decoder_mlt_coefs, &d.scratch, &shift,
               &d.old_mag_shift, d.old_decoder_mlt_coefs, &flag);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(shift, 3);
  EXPECT_LT(bits.number_of_bits_left, 0);
  const int16_t* cats = d.scratch.frame.decoder_power_categories;
  const int first_noise = static_cast<int>(std::find(cats, cats + MLT_NUM_REGIONS, 7) - cats);
  ASSERT_GT(first_noise, 0);
  ASSERT_LT(first_noise, 6);
  const int16_t noise = (256 * 23170) >> 15;
  for (int r = first_noise; r < MLT_NUM_REGIONS; r++) {
    SCOPED_TRACE(r);
    EXPECT_EQ(cats[r], 7);
    int positive = 0, coded = 0;
    for (int i = 0; i < MLT_REGION_SIZE; i++) {
      int16_t c = d.decoder_mlt_coefs[r * MLT_REGION_SIZE + i];
      if (r * MLT_REGION_SIZE + i >= MLT_CODED_COEFS) {
        EXPECT_EQ(c, 0);
        continue;
      }
      EXPECT_EQ(std::abs(c), noise);
      positive += c > 0;
      coded++;
    }
    if (coded) {
      EXPECT_GT(positive, 0);
      EXPECT_LT(positive, coded);
    }
  }
}

// The overlap-add saturates: a low coefficient large enough to make samples beyond full scale
// (but not so large that the transform itself wraps) gives full scale of the same sign.
TEST(MltCodecTest, SynthesisSaturatesInsteadOfWrapping) {
  Mlt_Decoder_State d;
  mlt_decoder_init(&d);
  int16_t coefs[MLT_FRAME_SIZE] = {};
  coefs[4] = 32000;
  int16_t first[MLT_FRAME_SIZE], second[MLT_FRAME_SIZE];
  rmlt_coefs_to_samples(coefs, &d.scratch, d.old_samples, first, MLT_FRAME_SIZE, 0);
  rmlt_coefs_to_samples(coefs, &d.scratch, d.old_samples, second, MLT_FRAME_SIZE, 0);
  int saturated = 0;
  for (int i = 1; i < MLT_FRAME_SIZE; i++) {
    // A slowly varying wave: a sample never jumps across zero by more than a few thousand.
    EXPECT_LT(std::abs(second[i] - second[i - 1]), 8000) << i;
    saturated += second[i] == 32767 || second[i] == -32768;
  }
  EXPECT_GT(saturated, 0) << *std::max_element(second, second + MLT_FRAME_SIZE);
}

// The generated codes: complete, at most 16 bits, and each tree walk ends at its own value;
// index_to_array's multiply by the inverse of max bin + 1 divides exactly.
TEST(MltCodecTest, GeneratedCodesAreCompleteAndDecodable) {
  struct Code {
    int entries;
    const int8_t* bits;
    const uint16_t* codes;
    const int16_t (*tree)[2];
  };
  std::vector<Code> all;
  for (int c = 0; c < 7; c++)
    all.push_back(
        {mlt_vector_entries[c], mlt_vector_bits[c], mlt_vector_codes[c], mlt_vector_tree[c]});
  for (int r = 1; r < MLT_NUM_REGIONS; r++)
    all.push_back({MLT_DIFF_SYMBOLS, mlt_diff_power_bits[r], mlt_diff_power_codes[r],
                   mlt_diff_power_tree[r]});
  const int want_entries[] = {196, 100, 49, 625, 256, 243, 32};
  for (int c = 0; c < 7; c++) EXPECT_EQ(mlt_vector_entries[c], want_entries[c]);
  for (size_t k = 0; k < all.size(); k++) {
    SCOPED_TRACE(k);
    const Code& code = all[k];
    double kraft = 0;
    for (int v = 0; v < code.entries; v++) {
      ASSERT_GE(code.bits[v], 1);
      ASSERT_LE(code.bits[v], 16);
      kraft += std::ldexp(1.0, -code.bits[v]);
      int node = 0, steps = 0;
      do {
        node = code.tree[node][(code.codes[v] >> (code.bits[v] - 1 - steps)) & 1];
        steps++;
        ASSERT_LT(node, code.entries - 1);
      } while (node > 0 && steps < code.bits[v]);
      EXPECT_EQ(-node, v);
      EXPECT_EQ(steps, code.bits[v]);
    }
    EXPECT_EQ(kraft, 1.0);
  }
  for (int c = 0; c < 7; c++) {
    const int base = mlt_max_bin[c] + 1;
    for (int i = 0; i < mlt_vector_entries[c]; i++)
      ASSERT_EQ((i * mlt_max_bin_plus_one_inverse[c]) >> 15, i / base);
  }
}

TEST(MltCodecTest, ConcealmentRepeatsTheLastGoodFrameOnceThenZeros) {
  std::vector<Frame> good = Encode(Tone(700, -10, 4 * MLT_FRAME_SIZE));
  Frame bad = EnvelopeFrame(24, 11, 0);
  Mlt_Decoder_State d;
  mlt_decoder_init(&d);
  int16_t pcm[MLT_FRAME_SIZE];
  ASSERT_EQ(mlt_decode(&d, good[3].data(), pcm), 0);
  std::vector<int16_t> last(d.decoder_mlt_coefs, d.decoder_mlt_coefs + MLT_CODED_COEFS);
  ASSERT_NE(std::count(last.begin(), last.end(), 0), MLT_CODED_COEFS);

  EXPECT_NE(mlt_decode(&d, bad.data(), pcm), 0);
  EXPECT_EQ(std::vector<int16_t>(d.decoder_mlt_coefs, d.decoder_mlt_coefs + MLT_CODED_COEFS), last);
  EXPECT_EQ(d.old_mag_shift, 0);
  EXPECT_NE(mlt_decode(&d, bad.data(), pcm), 0);
  EXPECT_EQ(std::count(d.decoder_mlt_coefs, d.decoder_mlt_coefs + MLT_FRAME_SIZE, 0),
            MLT_FRAME_SIZE);

  // A fresh decoder whose first frame is bad gives the synthesis of zeros at shift 0.
  Mlt_Decoder_State fresh, ref;
  mlt_decoder_init(&fresh);
  mlt_decoder_init(&ref);
  int16_t got[MLT_FRAME_SIZE], want[MLT_FRAME_SIZE], zeros[MLT_FRAME_SIZE] = {};
  mlt_decode(&fresh, bad.data(), got);
  rmlt_coefs_to_samples(zeros, &ref.scratch, ref.old_samples, want, MLT_FRAME_SIZE, 0);
  EXPECT_EQ(std::vector<int16_t>(got, got + MLT_FRAME_SIZE),
            std::vector<int16_t>(want, want + MLT_FRAME_SIZE));
}

TEST(MltCodecTest, AnyFrameDecodes) {
  Frame zeros{}, ones;
  ones.fill(-1);
  std::vector<Frame> frames = {zeros, ones, zeros, ones};
  std::mt19937 rng(2024);
  for (int i = 0; i < 100000; i++) {
    Frame f;
    for (int16_t& w : f) w = static_cast<int16_t>(rng());
    frames.push_back(f);
  }
  Coded a = Decode(frames);  // sanitizers report any read outside a table or the frame
  frames.resize(2000);
  Coded b = Decode(frames);
  EXPECT_TRUE(std::equal(b.pcm.begin(), b.pcm.end(), a.pcm.begin()));  // deterministic from seeds 1
  EXPECT_NE(a.flags[1], 0);
}

// ---- Categorization ----------------------------------------------------------------------------

int ExpectedBits(const int16_t* cats) {
  int s = 0;
  for (int r = 0; r < MLT_NUM_REGIONS; r++) s += mlt_expected_bits[cats[r]];
  return s;
}

// The balances walk the categories from the largest rate (control 0) to the smallest (15): any
// control reached one step at a time, as the encoder searches from 7, gives the categories that
// the decoder makes by applying the first `control` balances.
TEST(MltCodecTest, CategorizeAgreesAtEveryControl) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 2000; trial++) {
    int16_t idx[MLT_NUM_REGIONS];
    int spread = trial < 1000 ? 40 : 400;  // the second half: indices far outside the tables
    for (int16_t& v : idx)
      v = static_cast<int16_t>(static_cast<int>(rng() % spread) - spread / 2 + 5);
    int16_t bits = static_cast<int16_t>(100 + rng() % 220);
    int16_t base[MLT_NUM_REGIONS], bal[MLT_NUM_BALANCES];
    categorize(bits, MLT_NUM_REGIONS, MLT_NUM_CONTROL, idx, base, bal);
    int16_t walk[MLT_NUM_REGIONS];
    std::memcpy(walk, base, sizeof(walk));
    for (int i = 0; i < 7; i++) walk[bal[i]]++;
    int16_t by_decoder[MLT_NUM_CONTROL][MLT_NUM_REGIONS];
    for (int c = 0; c < MLT_NUM_CONTROL; c++) {
      std::memcpy(by_decoder[c], base, sizeof(base));
      for (int i = 0; i < c; i++) by_decoder[c][bal[i]]++;
      for (int r = 0; r < MLT_NUM_REGIONS; r++) {
        ASSERT_GE(by_decoder[c][r], 0);
        ASSERT_LE(by_decoder[c][r], 7);
      }
      if (c > 0) {
        ASSERT_LE(ExpectedBits(by_decoder[c]), ExpectedBits(by_decoder[c - 1]));
      }
    }
    int16_t down[MLT_NUM_REGIONS];
    std::memcpy(down, walk, sizeof(down));
    for (int c = 7; c > 0; c--) {
      down[bal[c - 1]]--;
      ASSERT_EQ(0, std::memcmp(down, by_decoder[c - 1], sizeof(down)));
    }
    for (int c = 7; c < MLT_NUM_CONTROL - 1; c++) {
      walk[bal[c]]++;
      ASSERT_EQ(0, std::memcmp(walk, by_decoder[c + 1], sizeof(walk)));
    }
  }
}

// ---- Golden fixture ----------------------------------------------------------------------------

// Frames and decoded samples of a tone, silence and clicks, committed in testdata/. Setting
// OMBREL_WRITE_GOLDEN=1 rewrites them (after a deliberate change of the bit stream).
TEST(MltCodecTest, GoldenFixture) {
  std::vector<int16_t> click(20 * MLT_FRAME_SIZE, 0);
  click[1234] = 24000;
  click[4321] = -24000;
  const Signal cases[] = {
      {"tone", Tone(1000, -12, 20 * MLT_FRAME_SIZE)},
      {"silence", std::vector<int16_t>(20 * MLT_FRAME_SIZE, 0)},
      {"click", click},
  };
  for (const Signal& s : cases) {
    SCOPED_TRACE(s.name);
    Coded c = Decode(Encode(s.pcm));
    std::vector<int16_t> got;
    for (const Frame& f : c.frames) got.insert(got.end(), f.begin(), f.end());
    got.insert(got.end(), c.pcm.begin(), c.pcm.end());
    const std::string path = std::string(OMBREL_TESTDATA_DIR) + "/mlt_golden_" + s.name + ".bin";
    const char* write = std::getenv("OMBREL_WRITE_GOLDEN");
    if (write && std::string(write) == "1") {
      std::ofstream out(path, std::ios::binary);
      for (int16_t v : got) {
        char b[2] = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)};
        out.write(b, 2);
      }
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    std::vector<int16_t> want;
    char b[2];
    while (in.read(b, 2))
      want.push_back(
          static_cast<int16_t>(static_cast<uint8_t>(b[0]) | (static_cast<uint8_t>(b[1]) << 8)));
    EXPECT_EQ(got, want);
  }
}

}  // namespace
