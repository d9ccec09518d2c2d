#pragma once
// The H.264 decoder over FFmpeg's libavcodec: one block of a stream is one packet, and every
// picture it completes is handed on as raw bytes in the decoder's pixel format, planes one after
// the other without row padding (8-bit 4:2:0: width x height x 3 / 2 bytes). It has no encoder:
// encoding returns nothing.
//
// The entry is stateless and shared; an h264Inst belongs to one stream and keeps the decoder's
// reference pictures, so the blocks of a stream must be decoded in order, by one task at a time.
#include <string>

#include "vemor/codec/codec.h"

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace vemor::codec {

class h264Inst : public CodecState {
 public:
  h264Inst() = default;
  ~h264Inst() override;
  h264Inst(const h264Inst&) = delete;
  h264Inst& operator=(const h264Inst&) = delete;

  const AVCodec* av = nullptr;
  AVCodecContext* cxt = nullptr;  // owned
  AVFrame* frm = nullptr;         // owned
  AVPacket* pck = nullptr;        // owned record; its data never is
};

class h264Codec : public codecor {
 public:
  base::Result<std::string> decode(CodecState* state, std::string_view block,
                                   bool last) const override;
  base::Result<std::string> encode(CodecState* state, std::string_view block,
                                   bool last) const override;
  base::Result<std::unique_ptr<CodecState>> start(const Description& desc) const override;
  base::Status stop(CodecState* state) const override;
};

}  // namespace vemor::codec
