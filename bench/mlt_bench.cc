// MLT coder speed per 20 ms frame beside libspeex wide band (quality 8) on the same PCM, in the
// same run. Build in Release: ninja -C build/release mlt_bench && build/release/bench/mlt_bench
#include <speex/speex.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "ombrel/libombrel/mlt_coder.h"
#include "test/support/mlt_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFrame = MLT_FRAME_SIZE;
constexpr int kPasses = 5;

// 10 s: a sweep, a tone with noise, then clicks over quiet noise.
std::vector<int16_t> TestSignal() {
  using namespace ombrel::test;
  // Rounded down to whole frames, so each third starts on a frame boundary and no samples are left
  // over: with 320-sample frames, 160000 / 3 = 53333 becomes 166 frames or 53120 samples, and the
  // whole signal 498 frames.
  const int n = 16000 * 10 / 3 / kFrame * kFrame;
  std::vector<int16_t> a = Sweep(100, 6500, -12, n), b = Tone(440, -10, n), c = Noise(-40, n);
  std::vector<int16_t> noise = Noise(-30, n, 99);
  for (int i = 0; i < n; i++) b[i] = Clip(b[i] + noise[i]);
  // The step is not a multiple of a 320-sample frame, so the clicks fall at different places in
  // it: sample 1000 is at offset 40 of its frame, 4000 at 160, 7000 at 280.
  for (int i = 1000; i < n; i += 3000) c[i] = 20000;
  std::vector<int16_t> out = a;
  out.insert(out.end(), b.begin(), b.end());
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

double MicrosPerFrame(Clock::duration d, size_t frames) {
  return std::chrono::duration<double, std::micro>(d).count() / double(frames);
}

// Best time per frame over the passes; the huge start value loses to the first measured pass in
// std::min.
struct Figures {
  double enc = 1e30, dec = 1e30;
};

// Encodes the whole signal before decoding it, so each direction is timed by itself. The decoded
// vector is sized here and rewritten by each pass, so the caller gets the last pass's output.
Figures BenchMlt(const std::vector<int16_t>& pcm, std::vector<int16_t>* decoded) {
  const size_t frames = pcm.size() / kFrame;
  std::vector<int16_t> words(frames * MLT_WORDS_PER_FRAME);
  decoded->assign(pcm.size(), 0);
  Figures f;
  for (int pass = 0; pass < kPasses; pass++) {
    // Set up anew outside the timed span, so each pass codes the same signal from the same
    // starting state.
    Mlt_Encoder_State e;
    Mlt_Decoder_State d;
    mlt_encoder_init(&e);
    mlt_decoder_init(&d);
    auto t0 = Clock::now();
    for (size_t i = 0; i < frames; i++)
      mlt_encode(&e, &pcm[i * kFrame], &words[i * MLT_WORDS_PER_FRAME]);
    auto t1 = Clock::now();
    for (size_t i = 0; i < frames; i++)
      mlt_decode(&d, &words[i * MLT_WORDS_PER_FRAME], &(*decoded)[i * kFrame]);
    auto t2 = Clock::now();
    f.enc = std::min(f.enc, MicrosPerFrame(t1 - t0, frames));
    f.dec = std::min(f.dec, MicrosPerFrame(t2 - t1, frames));
  }
  return f;
}

// Times the two directions as BenchMlt does, but drops the decoded sound. The size handed back is
// that of the middle packet of the last pass.
Figures BenchSpeex(const std::vector<int16_t>& pcm, int* bytes_per_frame) {
  const size_t frames = pcm.size() / kFrame;
  std::vector<std::vector<char>> coded(frames);
  Figures f;
  for (int pass = 0; pass < kPasses; pass++) {
    void* enc = speex_encoder_init(&speex_wb_mode);
    void* dec = speex_decoder_init(&speex_wb_mode);
    int q = 8;
    speex_encoder_ctl(enc, SPEEX_SET_QUALITY, &q);
    SpeexBits bits;
    speex_bits_init(&bits);
    std::vector<int16_t> in(kFrame), out(kFrame);
    auto t0 = Clock::now();
    for (size_t i = 0; i < frames; i++) {
      // speex_encode_int takes a non-const pointer, so it gets a copy of the const signal; the
      // copy counts in the encode time.
      std::copy(&pcm[i * kFrame], &pcm[i * kFrame] + kFrame, in.begin());
      // Without the reset, each packet would also carry the frames before it.
      speex_bits_reset(&bits);
      speex_encode_int(enc, in.data(), &bits);
      // Makes room for 200 bytes, then cuts to the count written. Shrinking keeps the capacity, so
      // only the first pass allocates here and the minimum can leave that cost out.
      coded[i].resize(200);
      coded[i].resize(speex_bits_write(&bits, coded[i].data(), 200));
    }
    auto t1 = Clock::now();
    for (size_t i = 0; i < frames; i++) {
      // Replaces whatever bits still holds, so no reset is needed before it.
      speex_bits_read_from(&bits, coded[i].data(), static_cast<int>(coded[i].size()));
      speex_decode_int(dec, &bits, out.data());
    }
    auto t2 = Clock::now();
    speex_bits_destroy(&bits);
    speex_encoder_destroy(enc);
    speex_decoder_destroy(dec);
    f.enc = std::min(f.enc, MicrosPerFrame(t1 - t0, frames));
    f.dec = std::min(f.dec, MicrosPerFrame(t2 - t1, frames));
  }
  *bytes_per_frame = static_cast<int>(coded[frames / 2].size());
  return f;
}

}  // namespace

int main() {
  const std::vector<int16_t> pcm = TestSignal();
  std::vector<int16_t> decoded;
  Figures m = BenchMlt(pcm, &decoded);
  int speex_bytes = 0;
  Figures s = BenchSpeex(pcm, &speex_bytes);
  std::printf("%zu frames of 20 ms, best of %d passes, microseconds per frame\n",
              pcm.size() / kFrame, kPasses);
  std::printf("%-28s %9s %9s %9s\n", "coder", "encode", "decode", "both");
  // The last column adds the best encode and the best decode, which may come from different
  // passes.
  std::printf("%-28s %9.2f %9.2f %9.2f\n", "MLT 16 kbit/s (40 B/frame)", m.enc, m.dec,
              m.enc + m.dec);
  std::printf("speex wb q8 (%2d B/frame)     %9.2f %9.2f %9.2f\n", speex_bytes, s.enc, s.dec,
              s.enc + s.dec);
  // Below 1 means MLT is faster. The last column divides the sums: 2 + 1 against 4 + 1 gives 0.60,
  // not the 0.75 that averaging 0.50 and 1.00 would.
  std::printf("MLT / speex                  %9.2f %9.2f %9.2f\n", m.enc / s.enc, m.dec / s.dec,
              (m.enc + m.dec) / (s.enc + s.dec));
  std::printf("MLT segmental SNR over the signal: %.1f dB\n",
              ombrel::test::SegmentalSnrDb(pcm, decoded, MLT_FRAME_SIZE));
  return 0;
}
