#pragma once
// Media pipeline of a session: between the reorder buffers and the engine every item is
// converted. On the way in (inputProc) each item is decoded from the client's encoding (decoder
// made on first sight of its stream, dpLazyInit) and audio optionally resampled; on the way out
// (outputProc) each result is checked against the expected outputs, numbered per stream, given a
// fresh description, optionally resampled and encoded. enCodecV1 makes, for v1 sessions, the
// encoder and expectation of a result stream on first sight, and for every session the output
// resampler of an audio stream.
//
// Thread-safety: all functions run on the session's worker task only; they touch the record's
// codec, resampler and counter tables, which nothing else uses while the worker runs. Nothing
// blocks beyond the codec work.
#include <string>
#include <vector>

#include "vemor/buffer/data_meta.h"
#include "vemor/instance/act.h"
#include "vemor/instance/service_inst.h"

namespace vemor::instance {

// Settings of the pipeline.
struct MediaOptions {
  bool resample_able = true;  // "rsable" of section dataProcess: 8 kHz v1 input goes to 16 kHz
};

struct InputResult {
  std::vector<DataMeta> items;  // engine-side items; not to be used on failure
  int code = 0;
  frame::Error err;
  bool ok() const { return frame::PairOk(code, err); }
};

struct OutputResult {
  std::vector<buffer::DataMeta> items;  // items for the output buffer; none on failure
  int code = 0;
  frame::Error err;
  bool ok() const { return frame::PairOk(code, err); }
};

// Makes the decoder (and, for audio, the input resampler) of the item's stream on first sight.
CodeErr dpLazyInit(ServiceInst& inst, const buffer::DataMeta& item, const MediaOptions& opt);
// Decodes (and resamples) the input items into engine items; counts bytes and audioLen.
InputResult inputProc(ServiceInst& inst, const std::vector<buffer::DataMeta>& items,
                      const MediaOptions& opt);
// v1: encoder and expectation of a result stream on first sight; any session: the output
// resampler of an audio result whose rate differs from the expected one.
CodeErr enCodecV1(ServiceInst& inst, const DataMeta& item);
// One result block of the stream item.DataId as it leaves: through the stream's output resampler
// and encoder when it has them (the encoder told whether the item ends the stream). Shared by
// the streaming and the one-shot paths; an encoder failure is logged ("codec::Encode fail").
base::Result<std::string> EncodeResult(ServiceInst& inst, const DataMeta& item);
// Checks, numbers, describes and encodes the engine's results; records them in downDatas.
OutputResult outputProc(ServiceInst& inst, const std::vector<DataMeta>& items);

}  // namespace vemor::instance
