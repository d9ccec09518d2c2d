// libombrel's five entry points, linked from the static library of the plug-in's objects so
// that their heap calls can be recorded and failed.
#include "ombrel/libombrel/libombrel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "test/support/heap_spy.h"
#include "test/support/mlt_test_support.h"
#include "ombrel/libombrel/ombrel_engine.h"
#include "ombrel/libombrel/scramble/scramble.h"

namespace {

using zarvo::testing::HeapCall;
using zarvo::testing::HeapSpy;
using Bytes = std::vector<uint8_t>;

// Noise samples as raw bytes, 640 per frame. Different seeds give the tests input that differs.
Bytes Pcm(int frames, uint32_t seed = 99) {
  const std::vector<int16_t> s = ombrel::test::Noise(-18, frames * 320, seed);
  Bytes b(s.size() * 2);
  std::memcpy(b.data(), s.data(), b.size());
  return b;
}

// Owns one library handle for a scope and releases it at the end, checking both statuses. Keep it
// as a plain local: a copy would release the same handle twice.
struct Handle {
  explicit Handle(bool decoder) {
    // EXPECT and not ASSERT, because gtest's fatal checks return from the function and cannot be
    // used in a constructor. If Init fails, h stays null and the destructor skips it.
    EXPECT_EQ(decoder ? LibOmbrelDecodeInit(&h, 16000, 7000) : LibOmbrelEncodeInit(&h, 16000, 7000),
              0);
  }
  ~Handle() {
    if (h != nullptr) {
      EXPECT_EQ(LibOmbrelFini(h), 0);
    }
  }
  void* h = nullptr;
};

// Codes `in` in one call; the output has room for every whole frame plus a margin that must stay.
int Code(void* h, bool decode, const Bytes& in, Bytes* out, std::size_t in_size = SIZE_MAX) {
  if (in_size == SIZE_MAX) in_size = in.size();
  // Dividing first drops the partial frame: 100 coded bytes give 100 / 40 * 640 = 1280, and 1300
  // PCM bytes give 1300 / 640 * 40 = 80.
  const std::size_t room = decode ? in_size / 40 * 640 : in_size / 640 * 40;
  out->assign(room + 16, 0xEE);
  // A value no expected count equals, so a call that succeeds without storing its count fails the
  // comparison with room, also when room is 0.
  unsigned n = 12345;
  int st = decode ? LibOmbrelDecoder(h, in.data(), static_cast<unsigned>(in_size), out->data(), &n)
                  : LibOmbrelEncoder(h, in.data(), static_cast<unsigned>(in_size), out->data(), &n);
  for (std::size_t i = room; i < out->size(); ++i) EXPECT_EQ((*out)[i], 0xEE) << "past the room";
  // Only a successful call trims the output to its count; after a failure the caller gets the
  // whole buffer, margin included.
  if (st == 0) {
    EXPECT_EQ(n, room);
    out->resize(n);
  }
  return st;
}

TEST(LibOmbrelTest, CodesWholeFramesAndIgnoresTheRest) {
  struct Case {
    bool decode;
    std::size_t in, out;
  };
  // Each direction gets nothing, one byte less than a frame, exactly one frame, and two frames
  // with 20 bytes over.
  const Case cases[] = {{false, 0, 0}, {false, 639, 0}, {false, 640, 40}, {false, 1300, 80},
                        {true, 0, 0},  {true, 39, 0},   {true, 40, 640},  {true, 100, 1280}};
  for (const Case& c : cases) {
    Handle h(c.decode);
    // Three frames are 1920 bytes, enough for the longest case. The decoder is fed this noise too,
    // so it has to accept bytes that no encoder produced.
    Bytes in = Pcm(3);
    in.resize(c.in);
    const Bytes before = in;
    Bytes out;
    ASSERT_EQ(Code(h.h, c.decode, in, &out), 0) << c.decode << " " << c.in;
    EXPECT_EQ(out.size(), c.out) << c.decode << " " << c.in;
    EXPECT_EQ(in, before) << "the input is never changed";
  }
}

TEST(LibOmbrelTest, StatusesOfMissingHandles) {
  EXPECT_EQ(LibOmbrelEncodeInit(nullptr, 16000, 7000), 10112);
  EXPECT_EQ(LibOmbrelDecodeInit(nullptr, 16000, 7000), 10112);
  EXPECT_EQ(LibOmbrelFini(nullptr), 10111);

  Bytes in = Pcm(1), out(640);
  // Must survive every refused call below; the last line checks it once for all of them.
  unsigned n = 7;
  EXPECT_EQ(LibOmbrelEncoder(nullptr, in.data(), 640, out.data(), &n), 10108);
  EXPECT_EQ(LibOmbrelDecoder(nullptr, in.data(), 40, out.data(), &n), 10108);
  // A handle record without engine or without work buffer is not released.
  TOmbrelInitParam params{};
  // These records live on the stack, so Fini has to turn them down before it frees anything.
  OmbrelCodingHandle empty{&params, nullptr};
  EXPECT_EQ(LibOmbrelEncoder(&empty, in.data(), 640, out.data(), &n), 10108);
  EXPECT_EQ(LibOmbrelFini(&empty), 10111);
  // Only its address is used, as a non-null engine pointer that takes Fini past that test and on
  // to the missing work buffer.
  int engine = 0;
  OmbrelCodingHandle no_buffer{&params, &engine};
  EXPECT_EQ(LibOmbrelFini(&no_buffer), 10111);
  // A handle codes only its own direction.
  Handle enc(false), dec(true);
  // The sizes and pointers would suit a handle of the right kind, so the stored direction is the
  // only ground for refusal.
  EXPECT_EQ(LibOmbrelDecoder(enc.h, in.data(), 40, out.data(), &n), 10108);
  EXPECT_EQ(LibOmbrelEncoder(dec.h, in.data(), 640, out.data(), &n), 10108);
  EXPECT_EQ(n, 7u);
}

TEST(LibOmbrelTest, OnlySixteenThousandBitsAtSevenKilohertzStart) {
  struct Case {
    long bit_rate;
    short bandwidth;
  };
  // The first two rows have one wrong value each, which shows that bit rate and bandwidth are both
  // tested.
  const Case cases[] = {{16000, 14000}, {24000, 7000}, {32000, 14000}, {0, 0}, {16000, -7000}};
  for (const Case& c : cases) {
    for (bool decoder : {false, true}) {
      // Starts as a non-null junk value, so finding null afterwards proves that Init wrote it.
      void* h = reinterpret_cast<void*>(0x1);
      HeapSpy spy;
      int st = decoder ? LibOmbrelDecodeInit(&h, c.bit_rate, c.bandwidth)
                       : LibOmbrelEncodeInit(&h, c.bit_rate, c.bandwidth);
      const int allocs = spy.Count(HeapCall::kMalloc);
      EXPECT_EQ(st, 10129) << c.bit_rate << " " << c.bandwidth;
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(allocs, 0);
    }
  }
}

TEST(LibOmbrelTest, ThreeBlocksPerHandleFreedWorkBufferFirst) {
  for (bool decoder : {false, true}) {
    HeapSpy spy;
    void* h = nullptr;
    int st = decoder ? LibOmbrelDecodeInit(&h, 16000, 7000) : LibOmbrelEncodeInit(&h, 16000, 7000);
    int fini = LibOmbrelFini(h);
    // The record is taken before any check runs, so nothing the checks do can enter it.
    std::vector<HeapCall> calls = spy.Calls();
    ASSERT_EQ(st, 0);
    ASSERT_EQ(fini, 0);
    // Three mallocs and three frees: the engine takes no heap block of its own. The test must stop
    // here on any other number, as the indexing below relies on six entries.
    ASSERT_EQ(calls.size(), 6u);
    void *record = nullptr, *params = nullptr, *work = nullptr;
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(calls[i].kind, HeapCall::kMalloc);
      // Blocks are recognised by size, so Init may allocate them in any order, whereas the order
      // of the frees is fixed below.
      if (calls[i].size == OMBREL_WORK_BUFFER) work = calls[i].result;
      if (calls[i].size == sizeof(TOmbrelInitParam)) params = calls[i].result;
      if (calls[i].size == sizeof(OmbrelCodingHandle)) record = calls[i].result;
    }
    EXPECT_EQ(record, h);
    ASSERT_NE(params, nullptr);
    ASSERT_NE(work, nullptr);
    EXPECT_EQ(calls[3].kind, HeapCall::kFree);
    EXPECT_EQ(calls[3].ptr, work);
    EXPECT_EQ(calls[4].ptr, params);
    EXPECT_EQ(calls[5].ptr, record);
  }
}

TEST(LibOmbrelTest, AllocationFailureAtInitLeavesNothing) {
  // Puts the failure at the first, second and third block in turn.
  for (int successes = 0; successes < 3; ++successes) {
    for (bool decoder : {false, true}) {
      void* h = reinterpret_cast<void*>(0x1);
      HeapSpy spy;
      spy.FailAfter(successes);
      int st =
          decoder ? LibOmbrelDecodeInit(&h, 16000, 7000) : LibOmbrelEncodeInit(&h, 16000, 7000);
      std::vector<HeapCall> calls = spy.Calls();
      EXPECT_EQ(st, 10117) << successes;
      EXPECT_EQ(h, nullptr);
      // Blocks still held: up for each malloc that gave one, down for each free of a real pointer.
      // Freeing null is left out because it releases nothing.
      int live = 0;
      for (const HeapCall& c : calls) {
        if (c.kind == HeapCall::kMalloc && c.result != nullptr) ++live;
        if (c.kind == HeapCall::kFree && c.ptr != nullptr) --live;
      }
      EXPECT_EQ(live, 0) << successes;
    }
  }
}

TEST(LibOmbrelTest, BadPointersWriteNothing) {
  Handle enc(false), dec(true);
  Bytes in = Pcm(1);
  struct Case {
    bool decode, null_in, null_out, null_count;
  };
  // Each row takes away a single pointer, so each test in the coding calls is reached on its own.
  const Case cases[] = {{false, true, false, false}, {false, false, true, false},
                        {false, false, false, true}, {true, true, false, false},
                        {true, false, true, false},  {true, false, false, true}};
  for (const Case& c : cases) {
    Bytes out(640, 0xEE);
    unsigned n = 7;
    // One whole frame, not zero: with an empty input, null data pointers are allowed.
    const unsigned size = c.decode ? 40 : 640;
    const void* src = c.null_in ? nullptr : in.data();
    void* dst = c.null_out ? nullptr : out.data();
    unsigned* count = c.null_count ? nullptr : &n;
    int st = c.decode ? LibOmbrelDecoder(dec.h, src, size, dst, count)
                      : LibOmbrelEncoder(enc.h, src, size, dst, count);
    EXPECT_EQ(st, 10106);
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(out, Bytes(640, 0xEE));
  }
}

TEST(LibOmbrelTest, StreamsAreDeterministicAndContinue) {
  const Bytes pcm = Pcm(6);
  Handle a(false), b(false);
  Bytes ca, cb;
  ASSERT_EQ(Code(a.h, false, pcm, &ca), 0);
  ASSERT_EQ(Code(b.h, false, pcm, &cb), 0);
  EXPECT_EQ(ca, cb) << "two fresh handles";

  // The second frame depends on the first (the transform overlaps frames).
  Bytes other = Pcm(1, 5);
  // A different first frame followed by the same second frame as pcm, bytes 640 to 1280.
  other.insert(other.end(), pcm.begin() + 640, pcm.begin() + 1280);
  Handle c(false);
  Bytes cc;
  ASSERT_EQ(Code(c.h, false, other, &cc), 0);
  // Compares only the second coded frame. Its input is the same in both streams, so a difference
  // can come only from the frame before it.
  EXPECT_NE(Bytes(cc.begin() + 40, cc.end()), Bytes(ca.begin() + 40, ca.begin() + 80));

  // One call of six frames equals six calls of one, both ways.
  Handle e(false), d1(true), d6(true);
  Bytes pieces, one, back6;
  for (int f = 0; f < 6; ++f) {
    ASSERT_EQ(Code(e.h, false, Bytes(pcm.begin() + 640 * f, pcm.begin() + 640 * (f + 1)), &one), 0);
    pieces.insert(pieces.end(), one.begin(), one.end());
  }
  // Equal only if the history between frames is kept in the handle and not in the call.
  EXPECT_EQ(pieces, ca);
  ASSERT_EQ(Code(d6.h, true, ca, &back6), 0);
  Bytes back1;
  for (int f = 0; f < 6; ++f) {
    ASSERT_EQ(Code(d1.h, true, Bytes(ca.begin() + 40 * f, ca.begin() + 40 * (f + 1)), &one), 0);
    back1.insert(back1.end(), one.begin(), one.end());
  }
  EXPECT_EQ(back1, back6);
  // Decoded samples carry their two low bits clear; the speech comes back.
  std::vector<int16_t> s(back6.size() / 2);
  std::memcpy(s.data(), back6.data(), back6.size());
  for (std::size_t i = 0; i < s.size(); ++i) ASSERT_EQ(s[i] & 3, 0) << i;
  // 640 bytes were squeezed into 40, so the samples cannot come back exactly; the result is held
  // to a level instead.
  EXPECT_GT(ombrel::test::RmsDbfs(s, 640), -30.0);
}

TEST(LibOmbrelTest, FirstFrameFailingItsChecksGivesTheSynthesisOfZeros) {
  // A plain frame that the frame checks refuse, scrambled as a coded frame is.
  uint16_t plain[MLT_WORDS_PER_FRAME];
  std::memset(plain, 0, sizeof plain);
  {
    // A separate decoder state, used only to confirm that the frame is refused. It works on a
    // copy, so plain stays as it was for scrambling.
    Mlt_Decoder_State st;
    mlt_decoder_init(&st);
    int16_t words[MLT_WORDS_PER_FRAME], pcm[MLT_FRAME_SIZE];
    std::memcpy(words, plain, sizeof words);
    ASSERT_NE(mlt_decode(&st, words, pcm), 0) << "pick another refused frame";
  }
  // The library unscrambles what it is given, so the frame must be scrambled for its checks to see
  // these same words.
  kespScrambleWords(plain, MLT_WORDS_PER_FRAME);
  Bytes coded(40);
  std::memcpy(coded.data(), plain, 40);

  Handle dec(true);
  Bytes out;
  ASSERT_EQ(Code(dec.h, true, coded, &out), 0);
  // old is the half frame carried over from the previous one. It is zero because a fresh decoder
  // has had no frame yet.
  int16_t zeros[MLT_FRAME_SIZE] = {}, old[MLT_HALF_FRAME] = {}, want[MLT_FRAME_SIZE];
  Mlt_Decoder_Scratch scratch;
  rmlt_coefs_to_samples(zeros, &scratch, old, want, MLT_FRAME_SIZE, 0);
  std::vector<int16_t> got(320);
  std::memcpy(got.data(), out.data(), 640);
  // The library clears the two low bits of each sample, so the expected value gets the same mask:
  // -1 becomes -4.
  for (int i = 0; i < 320; ++i) ASSERT_EQ(got[i], static_cast<int16_t>(want[i] & 0xFFFC)) << i;
}

TEST(LibOmbrelTest, CodingAllocatesNothing) {
  const Bytes pcm = Pcm(20);
  Handle enc(false), dec(true);
  // Sized before the spy starts, so these allocations stay out of its record.
  Bytes coded(20 * 40), back(20 * 640);
  unsigned n1 = 0, n2 = 0;
  int s1, s2, calls;
  {
    HeapSpy spy;
    s1 = LibOmbrelEncoder(enc.h, pcm.data(), static_cast<unsigned>(pcm.size()), coded.data(), &n1);
    s2 = LibOmbrelDecoder(dec.h, coded.data(), n1, back.data(), &n2);
    // Kept in a local and checked after the spy's scope, as are the two statuses.
    calls = static_cast<int>(spy.Calls().size());
  }
  EXPECT_EQ(s1, 0);
  EXPECT_EQ(s2, 0);
  EXPECT_EQ(n2, back.size());
  EXPECT_EQ(calls, 0);
}

// The frame and byte counts are 32-bit: long calls neither wrap nor stop coding.
TEST(LibOmbrelTest, LongCallsEqualShorterOnes) {
  // 2000 frames make 1280000 bytes of PCM and 80000 coded bytes, both past what 16 bits can count.
  const Bytes pcm = Pcm(2000, 3);
  Handle whole(false), halves(false);
  Bytes all, first, second;
  ASSERT_EQ(Code(whole.h, false, pcm, &all), 0);
  EXPECT_EQ(all.size(), 80000u);
  // The cut falls after exactly 1000 frames. Anywhere inside a frame, the first call would drop
  // the remainder and the streams would differ.
  ASSERT_EQ(Code(halves.h, false, Bytes(pcm.begin(), pcm.begin() + 640000), &first), 0);
  ASSERT_EQ(Code(halves.h, false, Bytes(pcm.begin() + 640000, pcm.end()), &second), 0);
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(all, first);

  Handle dwhole(true), dhalves(true);
  Bytes back, b1, b2;
  ASSERT_EQ(Code(dwhole.h, true, all, &back), 0);
  EXPECT_EQ(back.size(), 1280000u);
  ASSERT_EQ(Code(dhalves.h, true, Bytes(all.begin(), all.begin() + 40000), &b1), 0);
  ASSERT_EQ(Code(dhalves.h, true, Bytes(all.begin() + 40000, all.end()), &b2), 0);
  b1.insert(b1.end(), b2.begin(), b2.end());
  EXPECT_EQ(back, b1);
}

TEST(LibOmbrelTest, DecodeWhoseOutputPassesThirtyTwoBitsIsRefused) {
  Handle dec(true);
  Bytes in(40, 1), out(640, 0xEE);
  unsigned n = 7;
  // 6710887 frames would give 4294967680 bytes. The input is never read: the count is refused.
  const unsigned size = 6710887u * 40u;
  // size is 268435480 while in holds 40 bytes, so the refusal must come before the first frame is
  // read. One frame fewer would give 4294967040 bytes, which still fits.
  EXPECT_EQ(LibOmbrelDecoder(dec.h, in.data(), size, out.data(), &n), 10106);
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(out, Bytes(640, 0xEE));
}

}  // namespace
