/*
 * Codes audio with libspeex, one fixed frame at a time. start creates an encoder and a decoder for
 * the narrow or wide band and derives the buffer sizes from the encoder's frame size and the coded
 * frame size in the description. Blocks need not match frames: encode and decode each collect
 * bytes in a cache of their own, run the coder when it is full and keep the rest for the next
 * call. Both share one bit buffer, which is cleared or refilled before each frame.
 */
#include "vemor/codec/speex_codec.h"

#include <cstring>
#include <vector>

#include "vemor/frame/errors.h"

namespace vemor::codec {

namespace {

// Bytes of the smallest frame the encoder makes in `mode` (quality 0: 6 bytes in the narrow
// band, 10 in the wide band): the sum of the smallest coded sub-mode of each layer, in whole
// bytes. A coded frame size below it cannot be a real frame.
int64_t SmallestFrame(bool wide) {
  auto smallest = [](const SpeexMode* m, int submodes) {
    int best = 0;
    for (int id = 1; id <= submodes; ++id) {
      // The query uses one variable both ways: the sub-mode number goes in and its size in bits
      // comes out.
      int bits = id;
      speex_mode_query(m, SPEEX_SUBMODE_BITS_PER_FRAME, &bits);
      // A size of zero marks a sub-mode that does not exist, and must not win as the smallest.
      if (bits > 0 && (best == 0 || bits < best)) best = bits;
    }
    return best;
  };
  // A wide-band frame carries a narrow-band layer plus a high-band layer, so their sizes add up.
  // Rounding up to bytes turns 43 bits into (43 + 7) / 8 = 6, and 79 bits into 10.
  const int bits = smallest(&speex_nb_mode, 8) + (wide ? smallest(&speex_wb_mode, 4) : 0);
  return (bits + 7) / 8;
}

}  // namespace

// start can return at several points, so each part is freed only if it was made.
speexInst::~speexInst() {
  if (bits_ready) speex_bits_destroy(&bits);
  if (decState != nullptr) speex_decoder_destroy(decState);
  if (encState != nullptr) speex_encoder_destroy(encState);
}

base::Result<std::unique_ptr<CodecState>> speexCodec::start(const Description& desc) const {
  const aucdesc* d = std::get_if<aucdesc>(&desc);
  if (d == nullptr) return frame::ErrorInvalidParaValue.ToStatus(frame::kInvalidParaValue);
  auto s = std::make_unique<speexInst>();
  speex_bits_init(&s->bits);
  s->bits_ready = true;

  // Any other name gets the narrow band.
  const bool wide = d->auc == "speex-org-wb";
  const SpeexMode* mode = wide ? &speex_wb_mode : &speex_nb_mode;
  s->decState = speex_decoder_init(mode);
  s->encState = speex_encoder_init(mode);
  // One of the two may exist here; returning destroys `s`, which frees it together with the bits.
  if (s->decState == nullptr || s->encState == nullptr) {
    return base::Status("speex codec init fail", frame::kInvalidParaValue);
  }
  spx_int32_t enc_rate = wide ? 16000 : 8000;
  speex_encoder_ctl(s->encState, SPEEX_SET_SAMPLING_RATE, &enc_rate);

  spx_int32_t enh = 1;
  speex_decoder_ctl(s->decState, SPEEX_SET_ENH, &enh);
  spx_int32_t dec_rate = static_cast<spx_int32_t>(ParseWhole(d->sampleRate).value_or(0));
  speex_decoder_ctl(s->decState, SPEEX_SET_SAMPLING_RATE, &dec_rate);

  spx_int32_t frame_size = 0;
  // Counted in samples, 160 in the narrow band and 320 in the wide band, hence the factor 2
  // wherever bytes are meant.
  speex_encoder_ctl(s->encState, SPEEX_GET_FRAME_SIZE, &frame_size);
  s->frameSize = frame_size;

  // A missing or unreadable size becomes 0, which still starts the stream but makes decode return
  // nothing.
  s->spxDecodeFrame = ParseWhole(d->frame).value_or(0);
  // Each coded frame decodes into one PCM frame: a size below the smallest real frame would let
  // a small input become many times its size in PCM.
  static const int64_t kSmallest[2] = {SmallestFrame(false), SmallestFrame(true)};
  // Allowed sizes are 6 to 320 bytes in the narrow band and 10 to 640 in the wide band; zero and
  // below pass as "no decoding".
  if (s->spxDecodeFrame > s->frameSize * 2 ||
      (s->spxDecodeFrame > 0 && s->spxDecodeFrame < kSmallest[wide ? 1 : 0])) {
    return frame::ErrorInvalidParaValue.ToStatus(frame::kInvalidParaValue);
  }
  if (s->spxDecodeFrame > 0) s->decCacheBuf.reserve(static_cast<std::size_t>(s->spxDecodeFrame));

  std::optional<int64_t> q = ParseWhole(d->compressRate);
  // Text that is not a whole number, or one outside 32 bits, falls back to quality 8.
  spx_int32_t quality = q && *q >= INT32_MIN && *q <= INT32_MAX ? static_cast<spx_int32_t>(*q) : 8;
  speex_encoder_ctl(s->encState, SPEEX_SET_QUALITY, &quality);
  s->quality = quality;

  s->encCacheBuf.reserve(static_cast<std::size_t>(s->frameSize * 2));
  return std::unique_ptr<CodecState>(std::move(s));
}

base::Result<std::string> speexCodec::encode(CodecState* state, std::string_view block,
                                             bool /*last*/) const {
  auto* s = static_cast<speexInst*>(state);
  const std::size_t frame_bytes = static_cast<std::size_t>(s->frameSize) * 2;
  std::string result;
  std::vector<spx_int16_t> pcm(static_cast<std::size_t>(s->frameSize));
  std::vector<char> coded(frame_bytes);
  // The cache is always shorter than a frame between calls, so this cannot wrap: with 100 of 320
  // bytes waiting, the room is 220.
  std::size_t room = frame_bytes - s->encCacheBuf.size();
  while (block.size() >= room) {
    s->encCacheBuf.append(block.substr(0, room));
    block.remove_prefix(room);
    // Copied into real 16-bit storage, as the cache holds plain bytes; samples are taken in the
    // machine's byte order.
    std::memcpy(pcm.data(), s->encCacheBuf.data(), frame_bytes);
    // Without the reset, the bits of the previous frame would be written out again in front of
    // this one.
    speex_bits_reset(&s->bits);
    speex_encode_int(s->encState, pcm.data(), &s->bits);
    int n = speex_bits_write(&s->bits, coded.data(), static_cast<int>(frame_bytes));
    if (n > 0) result.append(coded.data(), static_cast<std::size_t>(n));
    s->encCacheBuf.clear();
    room = frame_bytes;
  }
  // What is left is shorter than the room, so the cache stays below a full frame.
  s->encCacheBuf.append(block);
  return result;
}

base::Result<std::string> speexCodec::decode(CodecState* state, std::string_view block,
                                             bool last) const {
  auto* s = static_cast<speexInst*>(state);
  if (s->spxDecodeFrame < 1) return std::string();
  const std::size_t chunk = static_cast<std::size_t>(s->spxDecodeFrame);
  const std::size_t frame_bytes = static_cast<std::size_t>(s->frameSize) * 2;
  std::string result;
  std::vector<spx_int16_t> pcm(static_cast<std::size_t>(s->frameSize));
  std::size_t room = chunk - s->decCacheBuf.size();
  while (!block.empty()) {
    std::size_t take = block.size() < room ? block.size() : room;
    s->decCacheBuf.append(block.substr(0, take));
    block.remove_prefix(take);
    room -= take;
    // With a chunk of 38, blocks of 30 and 20 bytes give one frame after 8 bytes of the second,
    // and 12 bytes wait. With `last` set those 12 are decoded as a short chunk; only the final
    // piece can be short, since a piece below the room uses up the block.
    if (s->decCacheBuf.size() == chunk || last) {
      // Replaces whatever the shared bit buffer held, so no reset is needed first.
      speex_bits_read_from(&s->bits, s->decCacheBuf.data(),
                           static_cast<int>(s->decCacheBuf.size()));
      speex_decode_int(s->decState, &s->bits, pcm.data());
      // Adds a whole PCM frame, 320 or 640 bytes, however short the chunk was.
      result.append(reinterpret_cast<const char*>(pcm.data()), frame_bytes);
      s->decCacheBuf.clear();
      room = chunk;
    }
  }
  return result;
}

base::Status speexCodec::stop(CodecState* /*state*/) const {
  return base::Status();  // the state's destructor frees the bits and both coder states
}

}  // namespace vemor::codec
