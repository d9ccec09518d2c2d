// End-to-end tests of coded audio: the built vemor program with the echo engine
// (test/fixtures/audio_echo), whose answer to each input item is a copy of it, so that what comes
// back is exactly the service's decoding of the input and its encoding of the result through the
// dispatcher and the real codec plug-ins.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/e2e_messages.h"
#include "tests/vemor_process.h"
#include "vemor/protocol/v1.h"
#include "vemor/protocol/v2.h"

namespace vemor::e2e {
namespace {

using brask::utils::ReqData;
using brask::utils::ResData;
using protocol::LoaderInput;
using protocol::LoaderOutput;
using protocol::MetaDesc;

// The codec plug-ins, opened by path beside the copies that vemor opens.
class Plugins {
 public:
  // RTLD_NOW makes a plug-in with unresolved symbols fail here instead of at its first call, and
  // RTLD_LOCAL keeps the symbols of the two libraries from resolving each other's. A failed open
  // leaves a null handle, which ok() reports.
  Plugins() {
    ombrel_ = dlopen(VEMOR_CODEC_DIR "/libombrel.so", RTLD_NOW | RTLD_LOCAL);
    tessik_ = dlopen(VEMOR_CODEC_DIR "/libtessik.so", RTLD_NOW | RTLD_LOCAL);
  }
  ~Plugins() {
    if (ombrel_) dlclose(ombrel_);
    if (tessik_) dlclose(tessik_);
  }
  // Must hold before Ombrel() or Tessik() is called, because both look symbols up in these handles
  // without a check of their own. The fixture's SetUp asserts it.
  bool ok() const { return ombrel_ && tessik_; }

  // A fresh ombrel handle's coding of `in`.
  std::string Ombrel(bool decode, const std::string& in) {
    using InitFn = int (*)(void**, long, short);
    using CodeFn = int (*)(void*, const void*, unsigned, void*, unsigned*);
    auto init = Sym<InitFn>(ombrel_, decode ? "LibOmbrelDecodeInit" : "LibOmbrelEncodeInit");
    auto code = Sym<CodeFn>(ombrel_, decode ? "LibOmbrelDecoder" : "LibOmbrelEncoder");
    auto fini = Sym<int (*)(void*)>(ombrel_, "LibOmbrelFini");
    void* h = nullptr;
    EXPECT_EQ(init(&h, 16000, 7000), 0);
    // The buffer is sized for whole frames: 640 bytes of PCM (320 samples, 20 ms) against 40 coded
    // bytes. Dividing first drops a partial frame, so 32000 bytes of PCM give 50 * 40 = 2000.
    std::string out(decode ? in.size() / 40 * 640 : in.size() / 640 * 40, '\0');
    unsigned n = 0;
    EXPECT_EQ(code(h, in.data(), static_cast<unsigned>(in.size()), out.data(), &n), 0);
    EXPECT_EQ(fini(h), 0);
    // The coder reports through n how many bytes it wrote, and the buffer is cut to that.
    out.resize(n);
    return out;
  }
  // A fresh tessik handle's coding of `in`.
  std::string Tessik(bool decode, const std::string& in) {
    using EncInitFn = int (*)(void**, int);
    using DecInitFn = int (*)(void**, short);
    using CodeFn = int (*)(void*, void*, unsigned, void*, int*);
    void* h = nullptr;
    // The two init functions differ in the type of their second parameter, so each is called
    // through its own function type.
    EXPECT_EQ(decode ? Sym<DecInitFn>(tessik_, "TessikDecodeInit")(&h, 0)
                     : Sym<EncInitFn>(tessik_, "TessikEncodeInit")(&h, 0),
              0);
    std::string copy = in;  // the decoder unscrambles its input in place
    // Here 256 bytes of PCM stand against 64 coded bytes. Encoding gets room for 64 bytes more
    // than the whole frames need: 32000 bytes of PCM reserve 125 * 64 + 64 = 8064.
    std::string out(decode ? in.size() / 64 * 256 : in.size() / 256 * 64 + 64, '\0');
    int n = 0;
    auto code = Sym<CodeFn>(tessik_, decode ? "TessikDecode" : "TessikEncode");
    EXPECT_EQ(code(h, copy.data(), static_cast<unsigned>(copy.size()), out.data(), &n), 0);
    EXPECT_EQ(Sym<int (*)(void*)>(tessik_, "TessikFini")(h), 0);
    // A negative count becomes an empty result; converted to size_t it would ask for an enormous
    // string.
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
  }

 private:
  // Fn has to match the C signature of the exported function exactly, since the cast hides a
  // mismatch from the compiler.
  template <typename Fn>
  static Fn Sym(void* lib, const char* name) {
    return reinterpret_cast<Fn>(dlsym(lib, name));
  }
  void* ombrel_ = nullptr;
  void* tessik_ = nullptr;
};

// Two seconds of 16 kHz speech-like PCM: two tones under a slow envelope.
std::string Pcm(std::size_t samples) {
  constexpr double kPi = 3.14159265358979323846;
  std::string s(samples * 2, '\0');
  for (std::size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // The envelope moves between 0.2 and 1.0 and the tones add up to at most 1.5, so the peak
    // stays within 9000 and fits int16_t.
    const double v = 6000 * (0.6 + 0.4 * std::sin(2 * kPi * 3 * t)) *
                     (std::sin(2 * kPi * 440 * t) + 0.5 * std::sin(2 * kPi * 1870 * t));
    const auto x = static_cast<int16_t>(v);
    // Samples are stored low byte first whatever the host's byte order.
    s[2 * i] = static_cast<char>(x & 0xFF);
    s[2 * i + 1] = static_cast<char>((x >> 8) & 0xFF);
  }
  return s;
}

// The status is the frame's place in its stream, as text: "0" first, "1" middle, "2" last, "3" for
// a one-shot item.
protocol::Payload AudioItem(const std::string& bytes, const std::string& encoding,
                            const std::string& status) {
  protocol::Payload p;
  p.meta.emplace();
  p.meta->name = "audio";
  p.meta->dataType = MetaDesc::AUDIO;
  p.meta->attribute["encoding"] = encoding;
  p.meta->attribute["sample_rate"] = "16000";
  p.meta->attribute["status"] = status;
  p.data = bytes;
  return p;
}

MetaDesc AudioResult(const std::string& encoding) {
  MetaDesc want;
  want.name = "audio";
  want.dataType = MetaDesc::AUDIO;
  want.attribute["encoding"] = encoding;
  want.attribute["sample_rate"] = "16000";
  return want;
}

// Expected bytes are computed in the test process by plugins_, while p_ runs the program under
// test. Each test has its own fixture object and so a new vemor process.
class CodecE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plugins_.ok()) << dlerror();
    p_ = std::make_unique<VemorProcess>(TestConfig(2), StartArgs(),
                                        VEMOR_FIXTURES_DIR "/audio_echo");
    ASSERT_TRUE(p_->WaitServing()) << p_->out() << p_->err();
  }
  // A failed RPC is recorded but doesn't stop the test; callers assert on the returned code to end
  // early.
  LoaderOutput Call(const std::string& op, const std::string& handle, int seq,
                    const LoaderInput& in) {
    ResData res;
    grpc::Status st = p_->Call(Request(op, handle, std::to_string(seq), in.Encode()), &res);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return Output(res);
  }
  // A one-shot request of one audio item, answered with the bytes of every result item.
  LoaderOutput Once(const std::string& handle, const std::string& bytes, const std::string& in_enc,
                    const std::string& out_enc, std::string* got) {
    LoaderInput in;
    in.serviceId = "s1";
    in.state = LoaderInput::ONCE;
    in.pl.push_back(AudioItem(bytes, in_enc, "3"));
    in.expect.push_back(AudioResult(out_enc));
    ResData res;
    grpc::Status st = p_->CallWhenFree(Request("AIIn", handle, "1", in.Encode()), &res);
    EXPECT_TRUE(st.ok()) << st.error_message();
    LoaderOutput o = Output(res);
    // Cleared first so that a reused string holds this answer alone.
    got->clear();
    for (const auto& p : o.pl) got->append(p.data);
    return o;
  }
  Plugins plugins_;
  std::unique_ptr<VemorProcess> p_;
};

TEST_F(CodecE2E, OneShotAudioIsDecodedAndEncodedByThePlugins) {
  const std::string pcm = Pcm(50 * 320);
  const std::string ombrel = plugins_.Ombrel(false, pcm);
  ASSERT_EQ(ombrel.size(), 2000u);
  const std::string tessik = plugins_.Tessik(false, pcm);
  ASSERT_EQ(tessik.size(), 8000u);

  // The input is borrowed from the strings above, which outlive the table; the wanted bytes are
  // owned because some come from temporaries.
  struct Case {
    const char* in_enc;
    const std::string* in;
    const char* out_enc;
    std::string want;
  };
  // Expectations start from the decoded input, not from pcm, because the service too sees only
  // what its decoder yields.
  const std::string ombrel_pcm = plugins_.Ombrel(true, ombrel);
  const std::string tessik_pcm = plugins_.Tessik(true, tessik);
  const Case cases[] = {
      {"ombrel", &ombrel, "raw", ombrel_pcm},
      {"ombrel", &ombrel, "tessik", plugins_.Tessik(false, ombrel_pcm)},
      {"tessik", &tessik, "raw", tessik_pcm},
      {"tessik", &tessik, "ombrel", plugins_.Ombrel(false, tessik_pcm)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in_enc) + " -> " + c.out_enc);
    std::string got;
    // A new handle for each case keeps the sessions apart.
    LoaderOutput o = Once("once-" + std::to_string(n++), *c.in, c.in_enc, c.out_enc, &got);
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.status, LoaderOutput::ONCE);
    ASSERT_EQ(o.pl.size(), 1u);
    EXPECT_EQ(o.pl[0].GetMeta().attribute.at("encoding"), c.out_enc);
    EXPECT_EQ(got.size(), c.want.size());
    // Compared as a bool so that a mismatch doesn't print thousands of binary bytes; the size
    // check before it gives the readable hint.
    EXPECT_TRUE(got == c.want);
  }
  EXPECT_EQ(ombrel_pcm.size(), 32000u);
}

TEST_F(CodecE2E, RefusedTessikFrameIsADecodeFailure) {
  std::string got;
  // The RPC itself still succeeds, as Once() expects; the refusal arrives in the engine message's
  // code and text.
  LoaderOutput o = Once("bad-tessik", std::string(64, '\0'), "tessik", "raw", &got);
  EXPECT_EQ(o.code, 10043);
  EXPECT_EQ(o.err, "wavrel decode fail");
}

TEST_F(CodecE2E, StreamingFramesSplitAcrossRequestsContinueOneStream) {
  const std::string pcm = Pcm(50 * 320);
  const std::string coded = plugins_.Ombrel(false, pcm);
  // Pieces that are not whole 40-byte frames: the rest waits for the next request.
  const std::vector<std::size_t> cuts = {0, 700, 1390, 2000};
  std::string got;
  LoaderOutput o;
  // The first piece, 700 bytes, is 17 frames and 20 bytes over. With these the second makes 710,
  // 17 frames and 30 over, and the last makes 640, exactly 16 frames: 50 in all.
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    LoaderInput in;
    in.serviceId = "s1";
    in.state = LoaderInput::STREAM;
    in.sync_id = static_cast<int32_t>(i);
    const std::string status = i == 0 ? "0" : i + 2 == cuts.size() ? "2" : "1";
    in.pl.push_back(AudioItem(coded.substr(cuts[i], cuts[i + 1] - cuts[i]), "ombrel", status));
    in.expect.push_back(AudioResult("raw"));
    o = Call("AIIn", "stream-1", static_cast<int>(i) + 1, in);
    ASSERT_EQ(o.code, 0) << o.err;
    // Decoded audio may come back with an input request already, so it is gathered here as well as
    // in the reading loop, in order.
    for (const auto& p : o.pl) got += p.data;
  }
  // Sequence numbers go on from the three inputs. The loop is skipped if the last input already
  // brought END, and its bound keeps a stream that never ends from hanging the test.
  for (int seq = 4; seq < 200 && o.status != LoaderOutput::END; ++seq) {
    ReqData out = Request("AIOut", "stream-1", std::to_string(seq), "");
    // Request() adds a data item even for empty bytes, and a read carries none.
    out.Data.clear();
    out.Param["waitTime"] = "200";
    ResData res;
    ASSERT_TRUE(p_->Call(out, &res).ok());
    o = Output(res);
    ASSERT_EQ(o.code, 0) << o.err;
    for (const auto& p : o.pl) got += p.data;
  }
  EXPECT_EQ(o.status, LoaderOutput::END);
  // One handle decodes the whole stream in one call, so equality shows that neither leftover bytes
  // nor decoder state were lost between requests.
  const std::string want = plugins_.Ombrel(true, coded);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// A v1 audio-output request ("vcn") without "aue" gets its audio in the default encoding,
// "speex-wb", coded by the dispatcher through libspeex: 20 ms frames of 60 bytes at the default
// quality 7.
TEST_F(CodecE2E, V1AudioOutputWithoutAueIsWideBandSpeex) {
  protocol::EngInputData v1;
  v1.eng_param = {{"vcn", "voice"}, {"auf", "4"}};  // 16 kHz, no "aue"
  protocol::MetaData item;
  item.data_id = "audio";
  item.data_type = protocol::MetaData::AUDIO;
  item.status = protocol::MetaData::ONCE;
  item.data = Pcm(50 * 320);  // one second
  v1.data_list.push_back(item);
  ResData res;
  // The one-shot item is answered in the "AIIn" response itself, in the v1 message form, so it is
  // decoded here and not by Output(), which reads v2.
  ASSERT_TRUE(p_->Call(Request("AIIn", "v1-vcn", "1", v1.Encode(), "v1"), &res).ok());
  ASSERT_FALSE(res.Data.empty());
  protocol::EngOutputData out;
  ASSERT_TRUE(out.Decode(res.Data[0]->Data).ok());
  ASSERT_EQ(out.ret, 0) << out.err;
  ASSERT_EQ(out.data_list.size(), 1u);
  EXPECT_EQ(out.data_list[0].encoding, "speex-wb");
  // 16000 samples make 50 frames of 320, hence 3000 bytes.
  EXPECT_EQ(out.data_list[0].data.size(), 50u * 60u);
}

}  // namespace
}  // namespace vemor::e2e
