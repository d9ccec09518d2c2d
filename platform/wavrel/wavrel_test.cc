#include "platform/wavrel/wavrel.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

extern "C" int WavrelCApiRoundTrip(void);

namespace {

// The list's shape as the engine hands it over, with the two stand-ins in the places of the real
// codec libraries; only they (and libspeex.so, which serves no algorithm) can be found on the
// test's library path.
constexpr const char* kLibraries =
    "libspeex.so;libfake_ombrel.so;libopus.so;libfake_tessik.so;liblame.so;libamr.so;"
    "libamr_wb.so";

template <typename Fn>
Fn FakeSymbol(const char* lib, const char* name) {
  void* h = dlopen(lib, RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return nullptr;
  void* sym = dlsym(h, name);
  dlclose(h);
  return reinterpret_cast<Fn>(sym);
}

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
  for (std::size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>((i * 7 + i / 640) & 0xFF);
  return s;
}

// What the stand-in ombrel encoder makes of whole frames.
std::string FakeOmbrelCode(const std::string& pcm) {
  std::string out;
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
  void TearDown() override {
    EXPECT_EQ(WavrelFini(), WAVREL_OK);
  }
  WavrelInst* Start(const char* alg, const char* params = "") {
    WavrelInst* inst = nullptr;
    EXPECT_EQ(WavrelStart(&inst, alg, params), WAVREL_OK) << alg << " " << params;
    return inst;
  }
};

TEST_F(WavrelTest, OpensTheLibrariesItFindsAndSkipsTheOthers) {
  WavrelInst* inst = reinterpret_cast<WavrelInst*>(1);
  EXPECT_EQ(WavrelStart(&inst, "opus-h8", "samplerate=8000"), WAVREL_EALGORITHM);
  EXPECT_EQ(inst, nullptr);
  EXPECT_EQ(WavrelStart(&inst, "speex", ""), WAVREL_EALGORITHM);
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
    if (inst != nullptr) {
      EXPECT_EQ(WavrelEnd(inst), WAVREL_OK);
    }
  }
  EXPECT_EQ(OmbrelOpenHandles(), 0);  // a failed start leaves no handle behind
}

TEST_F(WavrelTest, PartialFramesWaitForTheNextCall) {
  const std::string pcm = Pcm(640 * 3);
  WavrelInst* inst = Start("ombrel", "bandwidth=7000,bitrate=16000");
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
  last.resize(640, '\0');
  EXPECT_EQ(c.bytes, FakeOmbrelCode(last));
  // Nothing waits any more.
  EXPECT_EQ(Encode(inst, nullptr, 0, 9000).bytes.size(), 0u);
  EXPECT_EQ(WavrelEnd(inst), WAVREL_OK);
}

TEST_F(WavrelTest, RoomTooSmallConsumesNothing) {
  const std::string pcm = Pcm(640 * 2);
  WavrelInst* inst = Start("ombrel");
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
    ASSERT_EQ(d.bytes[j], pcm[(j / 640) * 640 + ((j % 640) / 16) * 16]) << j;
  }
  EXPECT_EQ(WavrelEnd(inst), WAVREL_OK);
}

TEST_F(WavrelTest, LongInputIsHandedOverInBoundedCalls) {
  const std::string pcm = Pcm(640 * 2000);
  WavrelInst* inst = Start("ombrel");
  Encoded e = Encode(inst, pcm.data(), pcm.size(), 2000 * 40);
  ASSERT_EQ(e.status, WAVREL_OK);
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
  EXPECT_EQ(Encode(inst, pcm.data(), pcm.size(), 100).status, 10109);
  EXPECT_EQ(Encode(inst, pcm.data(), 640, 100, "quality=3").status, WAVREL_EPARAM);
  EXPECT_EQ(Encode(inst, pcm.data(), 640, 100, nullptr).status, WAVREL_OK);
  unsigned room = 10;
  EXPECT_EQ(WavrelEncode(inst, pcm.data(), -1, pcm.data(), &room, ""), WAVREL_EBADARG);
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
  ASSERT_EQ(e.bytes.size(), 3u * 64u);
  const std::string coded = e.bytes;
  std::string in = coded;
  Encoded d = Decode(inst, in.substr(0, 100), 192000);  // one frame, 36 bytes wait
  ASSERT_EQ(d.status, WAVREL_OK);
  EXPECT_EQ(in, coded);
  ASSERT_EQ(d.bytes.size(), 256u);
  for (std::size_t j = 0; j < 256; ++j) ASSERT_EQ(d.bytes[j], pcm[(j / 4) * 4]) << j;
  d = Decode(inst, in.substr(100), 192000);
  EXPECT_EQ(d.status, WAVREL_OK);
  EXPECT_EQ(d.bytes.size(), 512u);
  EXPECT_EQ(WavrelEnd(inst), WAVREL_OK);
}

TEST_F(WavrelTest, StreamsRunConcurrently) {
  const std::string pcm = Pcm(640 * 50);
  const std::string want = FakeOmbrelCode(pcm);
  std::vector<std::thread> threads;
  std::vector<std::string> got(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      WavrelInst* inst = nullptr;
      if (WavrelStart(&inst, t % 2 ? "tessik" : "ombrel", "") != WAVREL_OK) return;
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
  EXPECT_EQ(got[1].size(), pcm.size() / 256 * 64);
}

}  // namespace
