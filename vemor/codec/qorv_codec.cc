/*
 * Codes audio by handing each block to a Wavrel and copying out what it wrote. start opens a
 * handle and keeps it in a qorvInst with the mode string; encode and decode check the block's
 * length, size a buffer from it and make the call; stop or the destructor ends the handle. A
 * non-zero dispatcher status is passed on as the code of the codec's own error, while refusals
 * made here use the codes from the frame errors.
 */
#include "vemor/codec/qorv_codec.h"

#include <memory>

#include "vemor/frame/errors.h"

namespace vemor::codec {
namespace {

// Forwards each call unchanged and has no fields, so one object can serve all streams.
class LibraryWavrel : public Wavrel {
 public:
  int Init(const char* libraries, const char* reserved) override {
    return WavrelInit(libraries, reserved);
  }
  int Start(WavrelInst** inst, const char* algorithm, const char* params) override {
    return WavrelStart(inst, algorithm, params);
  }
  int Encode(WavrelInst* inst, const char* in, int in_len, char* out, unsigned int* out_len,
             const char* mode) override {
    return WavrelEncode(inst, in, in_len, out, out_len, mode);
  }
  int Decode(WavrelInst* inst, const char* in, int in_len, char* out, int* out_len) override {
    return WavrelDecode(inst, in, in_len, out, out_len);
  }
  int End(WavrelInst* inst) override { return WavrelEnd(inst); }
  int Fini() override { return WavrelFini(); }
};

}  // namespace

// Since the object is never deleted, destructors of other static objects can still use it while
// the process exits.
Wavrel& Wavrel::Library() {
  // Process-wide: libwavrel is loaded once per process; lives to process end.
  static LibraryWavrel* library = new LibraryWavrel();
  return *library;
}

// A destructor cannot report the status of End, so it is dropped here; call stop first to see it.
// The Wavrel must outlive the state.
qorvInst::~qorvInst() {
  if (inst != nullptr) wavrel_.End(inst);
}

base::Result<std::unique_ptr<CodecState>> qorvCodec::start(const Description& desc) const {
  // The description can hold another alternative than audio; get_if then gives null and the
  // dispatcher is not called.
  const aucdesc* d = std::get_if<aucdesc>(&desc);
  if (d == nullptr) return frame::ErrorWavrelStart.ToStatus(frame::kInvalidParaValue);
  auto state = std::make_unique<qorvInst>(wavrel_);
  // Goes with each encode call and not to Start: compressRate "7" gives "mode=7".
  state->encodingPara = "mode=" + d->compressRate;
  const std::string name = d->auc;  // zero-terminated copies for the call
  const std::string params = d->params;
  int status = wavrel_.Start(&state->inst, name.c_str(), params.c_str());
  if (status != 0) {
    state->inst = nullptr;  // a stream that did not start is never ended
    return frame::ErrorWavrelStart.ToStatus(status);
  }
  return std::unique_ptr<CodecState>(std::move(state));
}

base::Result<std::string> qorvCodec::encode(CodecState* state, std::string_view block,
                                            bool last) const {
  auto* s = static_cast<qorvInst*>(state);
  // An empty block makes no call even when `last` is set, so the flush below needs a last block
  // with data in it.
  if (block.empty()) return std::string();
  // At the limit of 2^30 bytes the room is 2147490848, which fits an unsigned 32-bit value but not
  // a signed one.
  if (static_cast<int64_t>(block.size()) > kMaxWavrelEncodeBlock) {
    return frame::ErrorWavrelEncode.ToStatus(frame::kEncodeFail);
  }
  const std::string mode = s->encodingPara;
  std::string result;
  base::Status failed;

  const int64_t room = WavrelEncodeRoom(static_cast<int64_t>(block.size()));
  auto buf = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(room));
  // Holds the room on the way in and the number of bytes written on the way out.
  unsigned int out_len = static_cast<unsigned int>(room);
  int status = wavrel_.Encode(s->inst, block.data(), static_cast<int>(block.size()), buf.get(),
                              &out_len, mode.c_str());
  if (status != 0) {
    // Kept instead of returned, so that the flush below still runs after a failed block.
    failed = frame::ErrorWavrelEncode.ToStatus(status);
  } else {
    result.assign(buf.get(), out_len <= room ? out_len : room);
  }

  if (auc_ == "lame" && last) {  // drain what the encoder still holds
    auto flush = std::make_unique_for_overwrite<char[]>(kWavrelFlushRoom);
    unsigned int flush_len = kWavrelFlushRoom;
    status = wavrel_.Encode(s->inst, nullptr, 0, flush.get(), &flush_len, mode.c_str());
    if (status != 0) {
      // Replaces a failure of the block itself: when both calls fail, the caller sees the status
      // of the flush.
      failed = frame::ErrorWavrelEncode.ToStatus(status);
    } else {
      result.append(flush.get(), flush_len <= kWavrelFlushRoom ? flush_len : kWavrelFlushRoom);
    }
  }
  if (!failed.ok()) return failed;
  return result;
}

base::Result<std::string> qorvCodec::decode(CodecState* state, std::string_view block,
                                            bool /*last*/) const {
  auto* s = static_cast<qorvInst*>(state);
  if (block.empty()) return std::string();
  if (static_cast<int64_t>(block.size()) > kMaxWavrelDecodeBlock) {
    return frame::ErrorWavrelDecode.ToStatus(frame::kDecodeFail);
  }
  // Up to 300 coded bytes the floor of 192000 applies; from 301 on 640 bytes per coded byte is
  // more (192640). At the block limit this is 671088640, which still fits an int.
  const int64_t room = WavrelDecodeRoom(static_cast<int64_t>(block.size()));
  auto buf = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(room));
  int out_len = static_cast<int>(room);
  int status =
      wavrel_.Decode(s->inst, block.data(), static_cast<int>(block.size()), buf.get(), &out_len);
  if (status != 0) return frame::ErrorWavrelDecode.ToStatus(status);
  // The length is signed here, and a negative one would turn into a huge size in the cast below.
  if (out_len < 0) out_len = 0;
  return std::string(buf.get(), out_len <= room ? static_cast<std::size_t>(out_len)
                                                : static_cast<std::size_t>(room));
}

base::Status qorvCodec::stop(CodecState* state) const {
  auto* s = static_cast<qorvInst*>(state);
  // Makes a second stop, or a stop without a state, succeed without a call.
  if (s == nullptr || s->inst == nullptr) return base::Status();
  int status = wavrel_.End(s->inst);
  s->inst = nullptr;  // ended either way: never handed to the dispatcher again
  if (status != 0) return frame::ErrorWavrelStop.ToStatus(status);
  return base::Status();
}

base::Status qorvAucInit(std::string_view libraries, std::string_view reserved, Wavrel& wavrel) {
  // A string_view need not end in a zero byte, so the C call gets copies.
  const std::string libs(libraries), res(reserved);
  int status = wavrel.Init(libs.c_str(), res.c_str());
  if (status != 0) return base::Status("Wavrel init fail with " + std::to_string(status));
  return base::Status();
}

void qorvAucFini(Wavrel& wavrel) { (void)wavrel.Fini(); }

}  // namespace vemor::codec
