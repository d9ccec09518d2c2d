#pragma once
// Media codecs of the engine service: the registries of encoding names for the four data kinds
// (text, audio, image, video), the codec kinds behind them, and the per-stream codec instances
// that turn a client's encoding into the engine's raw form and back.
//
// CodecInit() fills the registries once at start (it also initialises the audio-coding
// dispatcher); afterwards they are only read, from many sessions at once, without a lock. A
// name that maps to no codec kind is passed through unchanged; an audio name that is not
// registered at all is refused (10107, "wavrel start fail").
//
// Instances: made by NewAucodec / NewVdcodec / NewTxtcodec / NewImgcodec, used by one task at a
// time (a session's worker, then the releasing task), closed by the matching Close* function
// (or Instance::Close). An instance owns its codec state; destroying an instance that was not
// closed ends its stream too, without a status. Coding calls block only for the codec's work.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/status.h"

namespace vemor::codec {

// Description of an audio stream, after normalisation.
struct aucdesc {
  std::string auc;           // normalised encoding name ("raw", "speex-org-nb", "ombrel" ...)
  std::string compressRate;  // the rate or mode part of the encoding ("7" when none was named)
  std::string sampleRate;    // the sample-rate text, unchanged
  std::string params;        // start parameter text of the name (aucParams), may be empty
  std::string frame;         // bytes of one coded speex frame as decimal text, or empty
};

// Description of a video stream.
struct vdcdesc {
  std::string enc;
  int64_t frameRate = 0;
  int64_t width = 0;
  int64_t heigth = 0;  // the height
};

struct txtdesc {
  std::string encoding;
  std::string compress;
};

struct imgdesc {
  std::string encoding;
};

using Description = std::variant<aucdesc, vdcdesc, txtdesc, imgdesc>;

// The state of one coded stream, owned by its instance; each codec kind derives its own.
class CodecState {
 public:
  virtual ~CodecState() = default;
};

// A codec kind. Entries are shared by all sessions and hold no per-stream state; everything per
// stream lives in the state that start() returns. A failed Result or Status carries the codec's
// code and its error text.
class codecor {
 public:
  virtual ~codecor() = default;
  virtual base::Result<std::string> decode(CodecState* state, std::string_view block,
                                           bool last) const = 0;
  virtual base::Result<std::string> encode(CodecState* state, std::string_view block,
                                           bool last) const = 0;
  virtual base::Result<std::unique_ptr<CodecState>> start(const Description& desc) const = 0;
  // Ends the stream; the caller destroys the state afterwards, whatever the status.
  virtual base::Status stop(CodecState* state) const = 0;
};

// What a session holds per data id. `last` is true on the final block of the stream.
// Failures carry 10042 (Encode) or 10043 (Decode) and the codec's error text.
class Instance {
 public:
  virtual ~Instance() = default;
  virtual base::Result<std::string> Decode(std::string_view block, bool last) = 0;
  virtual base::Result<std::string> Encode(std::string_view block, bool last) = 0;
  // The kind's closing operation (CloseAucodec, CloseVdcodec ...); a second call does nothing.
  virtual base::Status Close() = 0;
};

// The four instance records. `entry` is the registry entry (nullptr: pass-through).
template <typename Desc>
class CodecInst : public Instance {
 public:
  CodecInst(Desc d, const codecor* entry) : desc(std::move(d)), entry_(entry) {}
  ~CodecInst() override;
  CodecInst(const CodecInst&) = delete;
  CodecInst& operator=(const CodecInst&) = delete;

  base::Result<std::string> Decode(std::string_view block, bool last) override;
  base::Result<std::string> Encode(std::string_view block, bool last) override;
  base::Status Close() override;

  std::unique_ptr<CodecState> inst;  // the codec state; none for a pass-through instance
  Desc desc;

 private:
  const codecor* entry_;  // not owned; registry entries live to process end
};

using AucodecInst = CodecInst<aucdesc>;
using VdcodecInst = CodecInst<vdcdesc>;
using TxtcodecInst = CodecInst<txtdesc>;
using ImgcodecInst = CodecInst<imgdesc>;

// The library list handed to the audio-coding dispatcher at start.
inline constexpr std::string_view kWavrelLibraries =
    "libspeex.so;libombrel.so;libopus.so;libtessik.so;liblame.so;libamr.so;libamr_wb.so";

// Registers every codec kind; the first call initialises the dispatcher with kWavrelLibraries.
// A failure ("Wavrel init fail with <status>") registers nothing. Later calls after a success
// return success at once.
base::Status CodecInit();

// Audio: Encoding, SampleRate and FrameSize as the client gives them ("encoding",
// "sample_rate", "frame_size", or "aue", "rate", "spx_fsize"). No instance on failure.
base::Result<std::unique_ptr<AucodecInst>> NewAucodec(std::string_view encoding,
                                                      std::string_view sample_rate,
                                                      std::string_view frame_size);
// Video: a start failure gives 10041 with the codec's text.
base::Result<std::unique_ptr<VdcodecInst>> NewVdcodec(std::string_view encoding,
                                                      std::string_view frame_rate,
                                                      std::string_view width,
                                                      std::string_view height);
base::Result<std::unique_ptr<TxtcodecInst>> NewTxtcodec(std::string_view encoding,
                                                        std::string_view compress);
base::Result<std::unique_ptr<ImgcodecInst>> NewImgcodec(std::string_view encoding);

// No instance (nullptr) or a pass-through instance gives success. A video stop failure: 10044.
base::Status CloseAucodec(AucodecInst* inst);
base::Status CloseVdcodec(VdcodecInst* inst);
base::Status CloseTxtcodec(TxtcodecInst* inst);
base::Status CloseImgcodec(ImgcodecInst* inst);

// Internal steps of NewAucodec, exposed for tests.
struct SplitAuc {
  std::string name;
  std::string rate;
};
SplitAuc regularizeAuc(std::string_view encoding);
base::Result<aucdesc> normalize(std::string_view encoding, std::string_view sample_rate,
                                std::string_view frame_size);

// A decimal whole number with an optional sign, nothing else around it; nullopt otherwise.
std::optional<int64_t> ParseWhole(std::string_view text);

}  // namespace vemor::codec
