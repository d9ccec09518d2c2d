#pragma once
// Sample-rate conversion of 16-bit PCM blocks (machine byte order) over the speex resampler of
// libspeexdsp. A new AudioResampler is unset and passes every block through unchanged; Init sets
// it up once for one stream, whose filter history it keeps between blocks; Destroy (also run by
// the destructor) unsets it again.
//
// One resampler belongs to one stream and is used by one task at a time. Nothing blocks.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

struct SpeexResamplerState_;

namespace vemor::dp {

// Highest sample rate accepted, and the lowest: the output room of a block grows with the ratio
// of the two rates, so rates outside this range are refused instead of sizing memory from them.
inline constexpr int64_t kMaxSampleRate = 384000;
inline constexpr int64_t kMinSampleRate = 1000;

class AudioResampler {
 public:
  AudioResampler() = default;
  ~AudioResampler();
  AudioResampler(const AudioResampler&) = delete;
  AudioResampler& operator=(const AudioResampler&) = delete;

  // Sets the resampler up. On failure it stays unset and the error is "audio reSample init fail"
  // followed by " err: <n>, chan:<c>, inRate:<i>, outRate:<o>, quality:<q>" (n: the library's
  // error number; 3 also for a rate outside kMinSampleRate..kMaxSampleRate).
  base::Status Init(int64_t channels, int64_t inRate, int64_t outRate, int64_t quality);

  // Resamples one block of channel `channel`. Unset, an empty block, or a channel the resampler
  // was not set up for: the block unchanged. Input the library did not take is dropped, and so is
  // a trailing odd byte.
  std::string ProcessInt(uint32_t channel, std::string_view block);

  // Unsets the resampler; a second call does nothing. Never fails.
  base::Status Destroy();

 private:
  SpeexResamplerState_* instance = nullptr;
  int64_t inRate = 0;
  int64_t outRate = 0;
  int64_t channels_ = 0;
};

}  // namespace vemor::dp
