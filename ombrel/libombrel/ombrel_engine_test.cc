// The engine layer of libombrel: the work buffer's layout, carving, creation, per-frame coding
// and reset.
#include "ombrel/libombrel/ombrel_engine.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "test/support/mlt_test_support.h"
#include "ombrel/libombrel/scramble/scramble.h"

namespace {

// Restates the private ENGINE_HEADER of the engine source: 8 bytes of tag plus the 112-byte
// record, 120 in all.
constexpr std::size_t kHeader = 8 + sizeof(TOmbrelEngine);

// An aligned work buffer, filled with a marker so that what creation writes shows.
struct Work {
  // Storage in 64-bit words gives the alignment that creation demands. The count rounds up, so
  // 2699 bytes take 338 words (2704 bytes), while size keeps the 2699 that is announced to the
  // engine.
  explicit Work(std::size_t n) : words((n + 7) / 8, 0xABABABABABABABABull), size(n) {}
  uint8_t* data() { return reinterpret_cast<uint8_t*>(words.data()); }
  std::vector<uint64_t> words;
  std::size_t size;
};

// The defaults are the one setting that can be coded. The result points into w, so w must outlive
// any engine created from it.
TOmbrelInitParam Param(Work& w, int16_t coder, int16_t bandwidth = 7000, long bit_rate = 16000) {
  TOmbrelInitParam p{};
  p.pBuffer = w.data();
  p.nBufferSize = static_cast<long>(w.size);
  p.nBitRate = bit_rate;
  p.nBandWidth = bandwidth;
  p.nCoderFlag = coder;
  return p;
}

// Skips the tag without checking it, so it is meant only for a handle that a successful
// OmbrelCreate returned.
POmbrelEngine Engine(void* handle) {
  return reinterpret_cast<POmbrelEngine>(static_cast<uint8_t*>(handle) + 8);
}

TEST(OmbrelEngineTest, CarvingRoundsUpAndRefusesBlocksPastTheEnd) {
  struct Case {
    long size;
    bool fits;
    long advance;
  };
  // 16 bytes left in each case.
  const Case cases[] = {{0, true, 0},   {1, true, 4},   {4, true, 4},   {5, true, 8},
                        {13, true, 16}, {16, true, 16}, {17, false, 0}, {-1, false, 0}};
  for (const Case& c : cases) {
    uint8_t buf[16];
    // Carving reads nothing but the buffer pointers, so a bare record on the stack is enough.
    TOmbrelEngine e{};
    e.pBufferBase = e.pBuffer = buf;
    e.pBufferEnd = buf + sizeof buf;
    void* got = kespAllocFromBuffer(&e, c.size);
    EXPECT_EQ(got != nullptr, c.fits) << c.size;
    // A size of 0 belongs here too: it yields a valid pointer and an advance of 0, unlike a
    // refusal, which yields NULL.
    if (c.fits) {
      EXPECT_EQ(got, buf) << c.size;
    }
    EXPECT_EQ(e.pBuffer - buf, c.advance) << c.size;
  }
  // One after another: a refused block leaves the position for a smaller one that ends exactly
  // at the end.
  uint8_t buf[16];
  TOmbrelEngine e{};
  e.pBufferBase = e.pBuffer = buf;
  e.pBufferEnd = buf + sizeof buf;
  // The 10 bytes round to 12 and leave 4. The next request, 5, rounds to 8 and is refused; 4 then
  // fits exactly, and even 1 byte is too much afterwards.
  EXPECT_EQ(kespAllocFromBuffer(&e, 10), buf);
  EXPECT_EQ(kespAllocFromBuffer(&e, 5), nullptr);
  EXPECT_EQ(e.pBuffer, buf + 12);
  EXPECT_EQ(kespAllocFromBuffer(&e, 4), buf + 12);
  EXPECT_EQ(e.pBuffer, e.pBufferEnd);
  EXPECT_EQ(kespAllocFromBuffer(&e, 1), nullptr);
}

TEST(OmbrelEngineTest, CreationNeedsTheKindsSmallestBuffer) {
  struct Case {
    int16_t coder;
    std::size_t size;
    long status;
  };
  // Each kind is tried one byte below its minimum and exactly at it. The 8-byte case could hold
  // the tag but not the record, so it shows that the tag is not written ahead of the size check.
  const Case cases[] = {{OMBREL_ENCODER, 2699, OMBREL_ESMALL},
                        {OMBREL_ENCODER, 2700, OMBREL_OK},
                        {OMBREL_DECODER, 2499, OMBREL_ESMALL},
                        {OMBREL_DECODER, 2500, OMBREL_OK},
                        {OMBREL_ENCODER, 8, OMBREL_ESMALL}};
  for (const Case& c : cases) {
    Work w(c.size);
    const std::vector<uint64_t> before = w.words;
    TOmbrelInitParam p = Param(w, c.coder);
    // A recognisable value that creation would never store, so a failed call that touched the
    // handle would show.
    void* h = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(OmbrelCreate(&h, &p), c.status) << c.coder << " " << c.size;
    if (c.status == OMBREL_OK) {
      EXPECT_EQ(h, w.data());
      EXPECT_LE(Engine(h)->pBuffer, Engine(h)->pBufferEnd);
    } else {
      EXPECT_EQ(h, reinterpret_cast<void*>(0x1));
      EXPECT_EQ(w.words, before) << "a short buffer is not written";
    }
  }
}

TEST(OmbrelEngineTest, CreationRefusesNullPointers) {
  Work w(OMBREL_WORK_BUFFER);
  TOmbrelInitParam p = Param(w, OMBREL_ENCODER);
  void* h = nullptr;
  EXPECT_EQ(OmbrelCreate(nullptr, &p), OMBREL_EARG);
  EXPECT_EQ(OmbrelCreate(&h, nullptr), OMBREL_EARG);
  // The earlier calls needed a valid pBuffer, so that the null argument alone caused their
  // refusal. Here the record is fine except for its buffer.
  p.pBuffer = nullptr;
  EXPECT_EQ(OmbrelCreate(&h, &p), OMBREL_EARG);
  EXPECT_EQ(h, nullptr);
}

TEST(OmbrelEngineTest, LaysOutTheTagTheRecordAndTheArrays) {
  for (int16_t coder : {OMBREL_ENCODER, OMBREL_DECODER}) {
    Work w(OMBREL_WORK_BUFFER);
    TOmbrelInitParam p = Param(w, coder);
    void* h = nullptr;
    ASSERT_EQ(OmbrelCreate(&h, &p), OMBREL_OK);
    uint64_t tag = 0;
    std::memcpy(&tag, w.data(), 8);
    // The literal is written out instead of the macro, so a changed tag value fails here.
    EXPECT_EQ(tag, 0x20150415u);
    const TOmbrelEngine& e = *Engine(h);
    uint8_t* base = w.data() + kHeader;
    EXPECT_EQ(e.pBufferBase, base);
    EXPECT_EQ(e.pBufferEnd, w.data() + OMBREL_WORK_BUFFER);
    EXPECT_EQ(e.bit_rate, 16000);
    EXPECT_EQ(e.nCoderFlag, coder);
    EXPECT_EQ(e.bandwidth, 7000);
    // 16000 / 50 = 320 bits a frame, and 320 / 8 = 40 bytes in out_size_enc.
    EXPECT_EQ(e.number_of_bits_per_frame, 320);
    EXPECT_EQ(e.number_of_regions, 14);
    EXPECT_EQ(e.frame_size, 320);
    EXPECT_EQ(e.out_size_enc, 40);
    EXPECT_EQ(e.randobj.seed0, 1);
    EXPECT_EQ(e.randobj.seed3, 1);
    // The pairs stand in carving order with their lengths in 16-bit words; the walk below depends
    // on that order.
    std::vector<std::pair<const int16_t*, std::size_t>> arrays;
    if (coder == OMBREL_ENCODER) {
      arrays = {{e.history, 640}, {e.mlt_coefs, 640}};
      EXPECT_EQ(e.old_samples, nullptr);
    } else {
      arrays = {
          {e.old_decoder_mlt_coefs, 320},
          {e.old_samples, 160},
          {e.decoder_mlt_coefs, 324},
          {static_cast<const int16_t*>(e.decoder_type_iv_s), sizeof(Mlt_Decoder_Scratch) / 2}};
      EXPECT_EQ(e.history, nullptr);
    }
    // Walks the expected addresses from the end of the record. Each array must start where the
    // previous one ended after rounding to 4 bytes, with no gap or overlap.
    uint8_t* at = base;
    for (auto [array, words] : arrays) {
      EXPECT_EQ(reinterpret_cast<const uint8_t*>(array), at) << coder;
      // The buffer was filled with 0xAB bytes, so a word that creation forgot to clear cannot pass
      // as zero.
      for (std::size_t i = 0; i < words; ++i) ASSERT_EQ(array[i], 0) << coder << " " << i;
      at += (words * 2 + 3) / 4 * 4;
    }
    // Nothing else may have been carved: an encoder stops 120 + 2560 = 2680 bytes into the buffer.
    EXPECT_EQ(e.pBuffer, at);
  }
}

std::vector<int16_t> Signal(int frames) {
  return ombrel::test::Noise(-20, frames * MLT_FRAME_SIZE, 777);
}

using Words = std::array<int16_t, MLT_WORDS_PER_FRAME>;
using Samples = std::array<int16_t, MLT_FRAME_SIZE>;

struct Engines {
  // EXPECT is used because the ASSERT macros return from the function and cannot be used in a
  // constructor. The buffers are already built when this body runs, as member initialisers come
  // first.
  Engines() {
    TOmbrelInitParam pe = Param(enc_buf, OMBREL_ENCODER), pd = Param(dec_buf, OMBREL_DECODER);
    EXPECT_EQ(OmbrelCreate(&enc, &pe), OMBREL_OK);
    EXPECT_EQ(OmbrelCreate(&dec, &pd), OMBREL_OK);
  }
  // The handles and the records' pointers refer to this storage, so a copied Engines would still
  // work on the buffers of the first.
  Work enc_buf{OMBREL_WORK_BUFFER}, dec_buf{OMBREL_WORK_BUFFER};
  void* enc = nullptr;
  void* dec = nullptr;
};

TEST(OmbrelEngineTest, CodesTheCoreFramesScrambledWithLowBitsCleared) {
  const std::vector<int16_t> pcm = Signal(4);
  Engines eng;
  // The bare coder runs beside the engines as the reference. Both sides keep state between frames,
  // so they must see the same frames in the same order for the comparison to hold.
  Mlt_Encoder_State core_enc;
  Mlt_Decoder_State core_dec;
  mlt_encoder_init(&core_enc);
  mlt_decoder_init(&core_dec);
  for (int f = 0; f < 4; ++f) {
    Words words{}, plain{};
    int16_t n = 0;
    ASSERT_EQ(OmbrelEncoder(eng.enc, &pcm[f * 320], 320, words.data(), &n), OMBREL_OK);
    EXPECT_EQ(n, 20);
    mlt_encode(&core_enc, &pcm[f * 320], plain.data());
    // Scrambling the reference output must give the engine's words, which shows that the engine
    // adds nothing else to the frame.
    Words scrambled = plain;
    kespScrambleWords(reinterpret_cast<uint16_t*>(scrambled.data()), 20);
    EXPECT_EQ(words, scrambled) << f;

    Samples out{}, core{};
    ASSERT_EQ(OmbrelDecoder(eng.dec, words.data(), 20, out.data(), &n), OMBREL_OK);
    EXPECT_EQ(n, 320);
    // The decoder has written over its input, so words now holds the plain frame and can be
    // compared with the reference coder's output directly.
    EXPECT_EQ(words, plain) << "unscrambled in place";
    mlt_decode(&core_dec, plain.data(), core.data());
    for (int i = 0; i < 320; ++i) {
      // The engine differs from the bare decoder only in the two cleared low bits, so the same
      // mask is applied to the reference.
      ASSERT_EQ(out[i], static_cast<int16_t>(core[i] & 0xFFFC)) << f << " " << i;
    }
  }
}

TEST(OmbrelEngineTest, RefusesBadFramesAndForeignBuffers) {
  Engines eng;
  const std::vector<int16_t> pcm = Signal(1);
  Words words{};
  Samples out{};
  int16_t n = 0;
  // Each call in this group spoils one argument and leaves the rest valid, so a refusal can be
  // traced to a single check.
  EXPECT_EQ(OmbrelEncoder(eng.enc, pcm.data(), 319, words.data(), &n), OMBREL_EARG);
  EXPECT_EQ(OmbrelEncoder(eng.enc, pcm.data(), 640, words.data(), &n), OMBREL_EARG);
  EXPECT_EQ(OmbrelEncoder(eng.enc, nullptr, 320, words.data(), &n), OMBREL_EARG);
  EXPECT_EQ(OmbrelEncoder(eng.enc, pcm.data(), 320, nullptr, &n), OMBREL_EARG);
  EXPECT_EQ(OmbrelEncoder(nullptr, pcm.data(), 320, words.data(), &n), OMBREL_EARG);
  // The frame size is right here and the engine is genuine; only its kind is wrong.
  EXPECT_EQ(OmbrelEncoder(eng.dec, pcm.data(), 320, words.data(), &n), OMBREL_EARG);
  EXPECT_EQ(OmbrelDecoder(eng.dec, words.data(), 19, out.data(), &n), OMBREL_EARG);
  EXPECT_EQ(OmbrelDecoder(eng.dec, words.data(), 21, out.data(), &n), OMBREL_EARG);
  EXPECT_EQ(OmbrelDecoder(eng.enc, words.data(), 20, out.data(), &n), OMBREL_EARG);
  EXPECT_EQ(OmbrelDecoder(nullptr, words.data(), 20, out.data(), &n), OMBREL_EARG);
  EXPECT_EQ(OmbrelReset(nullptr), OMBREL_EARG);
  // No refused call may store an output size.
  EXPECT_EQ(n, 0);

  // A zeroed buffer of full size can be read without trouble but carries no tag, so the status is
  // OMBREL_ENOTENGINE and not OMBREL_EARG.
  Work plain(OMBREL_WORK_BUFFER);
  std::memset(plain.data(), 0, plain.size);
  EXPECT_EQ(OmbrelEncoder(plain.data(), pcm.data(), 320, words.data(), &n), OMBREL_ENOTENGINE);
  EXPECT_EQ(OmbrelDecoder(plain.data(), words.data(), 20, out.data(), &n), OMBREL_ENOTENGINE);
  EXPECT_EQ(OmbrelReset(plain.data()), OMBREL_ENOTENGINE);
}

TEST(OmbrelEngineTest, SettingsWithoutATransformAreNeverCoded) {
  struct Case {
    int16_t bandwidth;
    long bit_rate;
    int16_t frame_size;
  };
  // Each case fails differently: 14000 Hz records a 640-sample frame, 8000 Hz matches no branch
  // and leaves 0, and 24000 bit/s keeps 320 samples but asks for 480 bits.
  const Case cases[] = {{14000, 16000, 640}, {8000, 16000, 0}, {7000, 24000, 320}};
  for (const Case& c : cases) {
    Work w(OMBREL_WORK_BUFFER);
    TOmbrelInitParam p = Param(w, OMBREL_ENCODER, c.bandwidth, c.bit_rate);
    void* h = nullptr;
    ASSERT_EQ(OmbrelCreate(&h, &p), OMBREL_OK);
    EXPECT_EQ(Engine(h)->frame_size, c.frame_size);
    std::vector<int16_t> pcm(640, 100);
    Words words{};
    int16_t n = 0;
    // Passing the engine's own frame size gets past the size comparison, so the refusal comes from
    // the check on the setting. The 640 samples in pcm cover the largest case.
    EXPECT_EQ(OmbrelEncoder(h, pcm.data(), c.frame_size, words.data(), &n), OMBREL_EARG);
    // Reset does not depend on the setting, so it succeeds even on an engine that cannot code.
    EXPECT_EQ(OmbrelReset(h), OMBREL_OK);
  }
}

TEST(OmbrelEngineTest, ResetStartsTheStreamAgain) {
  const std::vector<int16_t> pcm = Signal(3);
  Engines used, fresh;
  std::vector<Words> coded(3);
  int16_t n = 0;
  for (int f = 0; f < 3; ++f) {
    ASSERT_EQ(OmbrelEncoder(used.enc, &pcm[f * 320], 320, coded[f].data(), &n), OMBREL_OK);
    Samples out{};
    // Decoding unscrambles in place, so it gets a copy; the scrambled originals in coded are
    // needed again after the reset.
    Words copy = coded[f];
    ASSERT_EQ(OmbrelDecoder(used.dec, copy.data(), 20, out.data(), &n), OMBREL_OK);
  }
  // Sets a seed to a value that is certainly not 1, so the check below proves the reset even if
  // decoding these frames left the seeds alone.
  Engine(used.dec)->randobj.seed2 = 77;
  ASSERT_EQ(OmbrelReset(used.enc), OMBREL_OK);
  ASSERT_EQ(OmbrelReset(used.dec), OMBREL_OK);
  const TOmbrelEngine& d = *Engine(used.dec);
  EXPECT_EQ(d.randobj.seed0, 1);
  EXPECT_EQ(d.randobj.seed2, 1);
  EXPECT_EQ(d.old_mag_shift, 0);
  for (int i = 0; i < 160; ++i) ASSERT_EQ(d.old_samples[i], 0);
  for (int i = 0; i < 320; ++i) ASSERT_EQ(d.old_decoder_mlt_coefs[i], 0);

  // After the reset both engines code like fresh ones.
  for (int f = 0; f < 2; ++f) {
    Words a{}, b{};
    // Starts at the second frame of the signal, so the input differs from what the used encoder
    // saw first. Any history left over would make its words differ from those of the fresh
    // encoder.
    ASSERT_EQ(OmbrelEncoder(used.enc, &pcm[(f + 1) * 320], 320, a.data(), &n), OMBREL_OK);
    ASSERT_EQ(OmbrelEncoder(fresh.enc, &pcm[(f + 1) * 320], 320, b.data(), &n), OMBREL_OK);
    EXPECT_EQ(a, b) << f;
    Samples x{}, y{};
    // One copy for each decoder, because the first call would otherwise hand already unscrambled
    // words to the second.
    Words c1 = coded[f], c2 = coded[f];
    ASSERT_EQ(OmbrelDecoder(used.dec, c1.data(), 20, x.data(), &n), OMBREL_OK);
    ASSERT_EQ(OmbrelDecoder(fresh.dec, c2.data(), 20, y.data(), &n), OMBREL_OK);
    EXPECT_EQ(x, y) << f;
  }
}

}  // namespace
