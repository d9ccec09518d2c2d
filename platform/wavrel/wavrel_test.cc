/*
 * Runs the dispatcher through its C calls, from WavrelInit over streams to WavrelFini, and checks
 * statuses, byte counts and coded bytes. Two fake codec libraries give output that the helpers can
 * compute exactly and counters that are read through dlsym, while the system's lossy codecs are
 * judged by how well a decoded tone correlates with the original. The fixture initialises the
 * dispatcher before a test and closes it afterwards. A test that calls WavrelFini itself therefore
 * has to initialise again, and a stream left open makes TearDown fail with WAVREL_EBUSY.
 */
#include "platform/wavrel/wavrel.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" int WavrelCApiRoundTrip(void);

namespace {

// The list's shape as the engine hands it over, with the two stand-ins in the places of the real
// transform and sub-band codec libraries; the other names are found as the system's codec
// libraries.
constexpr const char* kLibraries =
    "libspeex.so;libfake_ombrel.so;libopus.so;libfake_tessik.so;liblame.so;libamr.so;"
    "libamr_wb.so";

template <typename Fn>
Fn FakeSymbol(const char* lib, const char* name) {
  // RTLD_NOLOAD finds the library only if it is already loaded, so the counters read are those of
  // the copy the dispatcher uses.
  void* h = dlopen(lib, RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return nullptr;
  void* sym = dlsym(h, name);
  // Gives back only the reference taken above. The symbol stays usable as long as the dispatcher
  // keeps the library open, so it must not be kept past WavrelFini.
  dlclose(h);
  return reinterpret_cast<Fn>(sym);
}

// Gives -1 when the library or its counter is not found, so that a check for 0 open handles cannot
// pass by accident.
int OmbrelOpenHandles() {
  auto fn = FakeSymbol<int (*)()>("libfake_ombrel.so", "FakeOmbrelOpenHandles");
  return fn ? fn() : -1;
}
int TessikOpenHandles() {
  auto fn = FakeSymbol<int (*)()>("libfake_tessik.so", "FakeTessikOpenHandles");
  return fn ? fn() : -1;
}

// PCM of `frames` ombrel frames whose bytes differ frame by frame.
std::string Pcm(std::size_t bytes) {
  std::string s(bytes, '\0');
  // The term i * 7 alone repeats every 256 bytes, which would make frames 0 and 2 equal, since
  // 1280 is a multiple of 256. Adding the frame number makes byte 1280 a 2 where byte 0 is 0.
  for (std::size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>((i * 7 + i / 640) & 0xFF);
  return s;
}

// What the stand-in ombrel encoder makes of whole frames.
std::string FakeOmbrelCode(const std::string& pcm) {
  std::string out;
  // A partial frame at the end gives nothing. Each whole frame gives 40 bytes, one for every 16 of
  // PCM, so 1280 bytes code into 80.
  for (std::size_t f = 0; f + 640 <= pcm.size(); f += 640) {
    for (int k = 0; k < 40; ++k) out.push_back(static_cast<char>(pcm[f + 16 * k] ^ 0x5A));
  }
  return out;
}

struct Encoded {
  int status;
  std::string bytes;
};

Encoded Encode(WavrelInst* inst, const char* in, std::size_t len, unsigned room,
               const char* mode = "mode=7") {
  std::string out(room, '\0');
  // Goes in as the room and comes back as the length written. The resize below relies on that for
  // failed calls too, which is how a refused call shows up as zero bytes.
  unsigned out_len = room;
  int status = WavrelEncode(inst, in, static_cast<int>(len), out.data(), &out_len, mode);
  out.resize(out_len);
  return {status, out};
}

Encoded Decode(WavrelInst* inst, const std::string& in, int room) {
  std::string out(room, '\0');
  int out_len = room;
  int status = WavrelDecode(inst, in.data(), static_cast<int>(in.size()), out.data(), &out_len);
  out.resize(out_len);
  return {status, out};
}

class WavrelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(WavrelInit(kLibraries, ""), WAVREL_OK); }
  void TearDown() override { EXPECT_EQ(WavrelFini(), WAVREL_OK); }
  WavrelInst* Start(const char* alg, const char* params = "") {
    WavrelInst* inst = nullptr;
    // EXPECT, because gtest's ASSERT macros only work in functions returning void. A failed start
    // is therefore reported here but still returns to the caller.
    EXPECT_EQ(WavrelStart(&inst, alg, params), WAVREL_OK) << alg << " " << params;
    return inst;
  }
};

TEST_F(WavrelTest, OpensTheLibrariesItFindsAndSkipsTheOthers) {
  // Starts out non-null to show that a failed start overwrites the caller's pointer with null.
  WavrelInst* inst = reinterpret_cast<WavrelInst*>(1);
  EXPECT_EQ(WavrelStart(&inst, "opus-h8", "samplerate=8000"), WAVREL_EALGORITHM);
  EXPECT_EQ(inst, nullptr);
  EXPECT_EQ(WavrelStart(&inst, "amr-wb-fx", ""), WAVREL_EALGORITHM);
  WavrelInst* ombrel = Start("ombrel", "bandwidth=7000,bitrate=16000");
  WavrelInst* tessik = Start("tessik");
  ASSERT_NE(ombrel, nullptr);
  ASSERT_NE(tessik, nullptr);
  EXPECT_EQ(OmbrelOpenHandles(), 2);  // an encoder and a decoder per stream
  EXPECT_EQ(TessikOpenHandles(), 2);
  EXPECT_EQ(WavrelFini(), WAVREL_EBUSY);  // streams still open: nothing is closed
  EXPECT_EQ(WavrelEnd(ombrel), WAVREL_OK);
  EXPECT_EQ(WavrelEnd(tessik), WAVREL_OK);
  EXPECT_EQ(OmbrelOpenHandles(), 0);
  EXPECT_EQ(TessikOpenHandles(), 0);
  EXPECT_EQ(WavrelCApiRoundTrip(), 0);
}

TEST_F(WavrelTest, LifecycleErrors) {
  // A second WavrelInit is refused while the first is in force, even with the same list.
  EXPECT_EQ(WavrelInit(kLibraries, ""), WAVREL_EBUSY);
  EXPECT_EQ(WavrelStart(nullptr, "ombrel", ""), WAVREL_EBADARG);
  WavrelInst* inst = nullptr;
  EXPECT_EQ(WavrelStart(&inst, nullptr, ""), WAVREL_EBADARG);
  EXPECT_EQ(WavrelEnd(nullptr), WAVREL_EBADARG);
  ASSERT_EQ(WavrelFini(), WAVREL_OK);
  EXPECT_EQ(WavrelFini(), WAVREL_ENOTINIT);
  EXPECT_EQ(WavrelStart(&inst, "ombrel", ""), WAVREL_ENOTINIT);
  EXPECT_EQ(WavrelInit(nullptr, ""), WAVREL_EBADARG);
  // An empty list initialises a dispatcher that serves nothing.
  ASSERT_EQ(WavrelInit("", nullptr), WAVREL_OK);
  EXPECT_EQ(WavrelStart(&inst, "ombrel", ""), WAVREL_EALGORITHM);
  ASSERT_EQ(WavrelFini(), WAVREL_OK);
  ASSERT_EQ(WavrelInit(kLibraries, ""), WAVREL_OK);  // for TearDown
}

TEST_F(WavrelTest, OmbrelParameterText) {
  struct Case {
    const char* params;
    int want;
  };
  // Blanks around items, keys and values are dropped and the empty item after a trailing comma is
  // skipped. A bitrate of 8000 is a well-formed number that reaches the library, whereas the
  // bandwidth of 70000 is turned down with WAVREL_EPARAM.
  const Case cases[] = {
      {"", WAVREL_OK},
      {nullptr, WAVREL_OK},
      {"bandwidth=7000,bitrate=16000", WAVREL_OK},
      {" bitrate = 16000 , bandwidth=7000 ,", WAVREL_OK},
      {"samplerate=16000", WAVREL_OK},  // not an ombrel key: ignored
      {"bitrate=8000", 10129},          // the library's own refusal, passed on
      {"bitrate=abc", WAVREL_EPARAM},
      {"bandwidth=70000", WAVREL_EPARAM},
      {"bandwidth", WAVREL_EPARAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params ? c.params : "(null)");
    WavrelInst* inst = nullptr;
    EXPECT_EQ(WavrelStart(&inst, "ombrel", c.params), c.want);
    // Only the rows that start a stream have one to end. Ending it here lets the handle count
    // after the loop show leaks of the failed starts.
    if (inst != nullptr) {
      EXPECT_EQ(WavrelEnd(inst), WAVREL_OK);
    }
  }
  EXPECT_EQ(OmbrelOpenHandles(), 0);  // a failed start leaves no handle behind
}

TEST_F(WavrelTest, PartialFramesWaitForTheNextCall) {
  const std::string pcm = Pcm(640 * 3);
  WavrelInst* inst = Start("ombrel", "bandwidth=7000,bitrate=16000");
  // 100 bytes are less than a frame of 640: the call succeeds and writes nothing.
  Encoded a = Encode(inst, pcm.data(), 100, 9000);
  EXPECT_EQ(a.status, WAVREL_OK);
  EXPECT_EQ(a.bytes.size(), 0u);
  Encoded b = Encode(inst, pcm.data() + 100, 1200, 9000);  // 1300 bytes: two frames, 20 wait
  EXPECT_EQ(b.status, WAVREL_OK);
  EXPECT_EQ(b.bytes, FakeOmbrelCode(pcm.substr(0, 1280)));
  // Draining codes the 20 waiting bytes padded with silence.
  Encoded c = Encode(inst, nullptr, 0, 9000);
  EXPECT_EQ(c.status, WAVREL_OK);
  std::string last = pcm.substr(1280, 20);
  // Only samples 0 and 16 of the coded frame's source bytes fall within the 20 real bytes; the
  // other 38 coded bytes come from the padding.
  last.resize(640, '\0');
  EXPECT_EQ(c.bytes, FakeOmbrelCode(last));
  // Nothing waits any more.
  EXPECT_EQ(Encode(inst, nullptr, 0, 9000).bytes.size(), 0u);
  EXPECT_EQ(WavrelEnd(inst), WAVREL_OK);
}

TEST_F(WavrelTest, RoomTooSmallConsumesNothing) {
  const std::string pcm = Pcm(640 * 2);
  WavrelInst* inst = Start("ombrel");
  // Two frames need 2 * 40 = 80 bytes, so 79 is one short. Had this call kept its input, the next
  // one would have four frames to code and could not fit them into 80 bytes.
  Encoded small = Encode(inst, pcm.data(), pcm.size(), 79);
  EXPECT_EQ(small.status, WAVREL_EROOM);
  EXPECT_EQ(small.bytes.size(), 0u);
  Encoded ok = Encode(inst, pcm.data(), pcm.size(), 80);
  EXPECT_EQ(ok.status, WAVREL_OK);
  EXPECT_EQ(ok.bytes, FakeOmbrelCode(pcm));

  Encoded d = Decode(inst, ok.bytes, 1279);
  EXPECT_EQ(d.status, WAVREL_EROOM);
  d = Decode(inst, ok.bytes, 1280);
  EXPECT_EQ(d.status, WAVREL_OK);
  ASSERT_EQ(d.bytes.size(), 1280u);
  for (std::size_t j = 0; j < d.bytes.size(); ++j) {
    // The fake decoder repeats each coded byte 16 times. Byte 700 lies in frame 1 at offset 60,
    // whose group starts at 48, so it has to equal pcm[688].
    ASSERT_EQ(d.bytes[j], pcm[(j / 640) * 640 + ((j % 640) / 16) * 16]) << j;
  }
  EXPECT_EQ(WavrelEnd(inst), WAVREL_OK);
}

TEST_F(WavrelTest, LongInputIsHandedOverInBoundedCalls) {
  const std::string pcm = Pcm(640 * 2000);
  WavrelInst* inst = Start("ombrel");
  Encoded e = Encode(inst, pcm.data(), pcm.size(), 2000 * 40);
  ASSERT_EQ(e.status, WAVREL_OK);
  // The output of the separate library calls has to join up to what one pass over all 2000 frames
  // would give.
  EXPECT_EQ(e.bytes, FakeOmbrelCode(pcm));
  auto last_in = FakeSymbol<unsigned (*)()>("libfake_ombrel.so", "FakeOmbrelLastInSize");
  ASSERT_NE(last_in, nullptr);
  EXPECT_EQ(last_in(), 976u * 640u);  // 1024 frames, then the other 976
  EXPECT_EQ(WavrelEnd(inst), WAVREL_OK);
}

TEST_F(WavrelTest, CodecFailuresAndBadArguments) {
  std::string pcm = Pcm(640 * 2);
  pcm.replace(640, 4, "FAIL");  // the stand-in refuses a frame that starts like this
  WavrelInst* inst = Start("ombrel");
  // The first frame is good and the second is refused, and the library's own code is what the
  // caller gets.
  EXPECT_EQ(Encode(inst, pcm.data(), pcm.size(), 100).status, 10109);
  EXPECT_EQ(Encode(inst, pcm.data(), 640, 100, "quality=3").status, WAVREL_EPARAM);
  // A null mode text is accepted, and the stream still codes after the two failed calls above.
  EXPECT_EQ(Encode(inst, pcm.data(), 640, 100, nullptr).status, WAVREL_OK);
  unsigned room = 10;
  EXPECT_EQ(WavrelEncode(inst, pcm.data(), -1, pcm.data(), &room, ""), WAVREL_EBADARG);
  // Null input is only allowed with length 0, where it drains the stream.
  EXPECT_EQ(WavrelEncode(inst, nullptr, 5, pcm.data(), &room, ""), WAVREL_EBADARG);
  EXPECT_EQ(WavrelEncode(nullptr, pcm.data(), 5, pcm.data(), &room, ""), WAVREL_EBADARG);
  int droom = -1;
  EXPECT_EQ(WavrelDecode(inst, pcm.data(), 40, pcm.data(), &droom), WAVREL_EBADARG);
  EXPECT_EQ(WavrelEnd(inst), WAVREL_OK);
}

TEST_F(WavrelTest, TessikDecodingLeavesTheCallersInputAlone) {
  WavrelInst* inst = Start("tessik");
  std::string pcm = Pcm(256 * 3 + 10);
  Encoded e = Encode(inst, pcm.data(), pcm.size(), 7200);
  ASSERT_EQ(e.status, WAVREL_OK);
  // Each 256-byte frame codes into 64 bytes; the 10 bytes left over wait in the stream.
  ASSERT_EQ(e.bytes.size(), 3u * 64u);
  const std::string coded = e.bytes;
  std::string in = coded;
  Encoded d = Decode(inst, in.substr(0, 100), 192000);  // one frame, 36 bytes wait
  ASSERT_EQ(d.status, WAVREL_OK);
  EXPECT_EQ(in, coded);
  ASSERT_EQ(d.bytes.size(), 256u);
  // Each coded byte comes back as four equal bytes, so byte 7 has to equal pcm[4].
  for (std::size_t j = 0; j < 256; ++j) ASSERT_EQ(d.bytes[j], pcm[(j / 4) * 4]) << j;
  // The remaining 92 bytes join the 36 that wait, making 128: two coded frames, or 512 bytes of
  // PCM.
  d = Decode(inst, in.substr(100), 192000);
  EXPECT_EQ(d.status, WAVREL_OK);
  EXPECT_EQ(d.bytes.size(), 512u);
  EXPECT_EQ(WavrelEnd(inst), WAVREL_OK);
}

TEST_F(WavrelTest, StreamsRunConcurrently) {
  const std::string pcm = Pcm(640 * 50);
  const std::string want = FakeOmbrelCode(pcm);
  std::vector<std::thread> threads;
  // Sized before the threads start, so the strings never move, and each thread writes only its own
  // element without a lock.
  std::vector<std::string> got(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      WavrelInst* inst = nullptr;
      // A thread that cannot start its stream leaves its result empty, which the checks after the
      // joins report.
      if (WavrelStart(&inst, t % 2 ? "tessik" : "ombrel", "") != WAVREL_OK) return;
      // 333 divides neither frame size, so partial frames keep waiting in every stream while the
      // others run. Bytes straying between streams would change the result.
      for (std::size_t off = 0; off < pcm.size(); off += 333) {
        std::size_t n = std::min<std::size_t>(333, pcm.size() - off);
        got[t] += Encode(inst, pcm.data() + off, n, 9000).bytes;
      }
      WavrelEnd(inst);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(got[0], want);
  EXPECT_EQ(got[2], want);
  // 32000 bytes are exactly 125 tessik frames, so 8000 coded bytes are due without draining.
  EXPECT_EQ(got[1].size(), pcm.size() / 256 * 64);
}

// A tone of `ms` milliseconds at `rate` Hz as PCM.
std::string Tone(int rate, int ms) {
  std::string s;
  // 40 ms at 16000 Hz are 640 samples, or 1280 bytes.
  const int n = rate * ms / 1000;
  for (int i = 0; i < n; ++i) {
    auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * i / rate));
    s.append(reinterpret_cast<const char*>(&v), 2);
  }
  return s;
}

std::vector<double> Samples(const std::string& pcm) {
  std::vector<double> out(pcm.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int16_t v;
    // Copied rather than cast, because the bytes of a string need not be aligned for int16_t.
    std::memcpy(&v, pcm.data() + 2 * i, 2);
    out[i] = v;
  }
  return out;
}

// The best normalised correlation of `got` against `want` over lags up to `max_lag` samples,
// over the middle half of `want` (the codecs delay the signal and need frames to settle).
double BestCorrelation(const std::string& want, const std::string& got, std::size_t max_lag) {
  const std::vector<double> a = Samples(want), b = Samples(got);
  const std::size_t from = a.size() / 4, to = a.size() * 3 / 4;
  double best = 0;
  for (std::size_t lag = 0; lag <= max_lag; ++lag) {
    double ab = 0, aa = 0, bb = 0;
    // A short `got` only shortens the sums. When no sample overlaps, they stay 0 and the lag is
    // passed over below.
    for (std::size_t i = from; i < to && i + lag < b.size(); ++i) {
      ab += a[i] * b[i + lag];
      aa += a[i] * a[i];
      bb += b[i + lag] * b[i + lag];
    }
    // Dividing by the energies makes loudness irrelevant: a copy at half volume still gives 1. An
    // inverted signal gives a negative value and never raises `best` above 0.
    if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
  }
  return best;
}

TEST_F(WavrelTest, SystemCodecsRoundTripATone) {
  struct Case {
    const char* alg;
    const char* params;
    const char* mode;
    int rate;
    std::size_t frame;  // PCM bytes per coded frame (0: not framed)
    // Counted in samples: 400 at 8 kHz, 800 at 16 kHz and 1200 at 24 kHz are all 50 ms. The rows
    // for lame allow 3000, as its encoder holds samples back.
    std::size_t max_lag;
  };
  const Case cases[] = {
      {"speex", "", "mode=7", 8000, 320, 400},
      {"speex-wb", "", "mode=7", 16000, 640, 800},
      {"opus", "", "mode=8000", 8000, 320, 400},
      {"opus-wb", "", "mode=16000", 16000, 640, 800},
      {"opus-swb", "", "mode=24000", 24000, 960, 1200},
      {"lame", "samplerate=16000", "mode=7", 16000, 0, 3000},
      {"lame", "samplerate=8000", "mode=7", 8000, 0, 3000},
      {"amr", "", "mode=7", 8000, 320, 400},
      {"amr", "", "mode=0", 8000, 320, 400},
      {"amr-wb", "", "mode=8", 16000, 640, 800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.alg) + " " + c.params + " " + c.mode);
    WavrelInst* inst = Start(c.alg, c.params);
    ASSERT_NE(inst, nullptr);
    const std::string pcm = Tone(c.rate, 1000);
    // Handed over in uneven pieces: partial frames wait for the next call.
    std::string coded;
    // An odd step also cuts 16-bit samples in half between two calls.
    for (std::size_t off = 0; off < pcm.size(); off += 999) {
      const std::size_t n = std::min<std::size_t>(999, pcm.size() - off);
      Encoded e = Encode(inst, pcm.data() + off, n, 2 * 999 + 7200, c.mode);
      ASSERT_EQ(e.status, WAVREL_OK);
      coded += e.bytes;
    }
    // One second is exactly 50 frames of 20 ms for the framed codecs, so nothing waits at the end.
    // Only lame has to be flushed.
    if (c.frame == 0) {
      Encoded flush = Encode(inst, nullptr, 0, 32768, c.mode);
      ASSERT_EQ(flush.status, WAVREL_OK);
      coded += flush.bytes;
    }
    ASSERT_FALSE(coded.empty());
    EXPECT_LT(coded.size(), pcm.size() / 2);
    // Decoded in pieces that cut coded frames apart.
    std::string back;
    for (std::size_t off = 0; off < coded.size(); off += 37) {
      Encoded d = Decode(inst, coded.substr(off, 37), 192000);
      // A piece that completes no frame still has to succeed, with whatever it decodes, possibly
      // nothing.
      ASSERT_EQ(d.status, WAVREL_OK) << off;
      back += d.bytes;
    }
    if (c.frame != 0) {
      EXPECT_EQ(back.size(), pcm.size() / c.frame * c.frame);
    } else {
      // lame's output length does not follow the input frame by frame, so at least nine tenths is
      // asked for: 28800 of 32000 bytes at 16 kHz.
      EXPECT_GE(back.size(), pcm.size() * 9 / 10);
    }
    EXPECT_GT(BestCorrelation(pcm, back, c.max_lag), 0.8);
    EXPECT_EQ(WavrelEnd(inst), WAVREL_OK);
  }
}

TEST_F(WavrelTest, SystemCodecsRefuseBadModesAndBrokenStreams) {
  struct Case {
    const char* alg;
    const char* mode;
    std::string coded;  // decoded after encoding one frame with `mode`
    int encode_want;
    // Not looked at in rows whose `coded` is empty, since those skip decoding.
    int decode_want;
  };
  // The broken bytes worked out: 0x78 is 0111 1000, a clear first bit and then 1111, sub-mode 15.
  // The opus length 05 00 is 1280 with the high byte first. For amr, 0x50 shifted right by 3 is
  // 10. Strings holding a zero byte need the explicit length, or they would end at it.
  const Case cases[] = {
      {"speex", "mode=11", "", WAVREL_EPARAM, WAVREL_OK},
      {"speex", "mode=", "\xff", WAVREL_OK, WAVREL_EDATA},  // a set first bit: no frame
      {"speex", "mode=3", std::string("\x78", 1), WAVREL_OK, WAVREL_EDATA},        // sub-mode 15
      {"opus", "mode=8000", std::string("\0\0", 2), WAVREL_OK, WAVREL_EDATA},      // length 0
      {"opus", "mode=8000", std::string("\x05\x00", 2), WAVREL_OK, WAVREL_EDATA},  // too long
      {"amr", "mode=8", "", WAVREL_EPARAM, WAVREL_OK},
      {"amr", "mode=x", "", WAVREL_EPARAM, WAVREL_OK},
      {"amr", "", "\x50", WAVREL_OK, WAVREL_EDATA},  // frame type 10
      {"amr-wb", "mode=9", "", WAVREL_EPARAM, WAVREL_OK},
  };
  const std::string pcm = Tone(16000, 40);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.alg) + " " + c.mode);
    WavrelInst* inst = Start(c.alg);
    ASSERT_NE(inst, nullptr);
    // 640 bytes are two frames at 8 kHz and one for amr-wb, so each row has a whole frame for its
    // mode to apply to.
    EXPECT_EQ(Encode(inst, pcm.data(), 640, 9000, c.mode).status, c.encode_want);
    if (!c.coded.empty()) {
      EXPECT_EQ(Decode(inst, c.coded, 192000).status, c.decode_want);
    }
    EXPECT_EQ(WavrelEnd(inst), WAVREL_OK);
  }
  WavrelInst* inst = nullptr;
  // The rate is read when the stream starts, so a bad one fails here and leaves no stream to end.
  EXPECT_EQ(WavrelStart(&inst, "lame", "samplerate=abc"), WAVREL_EPARAM);
}

TEST_F(WavrelTest, SystemCodecDecodingWithTooLittleRoomConsumesNothing) {
  WavrelInst* inst = Start("amr");
  const std::string pcm = Tone(8000, 100);  // five frames
  Encoded e = Encode(inst, pcm.data(), pcm.size(), 9000, "mode=7");
  ASSERT_EQ(e.status, WAVREL_OK);
  // One byte short of five frames refuses the whole call instead of decoding four. Had the input
  // been kept, the next call would have ten frames and no room for them.
  EXPECT_EQ(Decode(inst, e.bytes, 5 * 320 - 1).status, WAVREL_EROOM);
  Encoded d = Decode(inst, e.bytes, 5 * 320);
  EXPECT_EQ(d.status, WAVREL_OK);
  EXPECT_EQ(d.bytes.size(), 5u * 320u);
  EXPECT_EQ(WavrelEnd(inst), WAVREL_OK);
}

}  // namespace
