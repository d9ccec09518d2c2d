/*
 * Tests the dispatcher codec at two levels. The first tests put FakeWavrel under qorvCodec and
 * check the exact calls it makes: room, mode string, number of calls and the handling of each
 * status. The registry tests open codecs by name through the real dispatcher and compare the
 * result with expected sizes, or with the bytes a plug-in gives when its own entry points are
 * called directly. Those direct calls find a plug-in only if it is already loaded, so the stream
 * is opened through the registry first.
 */
#include "vemor/codec/qorv_codec.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vemor::codec {
namespace {

// Records every call and answers with programmed statuses; each call writes `fill` bytes.
class FakeWavrel : public Wavrel {
 public:
  // One entry for each Start, Encode, Decode, End or Fini, in call order; Init is not recorded, so
  // it never shifts the counts the tests compare.
  struct Call {
    std::string fn;
    // False for an Encode call with null input, which is how a flush is told from a block.
    bool has_input = false;
    int in_len = 0;
    // The value of *out_len on entry, taken before the fake overwrites it with the length written.
    long long room = 0;
    std::string text;  // algorithm+params, or mode
  };
  std::vector<Call> calls;
  int start_status = 0, encode_status = 0, flush_status = 0, decode_status = 0, end_status = 0;
  int init_status = 0;
  std::string init_libs;
  // Capped at the room of the call; the default of 3 makes an encoded block "eee".
  unsigned fill = 3;
  // Never dereferenced: the calls only compare it, to prove that the codec passes back the handle
  // it was given.
  WavrelInst* handle = reinterpret_cast<WavrelInst*>(0x1234);

  int Init(const char* libraries, const char*) override {
    init_libs = libraries;
    return init_status;
  }
  // A failing start writes a null handle, and the name and parameters are joined with a bar so
  // that one comparison covers both.
  int Start(WavrelInst** inst, const char* algorithm, const char* params) override {
    calls.push_back({"start", false, 0, 0, std::string(algorithm) + "|" + params});
    *inst = start_status == 0 ? handle : nullptr;
    return start_status;
  }
  int Encode(WavrelInst* inst, const char* in, int in_len, char* out, unsigned int* out_len,
             const char* mode) override {
    EXPECT_EQ(inst, handle);
    calls.push_back({"encode", in != nullptr, in_len, *out_len, mode});
    unsigned n = fill < *out_len ? fill : *out_len;
    // Different letters for a block and for a flush let a test see in the result which call wrote
    // what, and in which order.
    for (unsigned i = 0; i < n; ++i) out[i] = in ? 'e' : 'f';
    *out_len = n;
    // Separate statuses allow the block to fail while the flush succeeds, and the other way round.
    return in ? encode_status : flush_status;
  }
  int Decode(WavrelInst* inst, const char*, int in_len, char* out, int* out_len) override {
    EXPECT_EQ(inst, handle);
    calls.push_back({"decode", true, in_len, *out_len, ""});
    int n = static_cast<int>(fill) < *out_len ? static_cast<int>(fill) : *out_len;
    for (int i = 0; i < n; ++i) out[i] = 'd';
    *out_len = n;
    return decode_status;
  }
  int End(WavrelInst* inst) override {
    EXPECT_EQ(inst, handle);
    calls.push_back({"end", false, 0, 0, ""});
    return end_status;
  }
  int Fini() override {
    calls.push_back({"fini", false, 0, 0, ""});
    return 0;
  }
};

// The fields are filled by position: `rate` comes back in the mode string and `params` goes to
// Start.
aucdesc Desc(const char* auc, const char* rate, const char* params = "") {
  return aucdesc{auc, rate, "16000", params, ""};
}

std::unique_ptr<CodecState> Start(const qorvCodec& c, const aucdesc& d) {
  auto r = c.start(d);
  EXPECT_TRUE(r.ok()) << r.status().text();
  return r.ok() ? std::move(*r) : nullptr;
}

TEST(QorvCodecTest, RoomsHandedToTheDispatcher) {
  // 2 x 1000 + 7200.
  EXPECT_EQ(WavrelEncodeRoom(1000), 9200);
  // 640 x 100 is only 64000, so the floor of 192000 applies.
  EXPECT_EQ(WavrelDecodeRoom(100), 192000);
  // 640 x 2000 = 1280000, against 96000 + 192000 = 288000 from the other formula.
  EXPECT_EQ(WavrelDecodeRoom(2000), 1280000);
  EXPECT_EQ(WavrelDecodeRoom(1), 192000);

  // Declared before the state and so destroyed after it: the state's destructor may still call End
  // on the fake.
  FakeWavrel w;
  qorvCodec c("opus-wb", w);
  auto s = Start(c, Desc("opus-wb", "16000"));
  ASSERT_NE(s, nullptr);
  auto e = c.encode(s.get(), std::string(1000, 'x'), false);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e, "eee");
  auto d = c.decode(s.get(), std::string(100, 'x'), false);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, "ddd");
  d = c.decode(s.get(), std::string(2000, 'x'), true);
  ASSERT_TRUE(d.ok());
  // The start, one encode and two decodes.
  ASSERT_EQ(w.calls.size(), 4u);
  // Nothing follows the bar, because empty parameters are passed on as an empty string.
  EXPECT_EQ(w.calls[0].text, "opus-wb|");
  EXPECT_EQ(w.calls[1].room, 9200);
  EXPECT_EQ(w.calls[1].in_len, 1000);
  EXPECT_EQ(w.calls[1].text, "mode=16000");
  EXPECT_EQ(w.calls[2].room, 192000);
  EXPECT_EQ(w.calls[3].room, 1280000);
  EXPECT_TRUE(c.stop(s.get()).ok());
  EXPECT_EQ(w.calls.back().fn, "end");
  s.reset();  // already ended: destroying the state does not end it again
  EXPECT_EQ(w.calls.size(), 5u);
}

TEST(QorvCodecTest, EmptyBlocksMakeNoCall) {
  FakeWavrel w;
  qorvCodec c("lame", w);
  auto s = Start(c, Desc("lame", "7", "samplerate=8000"));
  ASSERT_TRUE(c.encode(s.get(), "", true).ok());
  ASSERT_TRUE(c.decode(s.get(), "", true).ok());
  // Only the start was recorded: `last` on an empty block does not flush, not even for "lame".
  ASSERT_EQ(w.calls.size(), 1u);
  EXPECT_EQ(w.calls[0].text, "lame|samplerate=8000");
}

TEST(QorvCodecTest, LameFlushesOnceAtTheLastBlock) {
  FakeWavrel w;
  qorvCodec lame("lame", w);
  auto s = Start(lame, Desc("lame", "7"));
  auto r = lame.encode(s.get(), "pcm", false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(w.calls.size(), 2u);  // no flush before the end
  r = lame.encode(s.get(), "pcm", true);
  ASSERT_TRUE(r.ok());
  // The output of the block comes first, and the flushed bytes are appended to it.
  EXPECT_EQ(*r, "eeefff");
  // The start, the two blocks and one flush, which is therefore entry 3.
  ASSERT_EQ(w.calls.size(), 4u);
  EXPECT_FALSE(w.calls[3].has_input);
  EXPECT_EQ(w.calls[3].in_len, 0);
  EXPECT_EQ(w.calls[3].room, 32768);
  EXPECT_EQ(w.calls[3].text, "mode=7");

  // The flush is made even when the block failed; the result carries the failure.
  w.encode_status = 77;
  r = lame.encode(s.get(), "pcm", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), 77);
  EXPECT_EQ(r.status().text(), "wavrel encode fail");
  // The four earlier calls plus the failed block and its flush.
  EXPECT_EQ(w.calls.size(), 6u);
  w.encode_status = 0;
  w.flush_status = 78;
  // The block itself succeeds this time, but its "eee" is dropped and the caller gets only the
  // status of the flush.
  r = lame.encode(s.get(), "pcm", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), 78);

  FakeWavrel w2;
  qorvCodec opus("opus", w2);
  auto s2 = Start(opus, Desc("opus", "8000"));
  ASSERT_TRUE(opus.encode(s2.get(), "pcm", true).ok());
  EXPECT_EQ(w2.calls.size(), 2u);  // only "lame" flushes
}

TEST(QorvCodecTest, DispatcherFailures) {
  FakeWavrel w;
  qorvCodec c("ombrel", w);
  w.start_status = 5;
  auto bad = c.start(Desc("ombrel", "7", "bandwidth=7000,bitrate=16000"));
  ASSERT_FALSE(bad.ok());
  // The code is the dispatcher's own status, while the text is the codec's.
  EXPECT_EQ(bad.status().code(), 5);
  EXPECT_EQ(bad.status().text(), "wavrel start fail");
  w.start_status = 0;

  auto s = Start(c, Desc("ombrel", "7"));
  w.decode_status = 9;
  auto d = c.decode(s.get(), "x", false);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.status().code(), 9);
  EXPECT_EQ(d.status().text(), "wavrel decode fail");
  w.end_status = 11;
  base::Status st = c.stop(s.get());
  EXPECT_EQ(st.code(), 11);
  EXPECT_EQ(st.text(), "wavrel stop fail");
  // The handle was cleared although End failed, so destroying the state must not add a second
  // "end".
  s.reset();
  int ends = 0;
  for (const auto& call : w.calls) ends += call.fn == "end";
  EXPECT_EQ(ends, 1);  // the failed start was never ended; the stopped stream once

  w.fill = 0;
  // The argument is false exactly when the init succeeded, so this line expects success.
  EXPECT_FALSE(qorvAucInit("a;b", "", w).ok() != true);
  EXPECT_EQ(w.init_libs, "a;b");
  w.init_status = 3;
  base::Status init = qorvAucInit("a;b", "", w);
  EXPECT_EQ(init.text(), "Wavrel init fail with 3");
}

TEST(QorvCodecTest, OversizedDecodeBlockIsRefusedWithoutACall) {
  FakeWavrel w;
  qorvCodec c("amr", w);
  auto s = Start(c, Desc("amr", "7"));
  // 1048577 bytes, one more than the limit.
  const std::string big(kMaxWavrelDecodeBlock + 1, 'x');
  auto d = c.decode(s.get(), big, false);
  ASSERT_FALSE(d.ok());
  // The fake would have answered 0, so this code comes from the codec's own length check.
  EXPECT_EQ(d.status().code(), 10043);
  EXPECT_EQ(d.status().text(), "wavrel decode fail");
  // Just the start: the block never reached the dispatcher.
  EXPECT_EQ(w.calls.size(), 1u);
  // Dropping one byte leaves exactly 1048576.
  auto ok = c.decode(s.get(), big.substr(1), false);  // at the limit: still decoded
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(w.calls.back().room, 640 * kMaxWavrelDecodeBlock);
}

// Through the real dispatcher and the codec plug-ins, opened by name as the service opens them.
class QorvRegistryTest : public ::testing::Test {
 protected:
  // Runs before each test, so CodecInit must also succeed when an earlier test in the same process
  // has already called it.
  void SetUp() override { ASSERT_TRUE(CodecInit().ok()); }
};

// An entry point of a plug-in that the dispatcher has opened.
template <typename Fn>
Fn PluginSymbol(const char* lib, const char* name) {
  // RTLD_NOLOAD gives a handle only for a library that is already in the process, so this lookup
  // cannot hide that the dispatcher failed to open one.
  void* h = dlopen(lib, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(h, nullptr) << lib;
  if (h == nullptr) return nullptr;
  void* sym = dlsym(h, name);
  // Drops just the reference taken above; the symbol stays valid as long as the dispatcher keeps
  // the library open.
  dlclose(h);
  EXPECT_NE(sym, nullptr) << name;
  return reinterpret_cast<Fn>(sym);
}

// Makes 16-bit samples, low byte first. The same length gives the same bytes each time, which the
// comparisons between two encoders depend on. With an odd length the last byte stays zero.
std::string Speechlike(std::size_t bytes) {
  std::string s(bytes, '\0');
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    const int v = static_cast<int>(6000 * ((i / 2 * 37 % 200) - 100) / 100);
    s[i] = static_cast<char>(v & 0xFF);
    s[i + 1] = static_cast<char>((v >> 8) & 0xFF);
  }
  return s;
}

// What a plug-in's own entry points make of `in` on a fresh handle.
using InitFn = int (*)(void**, long, short);
using CodeFn = int (*)(void*, const void*, unsigned, void*, unsigned*);
std::string OmbrelOwn(bool decode, const std::string& in) {
  auto init =
      PluginSymbol<InitFn>("libombrel.so", decode ? "LibOmbrelDecodeInit" : "LibOmbrelEncodeInit");
  auto code =
      PluginSymbol<CodeFn>("libombrel.so", decode ? "LibOmbrelDecoder" : "LibOmbrelEncoder");
  auto fini = PluginSymbol<int (*)(void*)>("libombrel.so", "LibOmbrelFini");
  // PluginSymbol has already recorded the failure; the empty result only avoids a call through a
  // null pointer.
  if (!init || !code || !fini) return "";
  void* h = nullptr;
  EXPECT_EQ(init(&h, 16000, 7000), 0);
  // When decoding, each 40 coded bytes become 640 bytes of PCM, with one frame to spare: 120 bytes
  // get 2560 for a result of 1920. When encoding, the output is far smaller than this. The call is
  // not told the room, so the buffer must be large enough beforehand.
  std::string out(in.size() / 40 * 640 + 640, '\0');
  unsigned n = 0;
  EXPECT_EQ(code(h, in.data(), static_cast<unsigned>(in.size()), out.data(), &n), 0);
  EXPECT_EQ(fini(h), 0);
  out.resize(n);
  return out;
}

TEST_F(QorvRegistryTest, CodesThroughTheDispatcher) {
  auto ombrel = NewAucodec("ombrel", "16000", "");
  ASSERT_TRUE(ombrel.ok()) << ombrel.status().text();
  // Three frames of 640 bytes, which become 120 coded bytes.
  const std::string pcm = Speechlike(1920);
  // 1300 = 2 x 640 + 20, so the cut falls inside the third frame on purpose.
  auto coded = (*ombrel)->Encode(pcm.substr(0, 1300), false);
  ASSERT_TRUE(coded.ok()) << coded.status().text();
  EXPECT_EQ(coded->size(), 80u);  // two frames; 20 bytes wait inside the stream
  const std::string own = OmbrelOwn(false, pcm);
  EXPECT_EQ(*coded, own.substr(0, 80));
  auto rest = (*ombrel)->Encode(pcm.substr(1300), false);  // the waiting bytes continue the stream
  ASSERT_TRUE(rest.ok());
  // The 20 waiting bytes and these 620 make up the third frame, and its 40 coded bytes must equal
  // those of an encoder that got all the PCM at once.
  EXPECT_EQ(*rest, own.substr(80));
  auto back = (*ombrel)->Decode(own, false);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->size(), 1920u);
  // The stream has already encoded, yet it must decode just like a fresh decoder handle.
  EXPECT_EQ(*back, OmbrelOwn(true, own));
  auto d = (*ombrel)->Decode(std::string(kMaxWavrelDecodeBlock + 1, 'x'), false);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.status().code(), 10043);
  EXPECT_TRUE(CloseAucodec(ombrel->get()).ok());
  // The plug-in serves 16000 bit/s at 7000 Hz only.
  WavrelInst* wide = nullptr;
  // Calls the seam directly, so that the test can choose the parameter string itself.
  EXPECT_EQ(Wavrel::Library().Start(&wide, "ombrel", "bandwidth=14000,bitrate=16000"), 10129);
  EXPECT_EQ(wide, nullptr);

  auto tessik = NewAucodec("tessik", "16000", "");
  ASSERT_TRUE(tessik.ok());
  auto t = (*tessik)->Encode(pcm.substr(0, 512), true);
  ASSERT_TRUE(t.ok());
  // 512 bytes of PCM become 128, a ratio of 4 to 1.
  ASSERT_EQ(t->size(), 128u);
  using TInit = int (*)(void**, int);
  using TCode = int (*)(void*, const void*, unsigned, void*, int*);
  auto tinit = PluginSymbol<TInit>("libtessik.so", "TessikEncodeInit");
  auto tencode = PluginSymbol<TCode>("libtessik.so", "TessikEncode");
  auto tfini = PluginSymbol<int (*)(void*)>("libtessik.so", "TessikFini");
  ASSERT_TRUE(tinit && tencode && tfini);
  void* h = nullptr;
  ASSERT_EQ(tinit(&h, 0), 0);
  std::string own_t(128, '\0');
  int n = 0;
  // Takes the same first 512 bytes on a fresh handle, so that both encoders begin from the same
  // state.
  ASSERT_EQ(tencode(h, pcm.data(), 512, own_t.data(), &n), 0);
  EXPECT_EQ(tfini(h), 0);
  EXPECT_EQ(*t, own_t);
  auto tb = (*tessik)->Decode(*t, true);
  ASSERT_TRUE(tb.ok());
  EXPECT_EQ(tb->size(), 512u);
  tessik->reset();  // destroyed without a close: the stream still ends
}

// The encodings a client gets by default (v1 audio output: "speex-wb") and the other system
// codecs start, code and decode through the dispatcher.
TEST_F(QorvRegistryTest, SystemCodecsServeTheirEncodings) {
  struct Case {
    const char* enc;
    const char* rate;
    std::size_t frame;  // PCM bytes per coded frame; 0: MPEG audio, not framed
  };
  // For the framed encodings, 640 bytes at 16000 Hz and 320 at 8000 Hz are both 20 ms of 16-bit
  // samples.
  const Case cases[] = {{"speex-wb", "16000", 640}, {"speex;9", "8000", 320}, {"opus", "8000", 320},
                        {"opus-wb", "16000", 640},  {"lame", "16000", 0},     {"amr", "8000", 320},
                        {"amr-wb", "16000", 640}};
  // 6400 bytes are 10 frames of 640 or 20 of 320, so no partial frame is left waiting in an
  // encoder.
  const std::string pcm = Speechlike(6400);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.enc);
    auto inst = NewAucodec(c.enc, c.rate, "");
    ASSERT_TRUE(inst.ok()) << inst.status().text();
    // Sent as the last block so that "lame" also drains what its encoder holds.
    auto coded = (*inst)->Encode(pcm, true);
    ASSERT_TRUE(coded.ok()) << coded.status().text();
    ASSERT_FALSE(coded->empty());
    // A loose bound of 3200 bytes, enough to show that the PCM was really compressed and not
    // passed through.
    EXPECT_LT(coded->size(), pcm.size() / 2);
    auto back = (*inst)->Decode(*coded, true);
    ASSERT_TRUE(back.ok()) << back.status().text();
    if (c.frame != 0) {
      EXPECT_EQ(back->size(), pcm.size() / c.frame * c.frame);
    } else {
      EXPECT_FALSE(back->empty());
    }
    EXPECT_TRUE(CloseAucodec(inst->get()).ok());
  }
}

TEST_F(QorvRegistryTest, AlgorithmsWithoutALibraryDoNotStart) {
  // The name gets as far as the dispatcher, whose own status comes back as the code under the
  // codec's text.
  auto r = NewAucodec("opus-wb-h8", "16000", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), WAVREL_EALGORITHM);
  EXPECT_EQ(r.status().text(), "wavrel start fail");
}

}  // namespace
}  // namespace vemor::codec
