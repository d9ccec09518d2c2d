// Writes the seed corpus of tessik_decode_fuzz into the folder given as the only argument:
// frames made by the encoder from a few kinds of audio, so that the fuzzer starts from inputs
// that pass the sync byte and reach libsbc's frame parser. A seed is the fuzz input: one byte
// (even: scrambled frames follow, as the decoder takes them; odd: plain SBC frames follow, which
// the target scrambles first), then whole 64-byte frames. Run it again after a change of the
// frame format: `tessik_fuzz_seeds tessik/fuzz_corpus/tessik_decode_fuzz`.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "ombrel/libombrel/scramble/scramble.h"
#include "tessik/tessik.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kBlock = 256;  // PCM bytes per frame
constexpr int kFrame = 64;

Bytes Pcm(int blocks, double (*sample)(int)) {
  Bytes pcm(static_cast<std::size_t>(blocks) * kBlock);
  for (std::size_t i = 0; i < pcm.size() / 2; ++i) {
    const auto v = static_cast<int16_t>(sample(static_cast<int>(i)));
    std::memcpy(&pcm[2 * i], &v, 2);
  }
  return pcm;
}

Bytes Encode(const Bytes& pcm) {
  void* h = nullptr;
  if (TessikEncodeInit(&h, 0) != 0) return {};
  Bytes out(pcm.size() / kBlock * kFrame);
  int count = -1;
  const int st = TessikEncode(h, pcm.data(), static_cast<unsigned>(pcm.size()), out.data(), &count);
  TessikFini(h);
  if (st != 0 || count != static_cast<int>(out.size())) return {};
  return out;
}

Bytes Plain(Bytes frames) {
  for (std::size_t at = 0; at + kFrame <= frames.size(); at += kFrame) {
    uint16_t words[kFrame / 2];
    std::memcpy(words, &frames[at], sizeof words);
    kespUnscrambleWords(words, kFrame / 2);
    std::memcpy(&frames[at], words, sizeof words);
  }
  return frames;
}

bool Write(const std::string& dir, const std::string& name, uint8_t first, const Bytes& frames) {
  if (frames.empty()) return false;
  std::ofstream f(dir + "/" + name, std::ios::binary);
  f.put(static_cast<char>(first));
  f.write(reinterpret_cast<const char*>(frames.data()),
          static_cast<std::streamsize>(frames.size()));
  return static_cast<bool>(f);
}

double Silence(int) { return 0; }
double Tone(int i) { return 8000 * std::sin(2 * std::numbers::pi * 440 * i / 16000.0); }
double Sweep(int i) {
  const double t = i / 16000.0;
  return 12000 * std::sin(2 * std::numbers::pi * (200 + 3000 * t) * t);
}
double Loud(int i) { return (i / 8) % 2 ? 32767 : -32768; }  // a square wave at full scale
double Noise(int i) {
  uint32_t x = static_cast<uint32_t>(i) * 2654435761u;
  x ^= x >> 13;
  x *= 0x5bd1e995u;
  x ^= x >> 15;
  return static_cast<int16_t>(x & 0xffff);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tessik_fuzz_seeds <folder>\n");
    return 2;
  }
  const std::string dir = argv[1];
  const Bytes tone = Encode(Pcm(4, Tone));
  const bool ok =
      Write(dir, "silence_1", 0, Encode(Pcm(1, Silence))) && Write(dir, "tone_4", 0, tone) &&
      Write(dir, "sweep_16", 0, Encode(Pcm(16, Sweep))) &&
      Write(dir, "loud_8", 0, Encode(Pcm(8, Loud))) &&
      Write(dir, "noise_8", 0, Encode(Pcm(8, Noise))) && Write(dir, "plain_tone_4", 1, Plain(tone));
  if (!ok) {
    std::fprintf(stderr, "tessik_fuzz_seeds: cannot encode or write the seeds\n");
    return 1;
  }
  return 0;
}
