// The audio-coding dispatcher: opens codec libraries by name, finds the entry points they export
// and codes whole frames through them, keeping partial frames of a stream between calls.
#include "platform/wavrel/wavrel.h"

#include <dlfcn.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wavrel/wavrel_codec.h"
#include "platform/wavrel/wavrel_libs.h"

namespace {

using wavrel::Trim;

enum class Kind { kOmbrel, kTessik };

// One algorithm served by an opened library: its entry points and frame sizes.
struct Codec {
  Kind kind;
  std::string algorithm;
  LibOmbrelInitFn ombrel_encode_init = nullptr;
  LibOmbrelInitFn ombrel_decode_init = nullptr;
  LibOmbrelCodeFn ombrel_encode = nullptr;
  LibOmbrelCodeFn ombrel_decode = nullptr;
  LibOmbrelFiniFn ombrel_fini = nullptr;
  TessikEncodeInitFn tessik_encode_init = nullptr;
  TessikDecodeInitFn tessik_decode_init = nullptr;
  TessikEncodeFn tessik_encode = nullptr;
  TessikDecodeFn tessik_decode = nullptr;
  TessikFiniFn tessik_fini = nullptr;
  std::size_t pcm_frame = 0;    // PCM bytes of one frame
  std::size_t coded_frame = 0;  // coded bytes of one frame
};

// Frames handed to a codec library in one call: its frame counts may be 16-bit.
constexpr std::size_t kMaxFramesPerCall = 1024;
constexpr std::size_t kMaxCodedFrame = 4096;  // a larger frame length reported is not believed

struct State {
  std::shared_mutex mu;
  bool initialised = false;      // guarded by mu
  std::vector<void*> libraries;  // dlopen handles; guarded by mu
  std::vector<Codec> codecs;     // guarded by mu; fixed between WavrelInit and WavrelFini
  std::vector<std::unique_ptr<wavrel::LibFamily>> families;  // as codecs
  std::atomic<long> open_streams{0};  // changed under a shared lock of mu, read under a unique one
};

State& Global() {
  static State* state = new State();  // lives to process end: streams may end during exit
  return *state;
}

template <typename Fn>
bool Resolve(void* lib, const char* name, Fn* out) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) return false;
  *out = reinterpret_cast<Fn>(sym);
  return true;
}

bool FindOmbrel(void* lib, Codec* c) {
  c->kind = Kind::kOmbrel;
  c->algorithm = "ombrel";
  c->pcm_frame = 640;
  c->coded_frame = 40;
  return Resolve(lib, "LibOmbrelEncodeInit", &c->ombrel_encode_init) &&
         Resolve(lib, "LibOmbrelDecodeInit", &c->ombrel_decode_init) &&
         Resolve(lib, "LibOmbrelEncoder", &c->ombrel_encode) &&
         Resolve(lib, "LibOmbrelDecoder", &c->ombrel_decode) &&
         Resolve(lib, "LibOmbrelFini", &c->ombrel_fini);
}

bool FindTessik(void* lib, Codec* c) {
  c->kind = Kind::kTessik;
  c->algorithm = "tessik";
  c->pcm_frame = 256;
  TessikFrameLenFn frame_len = nullptr;
  TessikFrameLenFn detect_len = nullptr;
  if (!(Resolve(lib, "TessikEncodeInit", &c->tessik_encode_init) &&
        Resolve(lib, "TessikDecodeInit", &c->tessik_decode_init) &&
        Resolve(lib, "TessikEncode", &c->tessik_encode) &&
        Resolve(lib, "TessikDecode", &c->tessik_decode) &&
        Resolve(lib, "TessikFini", &c->tessik_fini) &&
        Resolve(lib, "TessikGetFrameLen", &frame_len) &&
        Resolve(lib, "TessikDetectFrameLen", &detect_len))) {
    return false;
  }
  int len = frame_len();
  if (len < 1 || static_cast<std::size_t>(len) > kMaxCodedFrame) return false;
  c->coded_frame = static_cast<std::size_t>(len);
  return true;
}

bool ParseLong(std::string_view s, long* out) {
  s = Trim(s);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// "bitrate=16000,bandwidth=7000": the ombrel settings; other keys are ignored.
int ParseOmbrelParams(const char* params, long* bit_rate, short* bandwidth) {
  *bit_rate = 16000;
  *bandwidth = 7000;
  return wavrel::ForEachParam(params, [&](std::string_view key, std::string_view v) {
    long value = 0;
    if (key == "bitrate") {
      if (!ParseLong(v, &value) || value <= 0) return WAVREL_EPARAM;
      *bit_rate = value;
    } else if (key == "bandwidth") {
      if (!ParseLong(v, &value) || value <= 0 || value > 32767) return WAVREL_EPARAM;
      *bandwidth = static_cast<short>(value);
    }
    return WAVREL_OK;
  });
}

}  // namespace

struct WavrelInst {
  std::unique_ptr<wavrel::LibStream> lib;  // a stream of a library family; the rest is unused
  const Codec* codec = nullptr;
  void* encoder = nullptr;    // the library's encoding handle
  void* decoder = nullptr;    // the library's decoding handle
  std::string enc_waiting;    // PCM bytes of a partial frame
  std::string dec_waiting;    // coded bytes of a partial frame
  std::vector<char> scratch;  // copy of coded input for a decoder that writes into its input
};

namespace {

int EndHandles(WavrelInst* inst) {
  inst->lib.reset();
  if (inst->codec == nullptr) return WAVREL_OK;
  const Codec& c = *inst->codec;
  int status = WAVREL_OK;
  auto fini = [&](void* h) {
    if (h == nullptr) return;
    int s = c.kind == Kind::kOmbrel ? c.ombrel_fini(h) : c.tessik_fini(h);
    if (status == WAVREL_OK) status = s;
  };
  fini(inst->encoder);
  fini(inst->decoder);
  inst->encoder = inst->decoder = nullptr;
  return status;
}

// Codes `frames` whole frames at `in` into `out` (room for all of them), in calls of at most
// kMaxFramesPerCall frames. Adds the bytes written to *written.
int CodeFrames(WavrelInst* inst, bool encode, const char* in, std::size_t frames, char* out,
               std::size_t* written) {
  const Codec& c = *inst->codec;
  const std::size_t in_frame = encode ? c.pcm_frame : c.coded_frame;
  const std::size_t out_frame = encode ? c.coded_frame : c.pcm_frame;
  while (frames > 0) {
    std::size_t n = frames < kMaxFramesPerCall ? frames : kMaxFramesPerCall;
    const unsigned in_size = static_cast<unsigned>(n * in_frame);
    const std::size_t room = n * out_frame;
    std::size_t got = 0;
    int status = WAVREL_OK;
    char* dst = out + *written;
    if (c.kind == Kind::kOmbrel) {
      unsigned out_size = 0;
      status = encode ? c.ombrel_encode(inst->encoder, in, in_size, dst, &out_size)
                      : c.ombrel_decode(inst->decoder, in, in_size, dst, &out_size);
      got = out_size;
    } else if (encode) {
      int out_size = 0;
      status = c.tessik_encode(inst->encoder, in, in_size, dst, &out_size);
      got = out_size < 0 ? room + 1 : static_cast<std::size_t>(out_size);
    } else {
      inst->scratch.assign(in, in + in_size);
      int out_size = 0;
      status = c.tessik_decode(inst->decoder, inst->scratch.data(), in_size, dst, &out_size);
      got = out_size < 0 ? room + 1 : static_cast<std::size_t>(out_size);
    }
    if (status != WAVREL_OK) return status;
    if (got > room) return WAVREL_EINTERNAL;
    *written += got;
    in += in_size;
    frames -= n;
  }
  return WAVREL_OK;
}

// Codes the waiting bytes of the stream followed by `in`; keeps a partial frame waiting. With
// `drain`, a waiting partial frame is padded with zero bytes and coded too.
int Code(WavrelInst* inst, bool encode, const char* in, std::size_t in_len, char* out,
         std::size_t room, std::size_t* written, bool drain) {
  const Codec& c = *inst->codec;
  const std::size_t in_frame = encode ? c.pcm_frame : c.coded_frame;
  const std::size_t out_frame = encode ? c.coded_frame : c.pcm_frame;
  std::string& waiting = encode ? inst->enc_waiting : inst->dec_waiting;
  *written = 0;
  if (in == nullptr) in = "";

  const std::uint64_t total = waiting.size() + static_cast<std::uint64_t>(in_len);
  std::uint64_t frames = total / in_frame;
  if (drain && total % in_frame != 0) ++frames;
  if (frames * out_frame > room) return WAVREL_EROOM;

  std::size_t pos = 0;
  int status = WAVREL_OK;
  if (!waiting.empty() && waiting.size() + in_len >= in_frame) {
    pos = in_frame - waiting.size();
    waiting.append(in, pos);
    status = CodeFrames(inst, encode, waiting.data(), 1, out, written);
    waiting.clear();
  }
  if (status == WAVREL_OK) {
    std::size_t whole = (in_len - pos) / in_frame;
    status = CodeFrames(inst, encode, in + pos, whole, out, written);
    pos += whole * in_frame;
  }
  if (status != WAVREL_OK) {
    waiting.clear();  // the stream lost a frame; do not splice later bytes onto older ones
    return status;
  }
  waiting.append(in + pos, in_len - pos);
  if (drain && !waiting.empty()) {
    waiting.resize(in_frame, '\0');
    status = CodeFrames(inst, encode, waiting.data(), 1, out, written);
    waiting.clear();
  }
  return status;
}

}  // namespace

extern "C" {

WAVREL_API int WavrelInit(const char* libraries, const char* reserved) {
  (void)reserved;
  if (libraries == nullptr) return WAVREL_EBADARG;
  try {
    State& st = Global();
    std::unique_lock lock(st.mu);
    if (st.initialised) return WAVREL_EBUSY;
    // Every library of the list that opens, in list order; a listed name that does not open is
    // looked for under the file names a Debian system gives it.
    std::vector<void*> opened;
    std::string_view rest(libraries);
    while (true) {
      std::size_t semi = rest.find(';');
      std::string name(Trim(rest.substr(0, semi)));
      if (!name.empty()) {
        if (void* lib = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {
          opened.push_back(lib);
        } else {
          for (const std::string& alt : wavrel::AlternateNames(name)) {
            if (void* l = dlopen(alt.c_str(), RTLD_NOW | RTLD_LOCAL)) opened.push_back(l);
          }
        }
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
    std::vector<bool> used;
    wavrel::FindLibFamilies(opened, &st.families, &used);
    for (std::size_t i = 0; i < opened.size(); ++i) {
      void* lib = opened[i];
      for (Kind kind : {Kind::kOmbrel, Kind::kTessik}) {
        Codec c;
        bool found = kind == Kind::kOmbrel ? FindOmbrel(lib, &c) : FindTessik(lib, &c);
        bool taken = false;
        for (const Codec& have : st.codecs) taken = taken || have.algorithm == c.algorithm;
        if (found && !taken) {
          st.codecs.push_back(c);
          used[i] = true;
        }
      }
      if (used[i]) {
        st.libraries.push_back(lib);
      } else {
        dlclose(lib);
      }
    }
    st.initialised = true;
    return WAVREL_OK;
  } catch (const std::bad_alloc&) {
    return WAVREL_ENOMEM;
  } catch (...) {
    return WAVREL_EINTERNAL;
  }
}

WAVREL_API int WavrelStart(WavrelInst** inst, const char* algorithm, const char* params) {
  if (inst == nullptr) return WAVREL_EBADARG;
  *inst = nullptr;
  if (algorithm == nullptr) return WAVREL_EBADARG;
  try {
    State& st = Global();
    std::shared_lock lock(st.mu);
    if (!st.initialised) return WAVREL_ENOTINIT;
    const Codec* codec = nullptr;
    for (const Codec& c : st.codecs) {
      if (c.algorithm == algorithm) codec = &c;
    }
    if (codec == nullptr) {
      for (const auto& f : st.families) {
        if (!f->Serves(algorithm)) continue;
        auto made = std::make_unique<WavrelInst>();
        if (int status = f->Start(algorithm, params, &made->lib); status != WAVREL_OK) {
          return status;
        }
        st.open_streams.fetch_add(1);
        *inst = made.release();
        return WAVREL_OK;
      }
      return WAVREL_EALGORITHM;
    }

    auto made = std::make_unique<WavrelInst>();
    made->codec = codec;
    int status = WAVREL_OK;
    if (codec->kind == Kind::kOmbrel) {
      long bit_rate = 0;
      short bandwidth = 0;
      status = ParseOmbrelParams(params, &bit_rate, &bandwidth);
      if (status == WAVREL_OK)
        status = codec->ombrel_encode_init(&made->encoder, bit_rate, bandwidth);
      if (status == WAVREL_OK)
        status = codec->ombrel_decode_init(&made->decoder, bit_rate, bandwidth);
    } else {
      status = codec->tessik_encode_init(&made->encoder, 0);
      if (status == WAVREL_OK) status = codec->tessik_decode_init(&made->decoder, 0);
    }
    if (status == WAVREL_OK && (made->encoder == nullptr || made->decoder == nullptr)) {
      status = WAVREL_EINTERNAL;
    }
    if (status != WAVREL_OK) {
      EndHandles(made.get());
      return status;
    }
    st.open_streams.fetch_add(1);
    *inst = made.release();
    return WAVREL_OK;
  } catch (const std::bad_alloc&) {
    return WAVREL_ENOMEM;
  } catch (...) {
    return WAVREL_EINTERNAL;
  }
}

WAVREL_API int WavrelEncode(WavrelInst* inst, const char* in, int in_len, char* out,
                            unsigned int* out_len, const char* mode) {
  if (inst == nullptr || out_len == nullptr || in_len < 0) return WAVREL_EBADARG;
  if ((in == nullptr && in_len > 0) || (out == nullptr && *out_len > 0)) return WAVREL_EBADARG;
  if (mode != nullptr && mode[0] != '\0' && std::strncmp(mode, "mode=", 5) != 0) {
    return WAVREL_EPARAM;
  }
  try {
    std::size_t written = 0;
    if (inst->lib) {
      int status =
          inst->lib->Encode(std::string_view(in ? in : "", static_cast<std::size_t>(in_len)),
                            in == nullptr, mode ? mode : "", out, *out_len, &written);
      *out_len = static_cast<unsigned>(written);
      return status;
    }
    int status = Code(inst, true, in, static_cast<std::size_t>(in_len), out, *out_len, &written,
                      in == nullptr);
    *out_len = static_cast<unsigned>(written);
    return status;
  } catch (const std::bad_alloc&) {
    return WAVREL_ENOMEM;
  } catch (...) {
    return WAVREL_EINTERNAL;
  }
}

WAVREL_API int WavrelDecode(WavrelInst* inst, const char* in, int in_len, char* out, int* out_len) {
  if (inst == nullptr || out_len == nullptr || in_len < 0 || *out_len < 0) return WAVREL_EBADARG;
  if ((in == nullptr && in_len > 0) || (out == nullptr && *out_len > 0)) return WAVREL_EBADARG;
  try {
    std::size_t written = 0;
    if (inst->lib) {
      int status =
          inst->lib->Decode(std::string_view(in ? in : "", static_cast<std::size_t>(in_len)), out,
                            static_cast<std::size_t>(*out_len), &written);
      *out_len = static_cast<int>(written);
      return status;
    }
    int status = Code(inst, false, in, static_cast<std::size_t>(in_len), out,
                      static_cast<std::size_t>(*out_len), &written, false);
    *out_len = static_cast<int>(written);
    return status;
  } catch (const std::bad_alloc&) {
    return WAVREL_ENOMEM;
  } catch (...) {
    return WAVREL_EINTERNAL;
  }
}

WAVREL_API int WavrelEnd(WavrelInst* inst) {
  if (inst == nullptr) return WAVREL_EBADARG;
  State& st = Global();
  std::shared_lock lock(st.mu);
  int status = EndHandles(inst);
  delete inst;
  st.open_streams.fetch_sub(1);
  return status;
}

WAVREL_API int WavrelFini(void) {
  State& st = Global();
  std::unique_lock lock(st.mu);
  if (!st.initialised) return WAVREL_ENOTINIT;
  if (st.open_streams.load() != 0) return WAVREL_EBUSY;
  st.codecs.clear();
  st.families.clear();
  for (void* lib : st.libraries) dlclose(lib);
  st.libraries.clear();
  st.initialised = false;
  return WAVREL_OK;
}

}  // extern "C"
