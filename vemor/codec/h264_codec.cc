#include "vemor/codec/h264_codec.h"

#include <climits>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
}

namespace vemor::codec {
namespace {

base::Status DecodeFailure(int ret) {
  return base::Status("avcodec_decode_video2 fail with " + std::to_string(ret), ret);
}

// Appends the frame's planes, rows without padding, to `out`.
base::Status CopyPicture(const AVFrame* frm, std::string* out) {
  const auto fmt = static_cast<AVPixelFormat>(frm->format);
  int size = av_image_get_buffer_size(fmt, frm->width, frm->height, 16);
  if (size < 0) return base::Status("av_image_copy_to_buffer fail", size);
  auto* buf = static_cast<uint8_t*>(av_malloc(static_cast<std::size_t>(size)));
  if (buf == nullptr) return base::Status("av_image_copy_to_buffer fail", AVERROR(ENOMEM));
  int n =
      av_image_copy_to_buffer(buf, size, frm->data, frm->linesize, fmt, frm->width, frm->height, 1);
  if (n >= 0) out->append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  av_freep(&buf);
  if (n < 0) return base::Status("av_image_copy_to_buffer fail", n);
  return base::Status();
}

}  // namespace

h264Inst::~h264Inst() {
  av_packet_free(&pck);
  av_frame_free(&frm);
  avcodec_free_context(&cxt);
}

base::Result<std::unique_ptr<CodecState>> h264Codec::start(const Description& desc) const {
  const vdcdesc* d = std::get_if<vdcdesc>(&desc);
  if (d == nullptr) return base::Status("avcodec_open2 open fail", AVERROR(EINVAL));
  auto s = std::make_unique<h264Inst>();
  s->av = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (s->av == nullptr) return base::Status("avcodec_find_decoder decoder can't find", -1);
  s->cxt = avcodec_alloc_context3(s->av);
  if (s->cxt == nullptr) return base::Status("avcodec_alloc_context3 alloc context fail", -1);
  // A size that an int cannot hold is one that the library would refuse anyway.
  if (d->width < 0 || d->width > INT_MAX || d->heigth < 0 || d->heigth > INT_MAX) {
    return base::Status("avcodec_open2 open fail", AVERROR(EINVAL));
  }
  s->cxt->codec_type = AVMEDIA_TYPE_VIDEO;
  s->cxt->width = static_cast<int>(d->width);
  s->cxt->height = static_cast<int>(d->heigth);
  // A block may carry only part of an access unit (parameter sets alone, say): such a block
  // completes no picture instead of being refused as a frame without slices.
  s->cxt->flags2 |= AV_CODEC_FLAG2_CHUNKS;
  AVDictionary* dic = nullptr;  // always empty
  int ret = avcodec_open2(s->cxt, s->av, &dic);
  av_dict_free(&dic);
  if (ret < 0) return base::Status("avcodec_open2 open fail", ret);
  s->pck = av_packet_alloc();
  s->frm = av_frame_alloc();
  if (s->pck == nullptr || s->frm == nullptr) {
    return base::Status("avcodec_alloc_context3 alloc context fail", AVERROR(ENOMEM));
  }
  return std::unique_ptr<CodecState>(std::move(s));
}

base::Result<std::string> h264Codec::decode(CodecState* state, std::string_view block,
                                            bool /*last*/) const {
  auto* s = static_cast<h264Inst*>(state);
  if (block.empty()) return std::string();
  if (block.size() > static_cast<std::size_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
    return DecodeFailure(AVERROR(EINVAL));
  }
  // libavcodec reads a little past the end of its input: hand it a zero-padded copy.
  std::vector<uint8_t> padded(block.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::memcpy(padded.data(), block.data(), block.size());
  s->pck->data = padded.data();
  s->pck->size = static_cast<int>(block.size());
  int ret = avcodec_send_packet(s->cxt, s->pck);
  s->pck->data = nullptr;  // the packet never owns the block
  s->pck->size = 0;
  if (ret < 0) return DecodeFailure(ret);

  std::string result;
  while (true) {
    ret = avcodec_receive_frame(s->cxt, s->frm);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) break;
    if (ret < 0) return DecodeFailure(ret);
    base::Status copied = CopyPicture(s->frm, &result);
    av_frame_unref(s->frm);
    if (!copied.ok()) return copied;
  }
  return result;
}

base::Result<std::string> h264Codec::encode(CodecState* /*state*/, std::string_view /*block*/,
                                            bool /*last*/) const {
  return std::string();
}

base::Status h264Codec::stop(CodecState* state) const {
  auto* s = static_cast<h264Inst*>(state);
  if (s != nullptr) {
    av_packet_free(&s->pck);
    av_frame_free(&s->frm);
    avcodec_free_context(&s->cxt);
  }
  return base::Status();
}

}  // namespace vemor::codec
