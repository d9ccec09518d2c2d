// Signals and measures shared by the MLT coder's tests and benchmark (header only).
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace ombrel::test {

constexpr double kPi = 3.14159265358979323846;

inline int16_t Clip(double v) {
  v = std::lround(v);
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<int16_t>(v);
}

// Level in dBFS gives the amplitude of a sine (peak) relative to 32767.
inline double Amplitude(double dbfs) { return 32767.0 * std::pow(10.0, dbfs / 20.0); }

inline std::vector<int16_t> Tone(double hz, double dbfs, int samples) {
  std::vector<int16_t> v(samples);
  for (int i = 0; i < samples; i++)
    v[i] = Clip(Amplitude(dbfs) * std::sin(2 * kPi * hz * i / 16000.0));
  return v;
}

// Exponential sweep from f0 to f1 over the whole length.
inline std::vector<int16_t> Sweep(double f0, double f1, double dbfs, int samples) {
  std::vector<int16_t> v(samples);
  const double t1 = samples / 16000.0, k = std::log(f1 / f0);
  for (int i = 0; i < samples; i++) {
    double t = i / 16000.0;
    double phase = 2 * kPi * f0 * t1 / k * (std::exp(t / t1 * k) - 1);
    v[i] = Clip(Amplitude(dbfs) * std::sin(phase));
  }
  return v;
}

// Deterministic noise (xorshift), Gaussian by the sum of 12 uniforms, RMS at `dbfs`.
inline std::vector<int16_t> Noise(double dbfs, int samples, uint32_t seed = 12345) {
  std::vector<int16_t> v(samples);
  uint32_t s = seed;
  auto next = [&] {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s / 4294967296.0;
  };
  const double rms = 32767.0 * std::pow(10.0, dbfs / 20.0);
  for (int i = 0; i < samples; i++) {
    double g = -6;
    for (int k = 0; k < 12; k++) g += next();
    v[i] = Clip(rms * g);
  }
  return v;
}

inline std::vector<int16_t> Square(double hz, int samples) {
  std::vector<int16_t> v(samples);
  for (int i = 0; i < samples; i++) v[i] = std::fmod(hz * i / 16000.0, 1.0) < 0.5 ? 32767 : -32768;
  return v;
}

inline double SnrDb(const std::vector<double>& ref, const std::vector<double>& got) {
  double s = 0, e = 0;
  for (size_t i = 0; i < ref.size(); i++) {
    s += ref[i] * ref[i];
    e += (ref[i] - got[i]) * (ref[i] - got[i]);
  }
  return 10 * std::log10(s / (e > 0 ? e : 1e-30));
}

// Segmental SNR over 20 ms segments of `out` against `in` delayed by `delay` samples, skipping
// the first `skip` segments; segments are clamped to -10..60 dB each before averaging.
inline double SegmentalSnrDb(const std::vector<int16_t>& in, const std::vector<int16_t>& out,
                             int delay, int skip = 2) {
  double total = 0;
  int count = 0;
  for (size_t seg = skip; (seg + 1) * 320 + delay <= out.size() && (seg + 1) * 320 <= in.size();
       seg++) {
    double s = 0, e = 0;
    for (size_t i = seg * 320; i < (seg + 1) * 320; i++) {
      double a = in[i], b = out[i + delay];
      s += a * a;
      e += (a - b) * (a - b);
    }
    double snr = 10 * std::log10((s + 1e-9) / (e + 1e-9));
    total += std::fmax(-10.0, std::fmin(60.0, snr));
    count++;
  }
  return count ? total / count : 0;
}

inline double RmsDbfs(const std::vector<int16_t>& v, size_t from = 0) {
  double s = 0;
  for (size_t i = from; i < v.size(); i++) s += double(v[i]) * v[i];
  double rms = std::sqrt(s / double(v.size() - from));
  return 20 * std::log10(std::fmax(rms, 1e-9) / 32767.0);
}

}  // namespace ombrel::test
