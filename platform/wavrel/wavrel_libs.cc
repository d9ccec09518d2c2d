// The Debian codec libraries behind the dispatcher. Their entry points are resolved with dlsym;
// the libraries' own headers give only the function types.
#include "platform/wavrel/wavrel_libs.h"

#include <dlfcn.h>
#include <lame/lame.h>
#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>
#include <opencore-amrwb/dec_if.h>
#include <opus/opus.h>
#include <speex/speex.h>
#include <vo-amrwbenc/enc_if.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/wavrel/wavrel.h"

namespace wavrel {
namespace {

// Codes and decodes audio through speex, opus, amr and lame libraries whose functions are looked
// up at run time. FindLibFamilies probes the opened libraries and builds one family object for
// each complete set of functions; a family's Start creates a stream and hands it out only if the
// stream's Open succeeds. The codecs with fixed PCM frames share FramedStream, which cuts input
// into frames, keeps the leftovers and calls a few virtual hooks for the codec's own work.
// LameStream stands apart, because that library does its own framing. Streams use the function
// table stored inside their family, so the family and the library must outlive them.
template <typename Fn>
bool Resolve(void* lib, const char* name, Fn* out) {
  // A symbol that is missing, or whose address is null, counts as not exported, and *out keeps its
  // old value.
  void* sym = dlsym(lib, name);
  if (sym == nullptr) return false;
  *out = reinterpret_cast<Fn>(sym);
  return true;
}

// Finds the first library in `libs` for which `find` resolves a complete set; marks it used.
template <typename Set, typename FindFn>
bool FindSet(const std::vector<void*>& libs, std::vector<bool>* used, Set* set, FindFn find) {
  // List order decides: when two libraries export the same set, the earlier one serves it and the
  // later one is not marked for it.
  for (std::size_t i = 0; i < libs.size(); ++i) {
    // A fresh set for each library keeps pointers from a partly matching library from mixing with
    // those of the next. *set is written only from a complete set.
    Set s;
    if (find(libs[i], &s)) {
      *set = s;
      (*used)[i] = true;
      return true;
    }
  }
  return false;
}

// The value of "mode=<n>" as a whole number in [lo, hi]; `empty` when there is no value.
int ModeValue(std::string_view mode, int lo, int hi, int empty, int* value) {
  // The prefix is optional: "mode=7" and "7" both give 7. A text shorter than five characters
  // simply does not match.
  if (mode.substr(0, 5) == "mode=") mode.remove_prefix(5);
  mode = Trim(mode);
  // No value selects the codec's default for this call; it does not keep the mode of an earlier
  // call.
  if (mode.empty()) {
    *value = empty;
    return WAVREL_OK;
  }
  int v = 0;
  auto [end, ec] = std::from_chars(mode.data(), mode.data() + mode.size(), v);
  // The end test refuses trailing characters, so "7x" fails although 7 was parsed. A number too
  // large for int sets ec and fails too. *value is left alone on failure.
  if (ec != std::errc() || end != mode.data() + mode.size() || v < lo || v > hi) {
    return WAVREL_EPARAM;
  }
  *value = v;
  return WAVREL_OK;
}

// A stream that codes fixed PCM frames, one coded frame each, whose coded length can be read
// from its first bytes.
class FramedStream : public LibStream {
 public:
  // Joins the waiting bytes with the new input and codes each whole frame. With 320-byte frames,
  // 100 bytes waiting and 600 new ones, the first frame takes 220 new bytes, the second 320, and
  // the last 60 wait. With drain set, those 60 are padded to a third frame.
  int Encode(std::string_view in, bool drain, std::string_view mode, char* out, std::size_t room,
             std::size_t* written) override {
    *written = 0;
    // The mode is set before any audio is touched, so a malformed mode text leaves the waiting
    // bytes as they were.
    if (int st = SetMode(mode); st != WAVREL_OK) return st;
    const std::size_t frame = PcmFrame();
    const std::size_t total = enc_waiting_.size() + in.size();
    std::size_t frames = total / frame;
    // A partial frame is coded only when draining, so it needs room only then. A drain with
    // nothing waiting needs none and writes nothing.
    if (drain && total % frame != 0) ++frames;
    // Room is demanded for the worst case, not for the real coded size, because the size is known
    // only after coding, when the encoder state has already moved on. Three frames of at most 32
    // bytes need 96 bytes of room even if they would come out shorter.
    if (frames * MaxCoded() > room) return WAVREL_EROOM;
    std::vector<int16_t> pcm(frame / 2);
    std::string coded;
    while (enc_waiting_.size() + in.size() >= frame || (drain && !enc_waiting_.empty()) ||
           (drain && !in.empty())) {
      // The subtraction cannot wrap: fewer bytes than a frame are waiting whenever this line is
      // reached.
      const std::size_t take = std::min(frame - enc_waiting_.size(), in.size());
      enc_waiting_.append(in.substr(0, take));
      in.remove_prefix(take);
      enc_waiting_.resize(frame, '\0');  // only a drained partial frame grows here
      // The bytes are copied into an int16_t buffer because string storage is not guaranteed to be
      // aligned for samples.
      std::memcpy(pcm.data(), enc_waiting_.data(), frame);
      enc_waiting_.clear();
      coded.clear();
      if (int st = EncodeFrame(pcm.data(), &coded); st != WAVREL_OK) return st;
      // The room was reckoned with MaxCoded(), so a longer frame is refused before the copy, which
      // could otherwise run past the end of `out`.
      if (coded.size() > MaxCoded()) return WAVREL_EINTERNAL;
      std::memcpy(out + *written, coded.data(), coded.size());
      *written += coded.size();
    }
    // What is left here is shorter than a frame; after a drain it is empty.
    enc_waiting_.append(in);
    return WAVREL_OK;
  }

  // Works in two passes: the first finds the whole frames and checks the room, the second decodes
  // them. With coded frames of 32 bytes, 70 bytes give two frames and leave 6 waiting.
  int Decode(std::string_view in, char* out, std::size_t room, std::size_t* written) override {
    *written = 0;
    // The joined bytes go into a local copy, so dec_waiting_ stays unchanged if the room turns out
    // too small and the caller can repeat the call with the same input.
    const std::string coded = dec_waiting_ + std::string(in);
    const auto* base = reinterpret_cast<const unsigned char*>(coded.data());
    // First the whole frames and the room they need, so that too little room consumes nothing.
    std::vector<std::size_t> lens;
    std::size_t end = 0;
    while (end < coded.size()) {
      std::size_t len = 0;
      // A bad header fails the whole call, including good frames found before it, since decoding
      // has not begun yet.
      if (int st = CodedLength(base + end, coded.size() - end, &len); st != WAVREL_OK) {
        dec_waiting_.clear();  // no later frame can be found in a broken stream
        return st;
      }
      // Zero means that the length cannot be told yet, a large value that the frame is cut off;
      // both wait for the next call. Stopping on zero also keeps the loop from running forever.
      if (len == 0 || len > coded.size() - end) break;  // more bytes are needed
      lens.push_back(len);
      end += len;
    }
    if (lens.size() * PcmFrame() > room) return WAVREL_EROOM;
    // From here on the input counts as consumed. `end` may equal the size of `coded`, which leaves
    // nothing waiting.
    dec_waiting_.assign(coded, end, std::string::npos);
    std::vector<int16_t> pcm(PcmFrame() / 2);
    std::size_t pos = 0;
    for (std::size_t len : lens) {
      std::size_t got = 0;
      if (int st = DecodeFrame(base + pos, len, pcm.data(), &got); st != WAVREL_OK) {
        // The tail is dropped along with the frame that failed, so the next call has to begin at
        // the start of a frame.
        dec_waiting_.clear();
        return st;
      }
      // `got` may be less than a full frame, as with a short opus packet, but never more, because
      // the room was reckoned with full frames.
      if (got > PcmFrame()) return WAVREL_EINTERNAL;
      std::memcpy(out + *written, pcm.data(), got);
      *written += got;
      pos += len;
    }
    return WAVREL_OK;
  }

 protected:
  virtual std::size_t PcmFrame() const = 0;  // PCM bytes of one frame
  virtual std::size_t MaxCoded() const = 0;  // coded bytes of one frame at most
  // Called at the start of each Encode, also for a drain, so it must accept an empty text.
  virtual int SetMode(std::string_view mode) = 0;
  // `coded` arrives empty and must not exceed MaxCoded() bytes on return.
  virtual int EncodeFrame(const int16_t* pcm, std::string* coded) = 0;
  // The coded length of the frame at `p` (0: more than `avail` bytes are needed to tell), or
  // WAVREL_EDATA when the bytes are no frame.
  virtual int CodedLength(const unsigned char* p, std::size_t avail, std::size_t* len) const = 0;
  // Decodes one frame; *got: PCM bytes written (at most PcmFrame()).
  virtual int DecodeFrame(const unsigned char* p, std::size_t len, int16_t* pcm,
                          std::size_t* got) = 0;

 private:
  // Shorter than PcmFrame() between calls.
  std::string enc_waiting_;  // PCM bytes of a partial frame
  std::string dec_waiting_;  // coded bytes of a partial frame
};

// ---- speex ----

struct SpeexApi {
  // decltype takes each signature from the library's header without calling the function, so the
  // pointers need no link-time dependency.
  decltype(&speex_lib_get_mode) lib_get_mode = nullptr;
  decltype(&speex_mode_query) mode_query = nullptr;
  decltype(&speex_bits_init) bits_init = nullptr;
  decltype(&speex_bits_destroy) bits_destroy = nullptr;
  decltype(&speex_bits_reset) bits_reset = nullptr;
  decltype(&speex_bits_write) bits_write = nullptr;
  decltype(&speex_bits_read_from) bits_read_from = nullptr;
  decltype(&speex_encoder_init) encoder_init = nullptr;
  decltype(&speex_encoder_ctl) encoder_ctl = nullptr;
  decltype(&speex_encoder_destroy) encoder_destroy = nullptr;
  decltype(&speex_encode_int) encode_int = nullptr;
  decltype(&speex_decoder_init) decoder_init = nullptr;
  decltype(&speex_decoder_ctl) decoder_ctl = nullptr;
  decltype(&speex_decoder_destroy) decoder_destroy = nullptr;
  decltype(&speex_decode_int) decode_int = nullptr;
};

// The chain stops at the first missing name and leaves the table partly filled; FindSet then
// discards it.
bool FindSpeex(void* lib, SpeexApi* a) {
  return Resolve(lib, "speex_lib_get_mode", &a->lib_get_mode) &&
         Resolve(lib, "speex_mode_query", &a->mode_query) &&
         Resolve(lib, "speex_bits_init", &a->bits_init) &&
         Resolve(lib, "speex_bits_destroy", &a->bits_destroy) &&
         Resolve(lib, "speex_bits_reset", &a->bits_reset) &&
         Resolve(lib, "speex_bits_write", &a->bits_write) &&
         Resolve(lib, "speex_bits_read_from", &a->bits_read_from) &&
         Resolve(lib, "speex_encoder_init", &a->encoder_init) &&
         Resolve(lib, "speex_encoder_ctl", &a->encoder_ctl) &&
         Resolve(lib, "speex_encoder_destroy", &a->encoder_destroy) &&
         Resolve(lib, "speex_encode_int", &a->encode_int) &&
         Resolve(lib, "speex_decoder_init", &a->decoder_init) &&
         Resolve(lib, "speex_decoder_ctl", &a->decoder_ctl) &&
         Resolve(lib, "speex_decoder_destroy", &a->decoder_destroy) &&
         Resolve(lib, "speex_decode_int", &a->decode_int);
}

// Bit `i` (0 = most significant of the first byte) of `p`.
int Bit(const unsigned char* p, std::size_t i) { return (p[i / 8] >> (7 - i % 8)) & 1; }
// Reads `n` bits as an unsigned number, most significant first: bits 1, 0, 1 give 5. The caller
// must make sure that the bytes are there.
int Bits(const unsigned char* p, std::size_t from, int n) {
  int v = 0;
  for (int k = 0; k < n; ++k) v = v * 2 + Bit(p, from + static_cast<std::size_t>(k));
  return v;
}

// Holds an encoder and a decoder that share one bit buffer. This works because encoding resets the
// buffer first and decoding replaces its contents.
class SpeexStream : public FramedStream {
 public:
  SpeexStream(const SpeexApi& api, bool wide) : api_(api), wide_(wide) {}
  // Also runs on a stream whose Open failed halfway, so each part is freed only if it was set up.
  ~SpeexStream() override {
    if (enc_ != nullptr) api_.encoder_destroy(enc_);
    if (dec_ != nullptr) api_.decoder_destroy(dec_);
    if (bits_ready_) api_.bits_destroy(&bits_);
  }

  // Must succeed before any other call on the stream. On failure the caller destroys the stream,
  // which frees what was already created.
  int Open() {
    // The narrow-band mode is needed for a wide stream too, because a wide-band frame begins with
    // a narrow-band part whose length CodedLength asks from this mode.
    nb_ = api_.lib_get_mode(SPEEX_MODEID_NB);
    const SpeexMode* mode = api_.lib_get_mode(wide_ ? SPEEX_MODEID_WB : SPEEX_MODEID_NB);
    wb_ = wide_ ? mode : nullptr;
    if (nb_ == nullptr || mode == nullptr) return WAVREL_EINTERNAL;
    api_.bits_init(&bits_);
    // SpeexBits is a plain struct with no null state, so this flag tells the destructor whether
    // there is something to destroy.
    bits_ready_ = true;
    enc_ = api_.encoder_init(mode);
    dec_ = api_.decoder_init(mode);
    if (enc_ == nullptr || dec_ == nullptr) return WAVREL_ENOMEM;
    spx_int32_t frame = 0;
    api_.encoder_ctl(enc_, SPEEX_GET_FRAME_SIZE, &frame);
    // PcmFrame() is a fixed number of bytes, two for each sample. Another frame size would make
    // the library read or write past those buffers.
    if (frame != (wide_ ? 320 : 160)) return WAVREL_EINTERNAL;
    // Turns on the decoder's perceptual enhancement.
    spx_int32_t enh = 1;
    api_.decoder_ctl(dec_, SPEEX_SET_ENH, &enh);
    return SetMode("");
  }

 protected:
  std::size_t PcmFrame() const override { return wide_ ? 640 : 320; }
  // Far above the largest frame of any quality (106 bytes in the wide band).
  std::size_t MaxCoded() const override { return 200; }

  int SetMode(std::string_view mode) override {
    int q = 0;
    if (int st = ModeValue(mode, 0, 10, 8, &q); st != WAVREL_OK) return st;
    // The library is told only about a change. quality_ starts at -1, outside the valid range, so
    // the call from Open always reaches the encoder and sets the default of 8.
    if (q != quality_) {
      spx_int32_t v = q;
      api_.encoder_ctl(enc_, SPEEX_SET_QUALITY, &v);
      quality_ = q;
    }
    return WAVREL_OK;
  }

  int EncodeFrame(const int16_t* pcm, std::string* coded) override {
    api_.bits_reset(&bits_);
    // The encoder takes a pointer to non-const samples, so it gets a copy.
    std::vector<spx_int16_t> in(pcm, pcm + PcmFrame() / 2);
    api_.encode_int(enc_, in.data(), &bits_);
    char buf[200];
    // Rounds the frame up to whole bytes, which is why CodedLength rounds up as well.
    int n = api_.bits_write(&bits_, buf, static_cast<int>(sizeof buf));
    if (n < 0) return WAVREL_EINTERNAL;
    coded->assign(buf, static_cast<std::size_t>(n));
    return WAVREL_OK;
  }

  int CodedLength(const unsigned char* p, std::size_t avail, std::size_t* len) const override {
    *len = 0;
    if (avail < 1) return WAVREL_OK;
    // The narrow-band part: a 0 bit, then the 4-bit sub-mode.
    if (Bit(p, 0) != 0) return WAVREL_EDATA;
    // One byte is enough here: the first bit and the four sub-mode bits all lie in it.
    int nb_bits = Bits(p, 1, 4);
    if (nb_bits > 8) return WAVREL_EDATA;  // in-band signalling and terminators are not sent
    // The variable serves both ways: the sub-mode goes in, its size in bits comes out. A sub-mode
    // that does not exist gives a negative size.
    api_.mode_query(nb_, SPEEX_SUBMODE_BITS_PER_FRAME, &nb_bits);
    if (nb_bits <= 0) return WAVREL_EDATA;
    std::size_t total = static_cast<std::size_t>(nb_bits);
    if (wide_) {
      // The wide-band layer: a 1 bit, then the 3-bit sub-mode.
      const std::size_t at = total;
      // The second header starts in the middle of a byte, right after the narrow-band bits. If
      // those are 300 bits, its four bits end at bit 304, so 38 bytes must have arrived before it
      // can be read.
      if (avail * 8 < at + 4) return WAVREL_OK;
      if (Bit(p, at) != 1) return WAVREL_EDATA;
      int wb_bits = Bits(p, at + 1, 3);
      api_.mode_query(wb_, SPEEX_SUBMODE_BITS_PER_FRAME, &wb_bits);
      if (wb_bits <= 0) return WAVREL_EDATA;
      total += static_cast<std::size_t>(wb_bits);
    }
    *len = (total + 7) / 8;
    return WAVREL_OK;
  }

  int DecodeFrame(const unsigned char* p, std::size_t len, int16_t* pcm,
                  std::size_t* got) override {
    std::vector<char> in(p, p + len);
    api_.bits_read_from(&bits_, in.data(), static_cast<int>(len));
    std::vector<spx_int16_t> outv(PcmFrame() / 2);
    // Any non-zero result, whether the bits ran out or are corrupt, is reported as bad data.
    if (api_.decode_int(dec_, &bits_, outv.data()) != 0) return WAVREL_EDATA;
    std::memcpy(pcm, outv.data(), PcmFrame());
    *got = PcmFrame();
    return WAVREL_OK;
  }

 private:
  // Refers to the copy inside the SpeexFamily, which must therefore outlive the stream.
  const SpeexApi& api_;
  const bool wide_;
  const SpeexMode* nb_ = nullptr;
  const SpeexMode* wb_ = nullptr;
  SpeexBits bits_{};
  bool bits_ready_ = false;
  void* enc_ = nullptr;
  void* dec_ = nullptr;
  int quality_ = -1;
};

class SpeexFamily : public LibFamily {
 public:
  explicit SpeexFamily(const SpeexApi& api) : api_(api) {}
  bool Serves(std::string_view a) const override { return a == "speex" || a == "speex-wb"; }
  // *out is set only on success; a stream that fails to open is freed on return.
  int Start(std::string_view a, const char*, std::unique_ptr<LibStream>* out) const override {
    auto s = std::make_unique<SpeexStream>(api_, a == "speex-wb");
    if (int st = s->Open(); st != WAVREL_OK) return st;
    *out = std::move(s);
    return WAVREL_OK;
  }

 private:
  SpeexApi api_;
};

// ---- opus ----

struct OpusApi {
  decltype(&opus_encoder_create) encoder_create = nullptr;
  decltype(&opus_encoder_destroy) encoder_destroy = nullptr;
  decltype(&opus_encode) encode = nullptr;
  decltype(&opus_decoder_create) decoder_create = nullptr;
  decltype(&opus_decoder_destroy) decoder_destroy = nullptr;
  decltype(&opus_decode) decode = nullptr;
};

bool FindOpus(void* lib, OpusApi* a) {
  return Resolve(lib, "opus_encoder_create", &a->encoder_create) &&
         Resolve(lib, "opus_encoder_destroy", &a->encoder_destroy) &&
         Resolve(lib, "opus_encode", &a->encode) &&
         Resolve(lib, "opus_decoder_create", &a->decoder_create) &&
         Resolve(lib, "opus_decoder_destroy", &a->decoder_destroy) &&
         Resolve(lib, "opus_decode", &a->decode);
}

// Opus packets do not carry their own length, so each is stored behind a two-byte length, high
// byte first, which lets the decoder split a run of packets again.
class OpusStream : public FramedStream {
 public:
  OpusStream(const OpusApi& api, int rate) : api_(api), rate_(rate) {}
  ~OpusStream() override {
    if (enc_ != nullptr) api_.encoder_destroy(enc_);
    if (dec_ != nullptr) api_.decoder_destroy(dec_);
  }
  int Open() {
    int err = OPUS_OK;
    enc_ = api_.encoder_create(rate_, 1, OPUS_APPLICATION_VOIP, &err);
    // The library's own status is passed on if there is one; a null handle without a status is
    // reported as lack of memory.
    if (err != OPUS_OK || enc_ == nullptr) return err != OPUS_OK ? err : WAVREL_ENOMEM;
    dec_ = api_.decoder_create(rate_, 1, &err);
    if (err != OPUS_OK || dec_ == nullptr) return err != OPUS_OK ? err : WAVREL_ENOMEM;
    return WAVREL_OK;
  }

 protected:
  // 160 samples at 8000 Hz, 320 at 16000 and 480 at 24000.
  std::size_t Samples() const { return static_cast<std::size_t>(rate_) / 50; }  // 20 ms
  std::size_t PcmFrame() const override { return Samples() * 2; }
  // A packet never takes more room than its PCM frame, so encoding needs no more room than
  // its input.
  std::size_t MaxCoded() const override { return PcmFrame(); }
  int SetMode(std::string_view) override { return WAVREL_OK; }
  int EncodeFrame(const int16_t* pcm, std::string* coded) override {
    std::vector<unsigned char> buf(MaxCoded());
    // Two bytes are kept back for the length. At 8000 Hz the frame is 320 bytes, so a packet gets
    // at most 318; 1275 bytes is the largest size of one Opus frame.
    const int max_packet = static_cast<int>(std::min<std::size_t>(1275, MaxCoded() - 2));
    int n = api_.encode(enc_, pcm, static_cast<int>(Samples()), buf.data() + 2, max_packet);
    if (n < 0) return n;
    // An empty packet could not be read back, since CodedLength refuses a length of 0.
    if (n == 0) return WAVREL_EINTERNAL;
    // A packet of 300 bytes is stored as 1, 44 and then its data.
    buf[0] = static_cast<unsigned char>(n >> 8);
    buf[1] = static_cast<unsigned char>(n & 0xFF);
    coded->assign(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n) + 2);
    return WAVREL_OK;
  }
  int CodedLength(const unsigned char* p, std::size_t avail, std::size_t* len) const override {
    *len = 0;
    if (avail < 2) return WAVREL_OK;
    const std::size_t n = (static_cast<std::size_t>(p[0]) << 8) | p[1];
    // Without the upper limit, a damaged length of up to 65535 would keep the stream waiting for
    // bytes that may never come.
    if (n == 0 || n > 1275) return WAVREL_EDATA;
    *len = n + 2;
    return WAVREL_OK;
  }
  int DecodeFrame(const unsigned char* p, std::size_t len, int16_t* pcm,
                  std::size_t* got) override {
    // A packet longer than one 20 ms frame does not fit and is refused by the library.
    int n = api_.decode(dec_, p + 2, static_cast<opus_int32>(len - 2), pcm,
                        static_cast<int>(Samples()), 0);
    if (n < 0) return n;
    *got = static_cast<std::size_t>(n) * 2;
    return WAVREL_OK;
  }

 private:
  const OpusApi& api_;
  const int rate_;
  OpusEncoder* enc_ = nullptr;
  OpusDecoder* dec_ = nullptr;
};

class OpusFamily : public LibFamily {
 public:
  explicit OpusFamily(const OpusApi& api) : api_(api) {}
  // The single table of opus names: 0 means that the name is not served, and Serves relies on
  // that.
  static int Rate(std::string_view a) {
    if (a == "opus") return 8000;
    if (a == "opus-wb") return 16000;
    if (a == "opus-swb") return 24000;
    return 0;
  }
  bool Serves(std::string_view a) const override { return Rate(a) != 0; }
  int Start(std::string_view a, const char*, std::unique_ptr<LibStream>* out) const override {
    auto s = std::make_unique<OpusStream>(api_, Rate(a));
    if (int st = s->Open(); st != WAVREL_OK) return st;
    *out = std::move(s);
    return WAVREL_OK;
  }

 private:
  OpusApi api_;
};

// ---- amr ----

struct AmrNbApi {
  decltype(&Encoder_Interface_init) enc_init = nullptr;
  decltype(&Encoder_Interface_Encode) encode = nullptr;
  decltype(&Encoder_Interface_exit) enc_exit = nullptr;
  decltype(&Decoder_Interface_init) dec_init = nullptr;
  decltype(&Decoder_Interface_Decode) decode = nullptr;
  decltype(&Decoder_Interface_exit) dec_exit = nullptr;
};

bool FindAmrNb(void* lib, AmrNbApi* a) {
  return Resolve(lib, "Encoder_Interface_init", &a->enc_init) &&
         Resolve(lib, "Encoder_Interface_Encode", &a->encode) &&
         Resolve(lib, "Encoder_Interface_exit", &a->enc_exit) &&
         Resolve(lib, "Decoder_Interface_init", &a->dec_init) &&
         Resolve(lib, "Decoder_Interface_Decode", &a->decode) &&
         Resolve(lib, "Decoder_Interface_exit", &a->dec_exit);
}

struct AmrWbEncApi {
  decltype(&E_IF_init) init = nullptr;
  decltype(&E_IF_encode) encode = nullptr;
  decltype(&E_IF_exit) exit = nullptr;
};
struct AmrWbDecApi {
  decltype(&D_IF_init) init = nullptr;
  decltype(&D_IF_decode) decode = nullptr;
  decltype(&D_IF_exit) exit = nullptr;
};

bool FindAmrWbEnc(void* lib, AmrWbEncApi* a) {
  return Resolve(lib, "E_IF_init", &a->init) && Resolve(lib, "E_IF_encode", &a->encode) &&
         Resolve(lib, "E_IF_exit", &a->exit);
}
bool FindAmrWbDec(void* lib, AmrWbDecApi* a) {
  return Resolve(lib, "D_IF_init", &a->init) && Resolve(lib, "D_IF_decode", &a->decode) &&
         Resolve(lib, "D_IF_exit", &a->exit);
}

// Coded bytes (mode byte included) per frame type of the storage format; 0: not a frame.
constexpr unsigned char kAmrNbSizes[16] = {13, 14, 16, 18, 20, 21, 27, 32, 6, 0, 0, 0, 0, 0, 0, 1};
// The largest entry, 61, matches the wide-band MaxCoded() and fits the 64-byte copy in
// DecodeFrame; a larger entry would need both to grow.
constexpr unsigned char kAmrWbSizes[16] = {18, 24, 33, 37, 41, 47, 51, 59, 61, 6, 0, 0, 0, 0, 1, 1};

// One class for both bands: a non-null `nb` selects the narrow band, otherwise `wbe` and `wbd`
// must both be set.
class AmrStream : public FramedStream {
 public:
  AmrStream(const AmrNbApi* nb, const AmrWbEncApi* wbe, const AmrWbDecApi* wbd)
      : nb_(nb), wbe_(wbe), wbd_(wbd) {}
  ~AmrStream() override {
    // The handles are untyped, so the choice between the two libraries must match the one made in
    // Open.
    if (nb_ != nullptr) {
      if (enc_ != nullptr) nb_->enc_exit(enc_);
      if (dec_ != nullptr) nb_->dec_exit(dec_);
    } else {
      if (enc_ != nullptr) wbe_->exit(enc_);
      if (dec_ != nullptr) wbd_->exit(dec_);
    }
  }
  int Open() {
    // The 0 leaves discontinuous transmission off in the narrow-band encoder; the wide-band one
    // takes that setting with each frame.
    enc_ = nb_ != nullptr ? nb_->enc_init(0) : wbe_->init();
    dec_ = nb_ != nullptr ? nb_->dec_init() : wbd_->init();
    if (enc_ == nullptr || dec_ == nullptr) return WAVREL_ENOMEM;
    return SetMode("");
  }

 protected:
  bool Wide() const { return nb_ == nullptr; }
  std::size_t PcmFrame() const override { return Wide() ? 640 : 320; }
  std::size_t MaxCoded() const override { return Wide() ? 61 : 32; }
  int SetMode(std::string_view mode) override {
    // Only stores the mode, which is handed over with each frame. The default is the highest mode,
    // 7 in the narrow band and 8 in the wide band.
    return ModeValue(mode, 0, Wide() ? 8 : 7, Wide() ? 8 : 7, &mode_);
  }
  int EncodeFrame(const int16_t* pcm, std::string* coded) override {
    unsigned char buf[64];
    int n = Wide() ? wbe_->encode(enc_, mode_, pcm, buf, 0)
                   : nb_->encode(enc_, static_cast<Mode>(mode_), pcm, buf, 0);
    if (n <= 0 || static_cast<std::size_t>(n) > MaxCoded()) return WAVREL_EINTERNAL;
    coded->assign(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    return WAVREL_OK;
  }
  int CodedLength(const unsigned char* p, std::size_t avail, std::size_t* len) const override {
    *len = 0;
    if (avail < 1) return WAVREL_OK;
    // The frame type is in bits 3 to 6 of the first byte. A narrow-band frame starting with 0x3C
    // has type 7 and is 32 bytes long, that byte included.
    const unsigned char size = (Wide() ? kAmrWbSizes : kAmrNbSizes)[(p[0] >> 3) & 0x0F];
    if (size == 0) return WAVREL_EDATA;
    *len = size;
    return WAVREL_OK;
  }
  int DecodeFrame(const unsigned char* p, std::size_t len, int16_t* pcm,
                  std::size_t* got) override {
    // The decoders read a whole frame of the largest type: hand them a padded copy.
    unsigned char frame[64] = {0};
    // `len` comes from the size tables, so it is at most 61 and fits.
    std::memcpy(frame, p, len);
    // These decoders return no status, so a frame with a valid header always counts as a full
    // frame of PCM. The last argument, 0, marks the frame as good.
    if (Wide()) {
      wbd_->decode(dec_, frame, pcm, 0);
    } else {
      nb_->decode(dec_, frame, pcm, 0);
    }
    *got = PcmFrame();
    return WAVREL_OK;
  }

 private:
  const AmrNbApi* nb_;
  const AmrWbEncApi* wbe_;
  const AmrWbDecApi* wbd_;
  void* enc_ = nullptr;
  void* dec_ = nullptr;
  int mode_ = 0;
};

class AmrNbFamily : public LibFamily {
 public:
  explicit AmrNbFamily(const AmrNbApi& api) : api_(api) {}
  bool Serves(std::string_view a) const override { return a == "amr"; }
  int Start(std::string_view, const char*, std::unique_ptr<LibStream>* out) const override {
    auto s = std::make_unique<AmrStream>(&api_, nullptr, nullptr);
    if (int st = s->Open(); st != WAVREL_OK) return st;
    *out = std::move(s);
    return WAVREL_OK;
  }

 private:
  AmrNbApi api_;
};

class AmrWbFamily : public LibFamily {
 public:
  // Copies both tables, which may point into two different libraries; both must stay open.
  AmrWbFamily(const AmrWbEncApi& enc, const AmrWbDecApi& dec) : enc_(enc), dec_(dec) {}
  bool Serves(std::string_view a) const override { return a == "amr-wb"; }
  int Start(std::string_view, const char*, std::unique_ptr<LibStream>* out) const override {
    auto s = std::make_unique<AmrStream>(nullptr, &enc_, &dec_);
    if (int st = s->Open(); st != WAVREL_OK) return st;
    *out = std::move(s);
    return WAVREL_OK;
  }

 private:
  AmrWbEncApi enc_;
  AmrWbDecApi dec_;
};

// ---- lame ----

struct LameApi {
  decltype(&lame_init) init = nullptr;
  decltype(&lame_set_in_samplerate) set_in_samplerate = nullptr;
  decltype(&lame_set_num_channels) set_num_channels = nullptr;
  decltype(&lame_set_mode) set_mode = nullptr;
  decltype(&lame_init_params) init_params = nullptr;
  decltype(&lame_encode_buffer) encode_buffer = nullptr;
  decltype(&lame_encode_flush) encode_flush = nullptr;
  decltype(&lame_close) close = nullptr;
  decltype(&hip_decode_init) hip_init = nullptr;
  decltype(&hip_decode1) hip_decode_one = nullptr;
  decltype(&hip_decode_exit) hip_exit = nullptr;
};

bool FindLame(void* lib, LameApi* a) {
  return Resolve(lib, "lame_init", &a->init) &&
         Resolve(lib, "lame_set_in_samplerate", &a->set_in_samplerate) &&
         Resolve(lib, "lame_set_num_channels", &a->set_num_channels) &&
         Resolve(lib, "lame_set_mode", &a->set_mode) &&
         Resolve(lib, "lame_init_params", &a->init_params) &&
         Resolve(lib, "lame_encode_buffer", &a->encode_buffer) &&
         Resolve(lib, "lame_encode_flush", &a->encode_flush) &&
         Resolve(lib, "lame_close", &a->close) && Resolve(lib, "hip_decode_init", &a->hip_init) &&
         Resolve(lib, "hip_decode1", &a->hip_decode_one) &&
         Resolve(lib, "hip_decode_exit", &a->hip_exit);
}

// "samplerate=<Hz>" from a parameter text of "key=value" pairs separated by ","; other keys are
// ignored.
int SampleRate(const char* params, int* rate) {
  *rate = 16000;
  // The rate must be a whole number from 8000 to 48000. When the key is repeated, the last value
  // wins.
  return ForEachParam(params, [&](std::string_view key, std::string_view v) {
    if (key != "samplerate") return WAVREL_OK;
    int r = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), r);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || r < 8000 || r > 48000) {
      return WAVREL_EPARAM;
    }
    *rate = r;
    return WAVREL_OK;
  });
}

class LameStream : public LibStream {
 public:
  explicit LameStream(const LameApi& api) : api_(api) {}
  ~LameStream() override {
    if (gf_ != nullptr) api_.close(gf_);
    if (hip_ != nullptr) api_.hip_exit(hip_);
  }
  int Open(const char* params) {
    int rate = 0;
    // The text is checked first, so a bad rate creates no encoder.
    if (int st = SampleRate(params, &rate); st != WAVREL_OK) return st;
    gf_ = api_.init();
    hip_ = api_.hip_init();
    if (gf_ == nullptr || hip_ == nullptr) return WAVREL_ENOMEM;
    api_.set_in_samplerate(gf_, rate);
    api_.set_num_channels(gf_, 1);
    api_.set_mode(gf_, MONO);
    // Must come after the settings above, since this call makes them take effect; a refused
    // combination is reported as a parameter error.
    if (api_.init_params(gf_) < 0) return WAVREL_EPARAM;
    return WAVREL_OK;
  }

  // Hands over whole samples at once and lets the library collect them into frames, so a
  // successful call may write nothing. Only an odd byte is kept here.
  int Encode(std::string_view in, bool drain, std::string_view, char* out, std::size_t room,
             std::size_t* written) override {
    *written = 0;
    std::string pcm = waiting_;
    pcm.append(in);
    // A lone last byte is completed with a zero byte, so a drain leaves nothing waiting.
    if (drain && pcm.size() % 2 != 0) pcm.push_back('\0');
    const std::size_t samples = pcm.size() / 2;
    // The library's own bound for one call, and the room its flush needs.
    const std::size_t need = drain ? samples * 5 / 4 + 7200 + 7200 : samples * 5 / 4 + 7200;
    if (room < need) return WAVREL_EROOM;
    std::vector<short> buf(samples);
    if (samples > 0) std::memcpy(buf.data(), pcm.data(), samples * 2);
    // Comes after the room check, so a refused call keeps the waiting byte as it was.
    waiting_.assign(pcm, samples * 2, std::string::npos);
    const int max_room = static_cast<int>(std::min<std::size_t>(room, INT_MAX));
    auto* dst = reinterpret_cast<unsigned char*>(out);
    int n = 0;
    if (samples > 0) {
      // The same buffer stands for left and right, because the call wants both although the stream
      // has one channel.
      n = api_.encode_buffer(gf_, buf.data(), buf.data(), static_cast<int>(samples), dst, max_room);
      if (n < 0) return n;
    }
    if (drain) {
      // The flushed bytes follow directly after what the call above wrote, within the room that is
      // left.
      int f = api_.encode_flush(gf_, dst + n, max_room - n);
      if (f < 0) return f;
      n += f;
    }
    *written = static_cast<std::size_t>(n);
    return WAVREL_OK;
  }

  int Decode(std::string_view in, char* out, std::size_t room, std::size_t* written) override {
    *written = 0;
    // One call of the library gives at most one frame; decoded frames that do not fit the
    // room stay inside the library for the next call.
    constexpr std::size_t kFrameSamples = 1152;
    // The library takes a pointer to non-const bytes, so the input is copied.
    std::vector<unsigned char> copy(in.begin(), in.end());
    std::vector<short> left(kFrameSamples * 4), right(kFrameSamples * 4);
    unsigned char* src = copy.data();
    std::size_t len = copy.size();
    bool handed = false;  // the input is inside the library
    // Asks only while a full frame of 2304 bytes fits. With 5000 bytes of room, two such frames
    // are written and the remaining 392 bytes end the loop.
    while (room - *written >= kFrameSamples * 2) {
      // The call that takes the input may give nothing yet; calls without input then give the
      // frames it completed, one a call, and 0 when none is left.
      int n = api_.hip_decode_one(hip_, src, len, left.data(), right.data());
      const bool took_input = !handed;
      handed = true;
      len = 0;
      if (n < 0) return WAVREL_EDATA;
      if (n == 0 && !took_input) break;
      const std::size_t bytes = static_cast<std::size_t>(n) * 2;
      if (static_cast<std::size_t>(n) > kFrameSamples || *written + bytes > room) {
        return WAVREL_EINTERNAL;
      }
      // Only the left channel is passed on.
      std::memcpy(out + *written, left.data(), bytes);
      *written += bytes;
    }
    // Nothing was consumed in this case, so the same input can be given again with at least 2304
    // bytes of room.
    if (!handed) return WAVREL_EROOM;  // the input was not handed over at all
    return WAVREL_OK;
  }

 private:
  const LameApi& api_;
  lame_global_flags* gf_ = nullptr;
  hip_t hip_ = nullptr;
  std::string waiting_;  // an odd byte of a partial sample
};

class LameFamily : public LibFamily {
 public:
  explicit LameFamily(const LameApi& api) : api_(api) {}
  bool Serves(std::string_view a) const override { return a == "lame"; }
  int Start(std::string_view, const char* params, std::unique_ptr<LibStream>* out) const override {
    auto s = std::make_unique<LameStream>(api_);
    if (int st = s->Open(params); st != WAVREL_OK) return st;
    *out = std::move(s);
    return WAVREL_OK;
  }

 private:
  LameApi api_;
};

}  // namespace

// Tries each set on all libraries, so one library may serve several families. `used` ends up with
// one flag for each entry of `libs`, in the same order.
void FindLibFamilies(const std::vector<void*>& libs, std::vector<std::unique_ptr<LibFamily>>* out,
                     std::vector<bool>* used) {
  used->assign(libs.size(), false);
  if (SpeexApi a; FindSet(libs, used, &a, FindSpeex))
    out->push_back(std::make_unique<SpeexFamily>(a));
  if (OpusApi a; FindSet(libs, used, &a, FindOpus)) out->push_back(std::make_unique<OpusFamily>(a));
  if (LameApi a; FindSet(libs, used, &a, FindLame)) out->push_back(std::make_unique<LameFamily>(a));
  if (AmrNbApi a; FindSet(libs, used, &a, FindAmrNb))
    out->push_back(std::make_unique<AmrNbFamily>(a));
  // The wide-band encoder and decoder come in two libraries; a library is marked used only
  // when both are found.
  std::vector<bool> wb_used(libs.size(), false);
  AmrWbEncApi enc;
  AmrWbDecApi dec;
  // If only the encoder is found, its mark stays in wb_used and is dropped with it.
  if (FindSet(libs, &wb_used, &enc, FindAmrWbEnc) && FindSet(libs, &wb_used, &dec, FindAmrWbDec)) {
    out->push_back(std::make_unique<AmrWbFamily>(enc, dec));
    // Merges instead of overwriting, because a library may already be marked for another family.
    for (std::size_t i = 0; i < libs.size(); ++i) (*used)[i] = (*used)[i] || wb_used[i];
  }
}

// Compares the whole name exactly; any other name, such as one with a path, gives an empty list.
std::vector<std::string> AlternateNames(std::string_view listed) {
  if (listed == "libspeex.so") return {"libspeex.so.1"};
  if (listed == "libopus.so") return {"libopus.so.0"};
  if (listed == "liblame.so") return {"libmp3lame.so.0"};
  if (listed == "libamr.so") return {"libopencore-amrnb.so.0"};
  // Two names, because the first library has only the wide-band decoder and the second only the
  // encoder.
  if (listed == "libamr_wb.so") return {"libopencore-amrwb.so.0", "libvo-amrwbenc.so.0"};
  return {};
}

// Removes spaces and tabs, but not line breaks. The result points into the caller's text and is
// empty if the text is all blank.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Visits the pairs in order and stops at the first non-zero status, which it returns. Pairs before
// a malformed one have been visited by then. The views point into `params` and last only as long
// as it does.
int ForEachParam(const char* params,
                 const std::function<int(std::string_view key, std::string_view value)>& visit) {
  if (params == nullptr) return WAVREL_OK;
  std::string_view rest(params);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = Trim(rest.substr(0, comma));
    // The test for the last item is needed: npos + 1 wraps to 0, so the same text would be read
    // again without end.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // Empty items are allowed, so "a=1,,b=2," visits just a and b.
    if (item.empty()) continue;
    // The first "=" splits the pair, so a value may itself contain one: "a=b=c" gives the key a
    // and the value b=c.
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) return WAVREL_EPARAM;
    if (const int rc = visit(Trim(item.substr(0, eq)), Trim(item.substr(eq + 1))); rc != WAVREL_OK)
      return rc;
  }
  return WAVREL_OK;
}

}  // namespace wavrel
