// The codec entry points linked statically, with their heap calls, memory-layer calls and
// libsbc's init and encode wrapped so that tests can watch and fail them. libsbc itself, run
// beside the codec with the same settings, is the oracle for every frame and every sample.
#include "tessik/tessik.h"

#include <gtest/gtest.h>
#include <sbc/sbc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "test/support/heap_spy.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "ombrel/libombrel/scramble/scramble.h"

using Bytes = std::vector<uint8_t>;

namespace {
// Seams for the wrapped functions.
bool g_fail_sbc_init = false;
int g_sbc_encode_fail_at = -1;  // the n-th call from now fails (0: the next); -1 never
// Non-null pointers in call order. Tests compare the two lists for equality, so a block that is
// taken but not released, or released twice, shows up as a difference.
std::vector<void*> g_layer_allocs, g_layer_frees;
}  // namespace

extern "C" {
int __real_sbc_init(sbc_t* sbc, unsigned long flags);
ssize_t __real_sbc_encode(sbc_t* sbc, const void* input, size_t input_len, void* output,
                          size_t output_len, ssize_t* written);
void* __real_ZarvoMemory_DebugAlloc(const char* file, int line, uint32_t size);
int __real_ZarvoMemory_DebugFree(const char* file, int line, void* ptr);

// The linker's symbol wrapping sends calls of sbc_init here, while the __real_ name reaches
// libsbc. Any non-zero result makes CodingInit release its block and report 10129. The Oracle's
// calls pass through these wrappers too, so a test that arms a failure must not run an Oracle
// before the codec call it targets.
int __wrap_sbc_init(sbc_t* sbc, unsigned long flags) {
  return g_fail_sbc_init ? -12 : __real_sbc_init(sbc, flags);
}
ssize_t __wrap_sbc_encode(sbc_t* sbc, const void* input, size_t input_len, void* output,
                          size_t output_len, ssize_t* written) {
  // One-shot countdown. From 1, the first call sees 1, lowers it to 0 and goes through to libsbc;
  // the second sees 0, lowers it to -1 and fails; from then on the first condition is false and
  // calls pass again.
  if (g_sbc_encode_fail_at >= 0 && g_sbc_encode_fail_at-- == 0) return -5;
  return __real_sbc_encode(sbc, input, input_len, output, output_len, written);
}
void* __wrap_ZarvoMemory_DebugAlloc(const char* file, int line, uint32_t size) {
  void* p = __real_ZarvoMemory_DebugAlloc(file, line, size);
  if (p != nullptr) g_layer_allocs.push_back(p);
  return p;
}
int __wrap_ZarvoMemory_DebugFree(const char* file, int line, void* ptr) {
  // TessikEncode hands its joining pointer to the free call even when nothing was joined and the
  // pointer is null. Such calls are left out, or the two lists could never match.
  if (ptr != nullptr) g_layer_frees.push_back(ptr);
  return __real_ZarvoMemory_DebugFree(file, line, ptr);
}
}

namespace {

using zarvo::testing::HeapCall;
using zarvo::testing::HeapSpy;

constexpr int kBlock = 256;
constexpr int kFrame = 64;

// PCM of a sine of freq Hz (or a linear sweep from freq to freq_end) at level dBFS.
Bytes Signal(int samples, double freq, double freq_end, double dbfs) {
  // Full scale is 32767, so -12 dBFS gives 32767 * 10^(-0.6), an amplitude of about 8231.
  const double amp = 32767.0 * std::pow(10.0, dbfs / 20.0);
  const double seconds = samples / 16000.0;
  Bytes pcm(samples * 2);
  for (int n = 0; n < samples; ++n) {
    const double t = n / 16000.0;
    // The phase is in cycles. Its slope is freq + (freq_end - freq) * t / seconds, so the pitch
    // moves in a straight line from one end to the other: for 100 to 7000 Hz over 2 s it is 3550
    // Hz at t = 1. With equal ends the second term vanishes and a steady tone remains.
    const double phase = freq * t + (freq_end - freq) * t * t / (2 * seconds);
    const auto s = static_cast<int16_t>(std::lround(amp * std::sin(2 * std::numbers::pi * phase)));
    // Low byte first, to match the SBC_LE setting of the codec and the Oracle. A sample of -2
    // becomes FE FF.
    pcm[2 * n] = static_cast<uint8_t>(s & 0xff);
    pcm[2 * n + 1] = static_cast<uint8_t>((s >> 8) & 0xff);
  }
  return pcm;
}

Bytes Tone(int samples) { return Signal(samples, 1000, 1000, -12); }

// The inverse of the codec's last encoding step, for one 64-byte frame. The bytes go through a
// word array because reading them through a uint16_t pointer would break the alignment and
// aliasing rules.
void Unscramble(uint8_t* frame) {
  uint16_t w[32];
  std::memcpy(w, frame, sizeof w);
  kespUnscrambleWords(w, 32);
  std::memcpy(frame, w, sizeof w);
}

void Scramble(uint8_t* frame) {
  uint16_t w[32];
  std::memcpy(w, frame, sizeof w);
  kespScrambleWords(w, 32);
  std::memcpy(frame, w, sizeof w);
}

// Takes its argument by value, so the caller keeps the scrambled frames. A tail shorter than one
// frame is returned unchanged.
Bytes Unscrambled(Bytes frames) {
  for (size_t i = 0; i + kFrame <= frames.size(); i += kFrame) Unscramble(&frames[i]);
  return frames;
}

// libsbc at the codec's settings, fresh for each stream.
class Oracle {
 public:
  // The number of blocks sets both sizes: 16 blocks of 8 subbands are 128 samples or 256 PCM
  // bytes, while 4 blocks are 32 samples or 64 bytes. Everything else must stay equal to
  // CodingInit's values, or comparisons with the codec lose their meaning.
  explicit Oracle(uint8_t blocks = SBC_BLK_16) {
    sbc_init(&sbc_, 0);
    sbc_.frequency = SBC_FREQ_16000;
    sbc_.blocks = blocks;
    sbc_.subbands = SBC_SB_8;
    sbc_.mode = SBC_MODE_MONO;
    sbc_.allocation = SBC_AM_LOUDNESS;
    sbc_.bitpool = 28;
    sbc_.endian = SBC_LE;
  }
  ~Oracle() { sbc_finish(&sbc_); }
  // The destructor finishes the record, so a copy would finish the same libsbc state twice.
  Oracle(const Oracle&) = delete;
  Oracle& operator=(const Oracle&) = delete;

  // Plain SBC frames of the whole blocks of pcm.
  Bytes Encode(const Bytes& pcm) {
    Bytes out;
    const size_t code = sbc_get_codesize(&sbc_);
    // A last partial block is dropped, just as the codec holds it back instead of coding it. The
    // step comes from the record's settings, which lets the same loop serve the 4-block variant.
    for (size_t i = 0; i + code <= pcm.size(); i += code) {
      uint8_t frame[kFrame];
      ssize_t written = 0;
      EXPECT_EQ(sbc_encode(&sbc_, &pcm[i], code, frame, sizeof frame, &written),
                static_cast<ssize_t>(code));
      // Appends the bytes really written, not the buffer size: 64 at the codec's settings and 22
      // with 4 blocks.
      out.insert(out.end(), frame, frame + written);
    }
    return out;
  }

  Bytes Decode(const Bytes& frames) {
    Bytes out;
    for (size_t i = 0; i + kFrame <= frames.size(); i += kFrame) {
      uint8_t pcm[kBlock];
      size_t written = 0;
      // libsbc returns the number of coded bytes consumed, so a frame of another length fails
      // here.
      EXPECT_EQ(sbc_decode(&sbc_, &frames[i], kFrame, pcm, sizeof pcm, &written), kFrame);
      out.insert(out.end(), pcm, pcm + written);
    }
    return out;
  }

 private:
  sbc_t sbc_;
};

// A handle that is released at the end of the test.
struct Handle {
  explicit Handle(bool encoder = true) {
    // Both init calls end in the same CodingInit, which is why tests may also decode with a
    // default handle.
    EXPECT_EQ(encoder ? TessikEncodeInit(&h, 0) : TessikDecodeInit(&h, 0), 0);
  }
  ~Handle() { EXPECT_EQ(TessikFini(h), 0); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void* h = nullptr;
};

// One encode call; EXPECTs status 0 and returns the frames written.
Bytes Encode(void* h, const uint8_t* pcm, size_t n) {
  // Up to 255 carried bytes can complete one block more than n alone would fill, hence the
  // rounding up; one spare frame follows. For n = 1 after 255 carried bytes this gives 64 + 64
  // bytes, of which 64 are written.
  Bytes out((n + kBlock) / kBlock * kFrame + kFrame);
  // The codec sets the count on success alone, so after a refusal -1 is still there and the result
  // is empty.
  int count = -1;
  EXPECT_EQ(TessikEncode(h, pcm, static_cast<unsigned>(n), out.data(), &count), 0);
  out.resize(count < 0 ? 0 : count);
  return out;
}

// The input is taken by reference because TessikDecode unscrambles it in place and some tests
// examine it afterwards. Callers that expect a refusal pass status; without it, status 0 is
// required.
Bytes Decode(void* h, Bytes& coded, int* status = nullptr) {
  Bytes out(coded.size() / kFrame * kBlock);
  int count = -1;
  const int s =
      TessikDecode(h, coded.data(), static_cast<unsigned>(coded.size()), out.data(), &count);
  if (status != nullptr) {
    *status = s;
  } else {
    EXPECT_EQ(s, 0);
  }
  out.resize(count < 0 ? 0 : count);
  return out;
}

class TessikTest : public ::testing::Test {
 protected:
  // The seams are globals that outlive a test, so they are reset before each one. Handles made in
  // a test body come later and are therefore recorded.
  void SetUp() override {
    g_fail_sbc_init = false;
    g_sbc_encode_fail_at = -1;
    g_layer_allocs.clear();
    g_layer_frees.clear();
  }
};

TEST_F(TessikTest, StatusesOfMissingHandlesAndEmptyInput) {
  Handle enc;
  uint8_t buf[kBlock] = {};
  int count = 77;
  EXPECT_EQ(TessikEncodeInit(nullptr, 0), 10112);
  EXPECT_EQ(TessikDecodeInit(nullptr, 0), 10112);
  EXPECT_EQ(TessikFini(nullptr), 10111);
  EXPECT_EQ(TessikEncode(nullptr, buf, kBlock, buf, &count), 10108);
  // An empty input shares its check with the null handle, and so its status. That check comes
  // first, which is why an encoder's handle will do for the decode calls below.
  EXPECT_EQ(TessikEncode(enc.h, buf, 0, buf, &count), 10108);
  EXPECT_EQ(TessikDecode(nullptr, buf, kFrame, buf, &count), 10108);
  EXPECT_EQ(TessikDecode(enc.h, buf, 0, buf, &count), 10108);
  EXPECT_EQ(count, 77);
  EXPECT_EQ(TessikGetFrameLen(), 64);
  EXPECT_EQ(TessikDetectFrameLen(), 64);
}

TEST_F(TessikTest, NullPointersWithACountWriteNothing) {
  Handle enc, dec;
  Bytes pcm = Tone(128), coded(kFrame, 0xAB);
  const Bytes coded_before = coded;
  uint8_t out[kBlock];
  std::memset(out, 0xEE, sizeof out);
  int count = 77;
  EXPECT_EQ(TessikEncode(enc.h, nullptr, kBlock, out, &count), 10106);
  EXPECT_EQ(TessikEncode(enc.h, pcm.data(), kBlock, nullptr, &count), 10106);
  EXPECT_EQ(TessikEncode(enc.h, pcm.data(), kBlock, out, nullptr), 10106);
  EXPECT_EQ(TessikDecode(dec.h, nullptr, kFrame, out, &count), 10106);
  EXPECT_EQ(TessikDecode(dec.h, coded.data(), kFrame, nullptr, &count), 10106);
  EXPECT_EQ(TessikDecode(dec.h, coded.data(), kFrame, out, nullptr), 10106);
  // An output count that would not fit an int: refused before anything is touched.
  EXPECT_EQ(TessikDecode(dec.h, coded.data(), 0xffffffffu, out, &count), 10106);
  EXPECT_EQ(count, 77);
  EXPECT_EQ(coded, coded_before);
  for (uint8_t b : out) ASSERT_EQ(b, 0xEE);
  // The refused calls left no carry behind: the stream still matches libsbc from its start.
  Oracle oracle;
  EXPECT_EQ(Unscrambled(Encode(enc.h, pcm.data(), pcm.size())), oracle.Encode(pcm));
}

TEST_F(TessikTest, InitFailuresLeaveNothingAllocated) {
  {
    HeapSpy spy;
    spy.FailAfter(0);
    // A non-null start value, so that the check below proves that init cleared the pointer and did
    // not merely leave it alone.
    void* h = &spy;
    EXPECT_EQ(TessikEncodeInit(&h, 0), 10117);
    EXPECT_EQ(h, nullptr);
  }
  g_fail_sbc_init = true;
  void* h = &g_fail_sbc_init;
  EXPECT_EQ(TessikDecodeInit(&h, 0), 10129);
  EXPECT_EQ(h, nullptr);
  // The first attempt got no memory and the wrapper does not record null, so the single entry is
  // the block of the second attempt, which must have been released again.
  ASSERT_EQ(g_layer_allocs.size(), 1u);
  EXPECT_EQ(g_layer_frees, g_layer_allocs);
}

TEST_F(TessikTest, HandleGoesThroughTheMemoryLayer) {
  void* h = nullptr;
  ASSERT_EQ(TessikEncodeInit(&h, 0), 0);
  EXPECT_EQ(g_layer_allocs, std::vector<void*>{h});
  ASSERT_EQ(TessikFini(h), 0);
  EXPECT_EQ(g_layer_frees, std::vector<void*>{h});
}

TEST_F(TessikTest, InitWritesTheFixedSettings) {
  for (bool encoder : {true, false}) {
    SCOPED_TRACE(encoder);
    Handle handle(encoder);
    // The handle block starts with libsbc's record.
    auto* sbc = static_cast<sbc_t*>(handle.h);
    EXPECT_EQ(sbc->flags, 0u);
    EXPECT_EQ(sbc->frequency, SBC_FREQ_16000);
    EXPECT_EQ(sbc->blocks, SBC_BLK_16);
    EXPECT_EQ(sbc->subbands, SBC_SB_8);
    EXPECT_EQ(sbc->mode, SBC_MODE_MONO);
    EXPECT_EQ(sbc->allocation, SBC_AM_LOUDNESS);
    EXPECT_EQ(sbc->bitpool, 28);
    EXPECT_EQ(sbc->endian, SBC_LE);
    // 16 blocks * 8 subbands * 2 bytes = 256. The frame is 4 header bytes, 4 bytes of scale
    // factors and 16 * 28 / 8 = 56 bytes of samples, together 64.
    EXPECT_EQ(sbc_get_codesize(sbc), 256u);
    EXPECT_EQ(sbc_get_frame_length(sbc), 64u);
  }
}

TEST_F(TessikTest, FramesAreLibsbcFramesScrambled) {
  const Bytes pcm = Tone(16000);
  Handle enc;
  const Bytes coded = Encode(enc.h, pcm.data(), pcm.size());
  ASSERT_EQ(coded.size(), pcm.size() / kBlock * kFrame);
  const Bytes plain = Unscrambled(coded);
  for (size_t i = 0; i < plain.size(); i += kFrame) {
    SCOPED_TRACE(i / kFrame);
    // The SBC header: sync byte 0x9C, then 0x31 for 16 kHz, 16 blocks, mono, loudness and 8
    // subbands, then the bitpool, 0x1C = 28. The scrambled frame must not show the sync byte.
    EXPECT_EQ(plain[i], 0x9C);
    EXPECT_EQ(plain[i + 1], 0x31);
    EXPECT_EQ(plain[i + 2], 0x1C);
    EXPECT_NE(coded[i], 0x9C);
  }
  Oracle oracle;
  EXPECT_EQ(plain, oracle.Encode(pcm));
}

TEST_F(TessikTest, PartialBlocksAreCarriedToTheNextCall) {
  const Bytes pcm = Tone(2 * 1024);
  Oracle oracle;
  const Bytes want = oracle.Encode(pcm);
  {
    Handle enc;
    EXPECT_TRUE(Encode(enc.h, pcm.data(), 255).empty());
    const Bytes one = Encode(enc.h, pcm.data() + 255, 1);
    EXPECT_EQ(Unscrambled(one), Bytes(want.begin(), want.begin() + kFrame));
  }
  {
    Handle enc;
    const Bytes two = Encode(enc.h, pcm.data(), 600);
    EXPECT_EQ(Unscrambled(two), Bytes(want.begin(), want.begin() + 2 * kFrame));
    // 88 bytes were kept: 168 more complete the third block, and nothing is left over.
    const Bytes third = Encode(enc.h, pcm.data() + 600, 168);
    EXPECT_EQ(Unscrambled(third), Bytes(want.begin() + 2 * kFrame, want.begin() + 3 * kFrame));
    EXPECT_EQ(Encode(enc.h, pcm.data() + 768, 256).size(), 64u);
  }
}

TEST_F(TessikTest, AStreamCutIntoPiecesCodesAsOneCall) {
  const Bytes pcm = Tone(8000);
  Handle whole_enc;
  const Bytes whole = Encode(whole_enc.h, pcm.data(), pcm.size());
  const struct {
    const char* name;
    std::vector<size_t> pieces;  // repeated until the stream ends
  } cuts[] = {
      {"one byte", {1}}, {"ones then a block", {1, 1, 1, 256}}, {"255", {255}}, {"257", {257}},
      {"20 ms", {640}},  {"mixed", {3, 1000, 1, 77, 512, 255}},
  };
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.name);
    Handle enc;
    Bytes got;
    size_t at = 0;
    for (size_t k = 0; at < pcm.size(); ++k) {
      // The list of pieces is cycled, and the last piece is cut to what remains. Pieces of 255
      // leave carries of 255, 254, 253 and so on, and pieces of 257 leave 1, 2, 3, so many
      // different carry lengths are met.
      const size_t n = std::min(cut.pieces[k % cut.pieces.size()], pcm.size() - at);
      const Bytes part = Encode(enc.h, pcm.data() + at, n);
      got.insert(got.end(), part.begin(), part.end());
      at += n;
    }
    EXPECT_EQ(got, whole);
  }
}

TEST_F(TessikTest, AtMostOneAllocationPerCallAndOnlyWithCarriedBytes) {
  const Bytes pcm = Tone(4096);
  Handle enc;
  Bytes out(20 * kFrame);
  int count = 0;
  const struct {
    size_t bytes;
    int allocations;
  } calls[] = {
      {512, 0},  // nothing carried before or after
      {100, 0},  // nothing carried before; 100 after
      {300, 1},  // joins 100 + 300: one block, 144 carried
      {112, 1},  // joins 144 + 112: one block, nothing carried
      {1024, 0},
  };
  size_t at = 0;
  for (const auto& c : calls) {
    SCOPED_TRACE(c.bytes);
    // A new spy per row keeps the counts to a single call. The rows with 0 also demand that
    // releasing the null joining pointer counts as no free.
    HeapSpy spy;
    ASSERT_EQ(TessikEncode(enc.h, pcm.data() + at, c.bytes, out.data(), &count), 0);
    EXPECT_EQ(spy.Count(HeapCall::kMalloc) + spy.Count(HeapCall::kRealloc), c.allocations);
    EXPECT_EQ(spy.Count(HeapCall::kFree), c.allocations);
    at += c.bytes;
  }
}

TEST_F(TessikTest, JoiningBufferFailureKeepsTheCarriedBytes) {
  const Bytes pcm = Tone(1024);
  Oracle oracle;
  const Bytes want = oracle.Encode(pcm);
  Handle enc;
  EXPECT_TRUE(Encode(enc.h, pcm.data(), 100).empty());
  Bytes out(4 * kFrame);
  int count = 77;
  {
    HeapSpy spy;
    spy.FailAfter(0);
    EXPECT_EQ(TessikEncode(enc.h, pcm.data() + 100, 156, out.data(), &count), 10101);
  }
  // Carry plus count past 32 bits: refused, carry kept (nothing is read).
  EXPECT_EQ(TessikEncode(enc.h, pcm.data() + 100, 0xffffffffu - 99, out.data(), &count), 10106);
  EXPECT_EQ(count, 77);
  // 100 kept + 156 new bytes make the first block. Matching libsbc's first frame shows that
  // neither refusal lost the carry or advanced the encoder.
  EXPECT_EQ(Unscrambled(Encode(enc.h, pcm.data() + 100, 156)),
            Bytes(want.begin(), want.begin() + kFrame));
}

TEST_F(TessikTest, RefusedBlockFreesTheJoiningBufferAndLeavesTheCountAlone) {
  const Bytes pcm = Tone(1024);
  Handle enc;
  EXPECT_TRUE(Encode(enc.h, pcm.data(), 10).empty());
  Bytes out(4 * kFrame);
  int count = 77;
  // Drops the records of the handle itself, leaving the joining buffer as the single entry to
  // compare.
  g_layer_allocs.clear();
  g_layer_frees.clear();
  // 10 + 700 bytes hold two whole blocks. The first is coded and the second refused, so the error
  // path is taken in the middle of the loop.
  g_sbc_encode_fail_at = 1;
  EXPECT_EQ(TessikEncode(enc.h, pcm.data() + 10, 700, out.data(), &count), 11900);
  EXPECT_EQ(count, 77);
  ASSERT_EQ(g_layer_allocs.size(), 1u);
  EXPECT_EQ(g_layer_frees, g_layer_allocs);
}

TEST_F(TessikTest, DecodeCodesWholeFramesOnly) {
  Handle dec;
  Bytes short_input(63, 0x5C);
  const Bytes before = short_input;
  uint8_t out[kBlock];
  int count = 77;
  // 63 bytes hold no whole frame: this succeeds with a count of 0 and leaves the decoder's state
  // fresh for the comparison below.
  EXPECT_EQ(TessikDecode(dec.h, short_input.data(), 63, out, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(short_input, before);

  const Bytes pcm = Tone(256);
  Handle enc;
  Bytes coded = Encode(enc.h, pcm.data(), pcm.size());
  ASSERT_EQ(coded.size(), 128u);
  coded.push_back(0x11);
  coded.push_back(0x22);
  const Bytes decoded = Decode(dec.h, coded);
  EXPECT_EQ(decoded.size(), 512u);
  // The input now holds the plain frames, which libsbc decodes to the same samples.
  Oracle oracle;
  const Bytes plain = oracle.Encode(pcm);
  EXPECT_EQ(Bytes(coded.begin(), coded.begin() + 128), plain);
  EXPECT_EQ(coded[128], 0x11);
  EXPECT_EQ(coded[129], 0x22);
  // A second record, so that decoding starts from a fresh state and not from the one the encoder
  // has used.
  Oracle decoder;
  EXPECT_EQ(decoded, decoder.Decode(plain));
}

TEST_F(TessikTest, RefusedFrameLeavesTheInputAsItCame) {
  const Bytes pcm = Tone(4 * 128);
  Handle enc;
  const Bytes good = Encode(enc.h, pcm.data(), pcm.size());
  // A valid SBC frame of other settings (4 blocks: 22 bytes, 64 PCM bytes), padded and scrambled.
  Oracle four_blocks(SBC_BLK_4);
  Bytes other = four_blocks.Encode(Tone(32));
  ASSERT_EQ(other.size(), 22u);
  other.resize(kFrame, 0);
  Scramble(other.data());
  const struct {
    const char* name;
    Bytes frame;
  } bad_frames[] = {
      {"not a frame", Bytes(kFrame, 0x00)},
      {"other settings", other},
  };
  for (const auto& bad : bad_frames) {
    SCOPED_TRACE(bad.name);
    // The bad frame goes in third of five. By then two frames have been unscrambled and decoded,
    // so the codec has to scramble three back, while the last two were not yet touched.
    Bytes input(good.begin(), good.begin() + 2 * kFrame);
    input.insert(input.end(), bad.frame.begin(), bad.frame.end());
    input.insert(input.end(), good.begin() + 2 * kFrame, good.end());
    const Bytes before = input;
    Handle dec;
    int status = 0;
    Decode(dec.h, input, &status);
    EXPECT_EQ(status, 11900);
    EXPECT_EQ(input, before);
  }
  // Handed over again without the bad frame, the same input decodes.
  Handle dec;
  Bytes retry = good;
  EXPECT_EQ(Decode(dec.h, retry).size(), 4u * kBlock);
}

// Signal-to-noise ratio of decoded against original, after the codec's delay of 73 samples.
double SnrDb(const Bytes& original, const Bytes& decoded) {
  constexpr int kDelay = 73;
  auto sample = [](const Bytes& b, size_t n) {
    // The cast to int16_t restores the sign: bytes FE FF give 65534, which becomes -2.
    return static_cast<double>(static_cast<int16_t>(b[2 * n] | (b[2 * n + 1] << 8)));
  };
  double signal = 0, noise = 0;
  // Stops 73 samples before the end, where the delayed output has no partner. The original is read
  // without a bound of its own, so it must be about as long as decoded; the caller asserts equal
  // sizes first.
  for (size_t n = 0; n + kDelay < decoded.size() / 2; ++n) {
    const double x = sample(original, n), y = sample(decoded, n + kDelay);
    signal += x * x;
    noise += (x - y) * (x - y);
  }
  return 10 * std::log10(signal / noise);
}

TEST_F(TessikTest, SpeechBandSignalsComeBackClean) {
  const struct {
    const char* name;
    Bytes pcm;
  } signals[] = {
      {"1 kHz tone", Signal(16000, 1000, 1000, -12)},
      {"100 Hz to 7 kHz sweep", Signal(32000, 100, 7000, -12)},
  };
  for (const auto& s : signals) {
    SCOPED_TRACE(s.name);
    Handle enc, dec;
    Bytes coded = Encode(enc.h, s.pcm.data(), s.pcm.size());
    const Bytes decoded = Decode(dec.h, coded);
    ASSERT_EQ(decoded.size(), s.pcm.size());
    const double snr = SnrDb(s.pcm, decoded);
    // 30 dB means that the noise has at most a thousandth of the signal's energy. Both signals
    // fill whole blocks (125 and 250), so nothing stays in the carry.
    EXPECT_GE(snr, 30.0);
    RecordProperty(s.name, std::to_string(snr));
  }
}

// The fuzz target's seeds are whole frames that decode, taken the way the target takes them.
TEST_F(TessikTest, FuzzSeedsDecode) {
  std::size_t seeds = 0;
  for (const auto& e : std::filesystem::directory_iterator(TESSIK_SEEDS_DIR)) {
    SCOPED_TRACE(e.path().filename().string());
    std::ifstream f(e.path(), std::ios::binary);
    Bytes in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_GT(in.size(), 1u);
    // The same rule as in the fuzz target: an odd first byte marks plain SBC frames, which are
    // scrambled before decoding.
    const bool plain = in[0] & 1;
    Bytes coded(in.begin() + 1, in.end());
    ASSERT_EQ(coded.size() % kFrame, 0u);
    if (plain) {
      for (size_t at = 0; at < coded.size(); at += kFrame) {
        uint16_t words[kFrame / 2];
        std::memcpy(words, &coded[at], sizeof words);
        kespScrambleWords(words, kFrame / 2);
        std::memcpy(&coded[at], words, sizeof words);
      }
    }
    Handle dec(false);
    EXPECT_EQ(Decode(dec.h, coded).size(), coded.size() / kFrame * kBlock);
    ++seeds;
  }
  // Without this, an empty seeds directory would pass.
  EXPECT_GT(seeds, 0u);
}

}  // namespace
