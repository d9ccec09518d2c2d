#pragma once
// The speex codec, coded here with libspeex: "speex-org-nb" (narrow band, 8 kHz, 160-sample
// frames) and "speex-org-wb" (wide band, 16 kHz, 320-sample frames). Encoding cuts 16-bit PCM
// into whole frames and writes each frame's bits as one chunk; decoding cuts the coded stream
// into chunks of the coded frame size the client names ("frame") and decodes each into one
// PCM frame. Partial frames wait in the state between blocks.
//
// The entry is stateless and shared; a speexInst belongs to one stream, used by one task at a
// time. Nothing blocks.
#include <cstdint>
#include <string>

#include <speex/speex.h>

#include "vemor/codec/codec.h"

namespace vemor::codec {

class speexInst : public CodecState {
 public:
  speexInst() = default;
  ~speexInst() override;
  speexInst(const speexInst&) = delete;
  speexInst& operator=(const speexInst&) = delete;

  SpeexBits bits{};
  bool bits_ready = false;
  void* decState = nullptr;
  void* encState = nullptr;
  int64_t frameSize = 0;       // samples in one frame
  int64_t spxDecodeFrame = 0;  // bytes in one coded frame; below 1: decoding is off
  std::string decCacheBuf;     // coded bytes of a partial frame
  std::string encCacheBuf;     // PCM bytes of a partial frame
  int quality = 0;             // the encoder quality that was set
};

class speexCodec : public codecor {
 public:
  base::Result<std::string> decode(CodecState* state, std::string_view block,
                                   bool last) const override;
  base::Result<std::string> encode(CodecState* state, std::string_view block,
                                   bool last) const override;
  // Refuses (10107, "service para value invalid") a coded frame size larger than one PCM frame
  // of the mode (320 bytes narrow band, 640 wide band): no speex frame codes that large; and one
  // below the smallest frame of the mode (6 bytes narrow band, 10 wide band), so that decoded
  // PCM stays within 64 times the coded input.
  base::Result<std::unique_ptr<CodecState>> start(const Description& desc) const override;
  base::Status stop(CodecState* state) const override;
};

}  // namespace vemor::codec
