#pragma once
// The dispatcher audio codec: audio encodings coded by the audio-coding dispatcher libwavrel
// ("speex", "speex-wb", "ombrel", "tessik", the opus family, "lame", the amr family).
//
// Wavrel is the seam over the dispatcher's C calls; Wavrel::Library() is libwavrel itself and
// tests stand in for it. qorvCodec entries are shared and hold only their name; the per-stream
// state (qorvInst) holds the dispatcher's handle. No lock is taken around the dispatcher: one
// stream is used by one task at a time, different streams concurrently.
#include <cstdint>
#include <string>

#include "platform/wavrel/wavrel.h"
#include "vemor/codec/codec.h"

namespace vemor::codec {

// The dispatcher's calls (see platform/wavrel/wavrel.h), each returning its status.
class Wavrel {
 public:
  virtual ~Wavrel() = default;
  virtual int Init(const char* libraries, const char* reserved) = 0;
  virtual int Start(WavrelInst** inst, const char* algorithm, const char* params) = 0;
  virtual int Encode(WavrelInst* inst, const char* in, int in_len, char* out, unsigned int* out_len,
                     const char* mode) = 0;
  virtual int Decode(WavrelInst* inst, const char* in, int in_len, char* out, int* out_len) = 0;
  virtual int End(WavrelInst* inst) = 0;
  virtual int Fini() = 0;

  static Wavrel& Library();  // libwavrel; lives to process end
};

// Longest coded block that one decode call takes: its output room is 640 bytes per coded byte,
// so a longer block is refused (10043, "wavrel decode fail") instead of sizing memory from it.
inline constexpr int64_t kMaxWavrelDecodeBlock = 1 << 20;
// Longest PCM block that one encode call takes (its room, 2 x length + 7200, must fit 32 bits).
inline constexpr int64_t kMaxWavrelEncodeBlock = (int64_t{1} << 30);

// Output room handed to the dispatcher for a block of `len` bytes.
inline int64_t WavrelEncodeRoom(int64_t len) { return 2 * len + 7200; }
inline int64_t WavrelDecodeRoom(int64_t len) {
  int64_t a = 640 * len, b = (len / 2000) * 96000 + 192000;
  return a > b ? a : b;
}
inline constexpr unsigned kWavrelFlushRoom = 32768;

// State of one dispatcher stream.
class qorvInst : public CodecState {
 public:
  explicit qorvInst(Wavrel& wavrel) : wavrel_(wavrel) {}
  ~qorvInst() override;  // ends the stream when stop() did not
  qorvInst(const qorvInst&) = delete;
  qorvInst& operator=(const qorvInst&) = delete;

  WavrelInst* inst = nullptr;  // the dispatcher's handle; nullptr once ended or never started
  std::string encodingPara;    // "mode=" + compressRate

 private:
  Wavrel& wavrel_;
};

class qorvCodec : public codecor {
 public:
  explicit qorvCodec(std::string auc, Wavrel& wavrel = Wavrel::Library())
      : auc_(std::move(auc)), wavrel_(wavrel) {}

  base::Result<std::string> decode(CodecState* state, std::string_view block,
                                   bool last) const override;
  base::Result<std::string> encode(CodecState* state, std::string_view block,
                                   bool last) const override;
  base::Result<std::unique_ptr<CodecState>> start(const Description& desc) const override;
  base::Status stop(CodecState* state) const override;

 private:
  const std::string auc_;  // the name the entry is registered under
  Wavrel& wavrel_;
};

// WavrelInit with the library list; "Wavrel init fail with <status>" on a non-zero status.
base::Status qorvAucInit(std::string_view libraries, std::string_view reserved,
                         Wavrel& wavrel = Wavrel::Library());
// WavrelFini, once at stop after every stream has ended; its status is not looked at.
void qorvAucFini(Wavrel& wavrel = Wavrel::Library());

}  // namespace vemor::codec
