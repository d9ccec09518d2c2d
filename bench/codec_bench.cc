// Codec benchmark (Release; never run by CI): the time to encode and to decode 20 ms of 16 kHz
// mono PCM (640 bytes) through a codec plug-in's entry points, opened with dlopen as the
// audio-coding dispatcher opens it, beside the codec library it wraps, on the same PCM in the
// same run: libombrel.so beside libspeex wide band (quality 8), libtessik.so beside libsbc. Each
// figure is the median of several rounds over 10 s of a speech-band signal.
//   ninja -C build/release codec_bench && build/release/bench/codec_bench [--rounds N]
#include <dlfcn.h>
#include <sbc/sbc.h>
#include <speex/speex.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "platform/wavrel/wavrel_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 640;  // 20 ms of PCM
constexpr int kSeconds = 10;
constexpr size_t kPcmBytes = kSeconds * 16000 * 2;
constexpr size_t kChunks = kPcmBytes / kChunk;

// Three moving partials and a little noise at about -12 dBFS: a fixed, speech-band signal.
Bytes SpeechBand() {
  Bytes pcm(kPcmBytes);
  uint32_t seed = 12345;
  for (size_t n = 0; n < kPcmBytes / 2; ++n) {
    const double t = n / 16000.0;
    double v = 0.5 * std::sin(2 * std::numbers::pi * (180 + 40 * std::sin(t)) * t) +
               0.3 * std::sin(2 * std::numbers::pi * 1100 * t) +
               0.15 * std::sin(2 * std::numbers::pi * (2500 + 1500 * std::sin(0.3 * t)) * t);
    seed = seed * 1664525u + 1013904223u;
    v += 0.05 * ((seed >> 8) / 16777216.0 - 0.5);
    const auto s = static_cast<int16_t>(std::lround(8000 * v));
    pcm[2 * n] = static_cast<uint8_t>(s & 0xff);
    pcm[2 * n + 1] = static_cast<uint8_t>((s >> 8) & 0xff);
  }
  return pcm;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Microseconds per 20 ms chunk of one pass of fn over the signal.
template <typename Fn>
double PerChunk(Fn&& fn) {
  const auto start = Clock::now();
  fn();
  const std::chrono::duration<double, std::micro> took = Clock::now() - start;
  return took.count() / kChunks;
}

struct Row {
  std::string name;
  double encode_us;
  double decode_us;
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "codec_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T Resolve(void* lib, const char* name) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) Fail(std::string("no ") + name);
  return reinterpret_cast<T>(sym);
}

// libtessik.so through its entry points, 640 bytes per encode call as the dispatcher hands them
// over (so the encoder carries bytes on every other call); each call's frames are decoded from a
// copy, as the dispatcher decodes.
Row BenchTessik(const Bytes& pcm) {
  void* lib = dlopen(BENCH_TESSIK, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) Fail(dlerror());
  auto enc_init = Resolve<TessikEncodeInitFn>(lib, "TessikEncodeInit");
  auto dec_init = Resolve<TessikDecodeInitFn>(lib, "TessikDecodeInit");
  auto encode = Resolve<TessikEncodeFn>(lib, "TessikEncode");
  auto decode = Resolve<TessikDecodeFn>(lib, "TessikDecode");
  auto fini = Resolve<TessikFiniFn>(lib, "TessikFini");

  Bytes coded(kChunks * 192), scratch(coded.size()), out(kChunk + 256);
  std::vector<int> coded_len(kChunks);
  void *enc = nullptr, *dec = nullptr;
  if (enc_init(&enc, 0) != 0 || dec_init(&dec, 0) != 0) Fail("tessik init");
  Row row{"tessik (libtessik.so, dlopen)", 0, 0};
  row.encode_us = PerChunk([&] {
    for (size_t c = 0; c < kChunks; ++c) {
      if (encode(enc, &pcm[c * kChunk], kChunk, &coded[c * 192], &coded_len[c]) != 0) {
        Fail("tessik encode");
      }
    }
  });
  scratch = coded;
  row.decode_us = PerChunk([&] {
    for (size_t c = 0; c < kChunks; ++c) {
      int n = 0;
      if (decode(dec, &scratch[c * 192], coded_len[c], out.data(), &n) != 0) {
        Fail("tessik decode");
      }
    }
  });
  fini(enc);
  fini(dec);
  dlclose(lib);
  return row;
}

// libombrel.so through its entry points, 640 bytes (one frame) per call as the dispatcher hands
// a stream's frames over; the coded frames are decoded one call each.
Row BenchOmbrel(const Bytes& pcm) {
  void* lib = dlopen(BENCH_OMBREL, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) Fail(dlerror());
  auto enc_init = Resolve<LibOmbrelInitFn>(lib, "LibOmbrelEncodeInit");
  auto dec_init = Resolve<LibOmbrelInitFn>(lib, "LibOmbrelDecodeInit");
  auto encode = Resolve<LibOmbrelCodeFn>(lib, "LibOmbrelEncoder");
  auto decode = Resolve<LibOmbrelCodeFn>(lib, "LibOmbrelDecoder");
  auto fini = Resolve<LibOmbrelFiniFn>(lib, "LibOmbrelFini");

  Bytes coded(kChunks * 40), out(kChunk);
  void *enc = nullptr, *dec = nullptr;
  if (enc_init(&enc, 16000, 7000) != 0 || dec_init(&dec, 16000, 7000) != 0) Fail("ombrel init");
  Row row{"ombrel (libombrel.so, dlopen)", 0, 0};
  row.encode_us = PerChunk([&] {
    for (size_t c = 0; c < kChunks; ++c) {
      unsigned n = 0;
      if (encode(enc, &pcm[c * kChunk], kChunk, &coded[c * 40], &n) != 0 || n != 40) {
        Fail("ombrel encode");
      }
    }
  });
  row.decode_us = PerChunk([&] {
    for (size_t c = 0; c < kChunks; ++c) {
      unsigned n = 0;
      if (decode(dec, &coded[c * 40], 40, out.data(), &n) != 0 || n != kChunk) {
        Fail("ombrel decode");
      }
    }
  });
  fini(enc);
  fini(dec);
  dlclose(lib);
  return row;
}

// libspeex wide band at quality 8 on the same PCM, one 320-sample frame per call.
Row BenchSpeexWb(const Bytes& pcm) {
  void* enc = speex_encoder_init(&speex_wb_mode);
  void* dec = speex_decoder_init(&speex_wb_mode);
  if (enc == nullptr || dec == nullptr) Fail("speex init");
  int quality = 8;
  speex_encoder_ctl(enc, SPEEX_SET_QUALITY, &quality);
  SpeexBits bits;
  speex_bits_init(&bits);
  std::vector<Bytes> coded(kChunks, Bytes(200));
  std::vector<int16_t> in(320), out(320);
  Row row{"speex wb q8", 0, 0};
  row.encode_us = PerChunk([&] {
    for (size_t c = 0; c < kChunks; ++c) {
      std::memcpy(in.data(), &pcm[c * kChunk], kChunk);
      speex_bits_reset(&bits);
      speex_encode_int(enc, in.data(), &bits);
      coded[c].resize(speex_bits_write(&bits, reinterpret_cast<char*>(coded[c].data()), 200));
    }
  });
  row.decode_us = PerChunk([&] {
    for (size_t c = 0; c < kChunks; ++c) {
      speex_bits_read_from(&bits, reinterpret_cast<char*>(coded[c].data()),
                           static_cast<int>(coded[c].size()));
      speex_decode_int(dec, &bits, out.data());
    }
  });
  speex_bits_destroy(&bits);
  speex_encoder_destroy(enc);
  speex_decoder_destroy(dec);
  return row;
}

void SetTessikSettings(sbc_t* sbc) {
  sbc->frequency = SBC_FREQ_16000;
  sbc->blocks = SBC_BLK_16;
  sbc->subbands = SBC_SB_8;
  sbc->mode = SBC_MODE_MONO;
  sbc->allocation = SBC_AM_LOUDNESS;
  sbc->bitpool = 28;
  sbc->endian = SBC_LE;
}

// libsbc itself at the same settings, block by block over the same PCM.
Row BenchLibsbc(const Bytes& pcm) {
  const size_t blocks = kPcmBytes / 256;
  Bytes coded(blocks * 64), out(256);
  sbc_t enc, dec;
  if (sbc_init(&enc, 0) != 0 || sbc_init(&dec, 0) != 0) Fail("sbc_init");
  SetTessikSettings(&enc);
  SetTessikSettings(&dec);
  Row row{"libsbc", 0, 0};
  row.encode_us = PerChunk([&] {
    for (size_t b = 0; b < blocks; ++b) {
      ssize_t written = 0;
      if (sbc_encode(&enc, &pcm[b * 256], 256, &coded[b * 64], 64, &written) < 0) {
        Fail("sbc_encode");
      }
    }
  });
  row.decode_us = PerChunk([&] {
    for (size_t b = 0; b < blocks; ++b) {
      size_t written = 0;
      if (sbc_decode(&dec, &coded[b * 64], 64, out.data(), out.size(), &written) < 0) {
        Fail("sbc_decode");
      }
    }
  });
  sbc_finish(&enc);
  sbc_finish(&dec);
  return row;
}

void Print(const Row& row) {
  std::printf("%-30s %10.2f %10.2f %10.2f\n", row.name.c_str(), row.encode_us, row.decode_us,
              row.encode_us + row.decode_us);
}

void PrintRatio(const Row& a, const Row& b) {
  std::printf(
      "%-30s %9.2fx %9.2fx %9.2fx\n",
      (a.name.substr(0, a.name.find(' ')) + " / " + b.name.substr(0, b.name.find(' '))).c_str(),
      a.encode_us / b.encode_us, a.decode_us / b.decode_us,
      (a.encode_us + a.decode_us) / (b.encode_us + b.decode_us));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 9;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const Bytes pcm = SpeechBand();
  std::printf("%d rounds of %d s; microseconds per 20 ms (640 bytes), medians\n", rounds, kSeconds);
  std::printf("%-30s %10s %10s %10s\n", "codec", "encode", "decode", "both");
  // Interleaved rounds, so that every codec sees the same machine load.
  std::vector<Row> o_rows, x_rows, t_rows, s_rows;
  for (int r = 0; r < rounds; ++r) {
    o_rows.push_back(BenchOmbrel(pcm));
    x_rows.push_back(BenchSpeexWb(pcm));
    t_rows.push_back(BenchTessik(pcm));
    s_rows.push_back(BenchLibsbc(pcm));
  }
  auto median_of = [](const std::vector<Row>& rows) {
    std::vector<double> e, d;
    for (const Row& row : rows) {
      e.push_back(row.encode_us);
      d.push_back(row.decode_us);
    }
    return Row{rows[0].name, Median(e), Median(d)};
  };
  const Row ombrel = median_of(o_rows), speex = median_of(x_rows);
  const Row tessik = median_of(t_rows), sbc = median_of(s_rows);
  Print(ombrel);
  Print(speex);
  PrintRatio(ombrel, speex);
  Print(tessik);
  Print(sbc);
  PrintRatio(tessik, sbc);
  return 0;
}
