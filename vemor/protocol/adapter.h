#pragma once
// The message adapters between the wire and the engine core. InputAdapter turns the bytes of a
// request ("v1" or "v2") into the core's request record LoaderInput; OutputAdapter turns the
// core's response record LoaderOutput into the bytes of the response. For "v2" they decode and
// encode; for "v1" they map the v1 messages onto the v2 records and back, fill in parameters
// that v1 clients leave out, and add speex frame-size descriptors to v1 results.
//
// Thread-safety: stateless; the tables are read-only. Any number of tasks may call at once.
// Nothing blocks; nothing is logged.
#include <map>
#include <string>
#include <string_view>

#include "base/status.h"
#include "vemor/protocol/v1.h"
#include "vemor/protocol/v2.h"

namespace vemor::protocol {

// Header "source" values set by InputAdapter.
inline constexpr std::string_view kSourceV2 = "quendar";
inline constexpr std::string_view kSourceV1 = "olvex";

// Bytes of one PCM frame and of one encoded frame at a speex level.
struct compressibility {
  std::string original;
  std::string encFrame;
};
// Speex level "1".."10" to its frame sizes.
const std::map<std::string, compressibility>& SpeexEncRate();
// v1 audio-format code to sample rate: "3" "8000", "4" "16000", "46" "24000".
const std::map<std::string, std::string>& AufFlag();

// Fills `ei` (an empty record owned by the caller) from the request bytes. Success, or a
// failure whose code() is 10402 (version other than exactly "v1"/"v2", ErrorPbVersion), 10401
// (the decoder's text), 10009 (an item's status outside 0 to 3: a v2 "status" attribute other
// than "0".."3", a v1 item status above 3 or below 0; the text names the value) or 10405 (v1
// audio-output form without a sample rate, ErrorPbAdapter).
// After a failure the content of `ei` is unspecified.
base::Status InputAdapter(std::string_view version, std::string_view input, LoaderInput& ei);

// The response bytes for `eo` (left unchanged), or a failure with code 10402 (ErrorPbVersion).
// Encoding itself cannot fail here, so 10400 (ErrorPbMarshal) is never returned.
base::Result<std::string> OutputAdapter(std::string_view version, const LoaderOutput& eo);

// The v1 mapping on its own, for callers that already hold the records (item statuses checked
// as above).
base::Status AdaptV1Input(const EngInputData& in, LoaderInput& ei);
EngOutputData AdaptV1Output(const LoaderOutput& eo);

}  // namespace vemor::protocol
