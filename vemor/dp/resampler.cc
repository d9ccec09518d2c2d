/*
 * Wraps one speex resampler state and converts 16-bit blocks with it. Init creates the state and
 * stores the rates, ProcessInt sizes its output from those rates, and Destroy clears both
 * together, so a null state is the one sign of an unset object.
 */
#include "vemor/dp/resampler.h"

#include <speex/speex_resampler.h>

#include <cstring>
#include <vector>

#include "vemor/frame/errors.h"

namespace vemor::dp {

AudioResampler::~AudioResampler() { (void)Destroy(); }

base::Status AudioResampler::Init(int64_t channels, int64_t in_rate, int64_t out_rate,
                                  int64_t quality) {
  int err = RESAMPLER_ERR_INVALID_ARG;
  SpeexResamplerState* st = nullptr;
  auto in_range = [](int64_t r) { return r >= kMinSampleRate && r <= kMaxSampleRate; };
  // Checked in 64 bits, before the casts: a rate of 4294975296 would otherwise shrink to 8000.
  // Channel count and quality are only checked for fit; the library judges their values.
  if (in_range(in_rate) && in_range(out_rate) && channels >= 0 && channels <= INT32_MAX &&
      quality >= INT32_MIN && quality <= INT32_MAX) {
    st = speex_resampler_init(static_cast<spx_uint32_t>(channels),
                              static_cast<spx_uint32_t>(in_rate),
                              static_cast<spx_uint32_t>(out_rate), static_cast<int>(quality), &err);
  }
  if (st == nullptr) {
    return base::Status(
        std::string(frame::ErrorAudioResampleInit.text()) + " err: " + std::to_string(err) +
        ", chan:" + std::to_string(channels) + ", inRate:" + std::to_string(in_rate) +
        ", outRate:" + std::to_string(out_rate) + ", quality:" + std::to_string(quality));
  }
  (void)Destroy();
  // The old state was released only after the new one existed, so a failed Init leaves an earlier
  // set-up working.
  instance = st;
  inRate = in_rate;
  outRate = out_rate;
  channels_ = channels;
  return base::Status();
}

std::string AudioResampler::ProcessInt(uint32_t channel, std::string_view block) {
  if (instance == nullptr || block.empty() || channel >= channels_) return std::string(block);
  // Bytes, multiplied before dividing to keep the fraction: 320 bytes from 8000 to 11025 Hz give
  // 441, hence 220 whole samples.
  const int64_t room = static_cast<int64_t>(block.size()) * outRate / inRate;
  std::vector<spx_int16_t> in(block.size() / 2);
  std::memcpy(in.data(), block.data(), in.size() * 2);
  std::vector<spx_int16_t> out(static_cast<std::size_t>(room / 2));
  // Both lengths count samples and are in-out: capacity going in, samples used or written coming
  // out.
  spx_uint32_t in_len = static_cast<spx_uint32_t>(in.size());
  spx_uint32_t out_len = static_cast<spx_uint32_t>(out.size());
  speex_resampler_process_int(instance, channel, in.data(), &in_len, out.data(), &out_len);
  if (out_len > out.size()) out_len = static_cast<spx_uint32_t>(out.size());
  return std::string(reinterpret_cast<const char*>(out.data()), out_len * 2);
}

base::Status AudioResampler::Destroy() {
  if (instance != nullptr) {
    speex_resampler_destroy(instance);
    instance = nullptr;
    inRate = outRate = channels_ = 0;
  }
  return base::Status();
}

}  // namespace vemor::dp
