/*
 * Defines the shared error values, the table that ties codes to them, and the wrapping of engine
 * errors. One macro list is expanded three times, into the static bodies, the Error values that
 * point at them, and the rows of AllErrors, so the three cannot drift apart. Fresh errors take
 * another path: Error::New allocates a body and the value keeps it alive.
 */
#include "vemor/frame/errors.h"

#include <algorithm>
#include <array>

namespace vemor::frame {

namespace {

// A fresh error's body and the text it points into, in one allocation.
struct OwnedRep {
  // rep.text views this object's own storage, so an OwnedRep must stay where it was built: a copy
  // or move would leave the view on the old string.
  explicit OwnedRep(std::string t) : storage(std::move(t)) { rep.text = storage; }
  std::string storage;
  ErrorRep rep;
};

// Each entry also needs its extern declaration in the header. Without it the const value would
// have internal linkage and be invisible to other sources.
#define VEMOR_FRAME_ERRORS(X)                                           \
  X(ErrorInvalidSampleRate, "invalid audio sampleRate")                 \
  X(ErrorInvalidParaValue, "service para value invalid")                \
  X(ErrorInvalidInstHdl, "service instance invalid")                    \
  X(ErrorInstNotEnouth, "service license not enough")                   \
  X(ErrorElasticLicInst, "service license elastic fail")                \
  X(ErrorInvalidStatus, "service request status invalid")               \
  X(ErrorInstNotActive, "service instance inactive, already release")   \
  X(ErrorInstRwTimeout, "service read buffer timeout, session timeout") \
  X(ErrorOnceExecTimeout, "service exec once request timeout")          \
  X(ErrorInvalidOutput, "wrapper output data invalid(key or type)")     \
  X(ErrorPersonalIndex, "personal index service response fail")         \
  X(ErrorInvalidOp, "invalid service operation")                        \
  X(ErrorInvalidData, "input invalid data")                             \
  X(ErrorPbMarshal, "marshal pb message fail")                          \
  X(ErrorPbUnmarshal, "unmarshal pb message fail")                      \
  X(ErrorPbVersion, "pb message version invalid")                       \
  X(ErrorPbAdapter, "pb message adapter fail")                          \
  X(ErrorGetUsrConfigure, "can't get user configure")                   \
  X(ErrorInvalidUsrCfg, "invalid user configure data")                  \
  X(ErrorSeqBufferEmpty, "seqBuffer empty right now")                   \
  X(ErrorSeqChanClosed, "seq channel already closed")                   \
  X(ErrorSeqBufferFull, "seqBuffer full, early frame dropped")          \
  X(ErrorWavrelStart, "wavrel start fail")                              \
  X(ErrorWavrelStop, "wavrel stop fail")                                \
  X(ErrorWavrelEncode, "wavrel encode fail")                            \
  X(ErrorWavrelDecode, "wavrel decode fail")                            \
  X(ErrorAudioResampleInit, "audio reSample init fail")                 \
  X(ErrorNilRegEvent, "can't find reg event to exec request")           \
  X(ErrorAsyncResTimeout, "async query resource timeout")

// Each name gets a body of its own, so two entries would stay unequal even with the same text.
#define VEMOR_FRAME_REP(name, text) constexpr ErrorRep kRep##name{text};
VEMOR_FRAME_ERRORS(VEMOR_FRAME_REP)
#undef VEMOR_FRAME_REP

}  // namespace

Error Error::New(std::string text) {
  // make_shared builds the body in place. The pointer to rep is taken before `owned` is moved
  // from, and keep_ still destroys a full OwnedRep although its type is shared_ptr<const void>.
  auto owned = std::make_shared<const OwnedRep>(std::move(text));
  Error e(&owned->rep);
  e.keep_ = std::move(owned);
  return e;
}

// Constant-initialised: usable from any static initialiser, never re-created.
#define VEMOR_FRAME_DEFINE(name, text) constinit const Error name{&kRep##name};
// constinit turns any initialiser that needs run-time code into a compile error; the empty keep_
// is allowed because a default shared_ptr is constexpr.
VEMOR_FRAME_ERRORS(VEMOR_FRAME_DEFINE)
#undef VEMOR_FRAME_DEFINE

std::span<const NamedError> AllErrors() {
#define VEMOR_FRAME_ROW(name, text) NamedError{#name, &name},
  static constexpr NamedError kAll[] = {VEMOR_FRAME_ERRORS(VEMOR_FRAME_ROW)};
#undef VEMOR_FRAME_ROW
  // The array is static, so the returned span stays valid for the whole run.
  return kAll;
}

// Success has no row. Code 10011 has one row for its two constants, kHttpStatusFail and
// kResampleInit, and so no fixed error.
std::span<const CodeInfo> CodeTable() {
  static constexpr CodeInfo kTable[] = {
      {kInvalidOp, &ErrorInvalidOp},
      {kInvalidInstHdl, &ErrorInvalidInstHdl},
      {kInvalidData, &ErrorInvalidData},
      {kHttpRequestFail, nullptr},
      {kHttpStatusFail, nullptr},
      {kHttpBodyRead, nullptr},
      {kHttpTimeout, nullptr},
      {kVideoCodecStart, nullptr},
      {kEncodeFail, nullptr},
      {kDecodeFail, nullptr},
      {kVideoCodecStop, nullptr},
      {kInstNotActive, &ErrorInstNotActive},
      {kOnceExecTimeout, &ErrorOnceExecTimeout},
      {kCapacityUpdate, nullptr},
      {kAsyncChanRepeat, nullptr},
      {kInvalidOutput, &ErrorInvalidOutput},
      {kInvalidParaValue, &ErrorInvalidParaValue},
      {kLicenseNotEnough, &ErrorInstNotEnouth},
      {kSeqBufferEmpty, &ErrorSeqBufferEmpty},
      {kSeqChanClosed, &ErrorSeqChanClosed},
      {kSeqBufferFull, &ErrorSeqBufferFull},
      {kPbMarshal, &ErrorPbMarshal},
      {kPbUnmarshal, nullptr},
      {kPbVersion, &ErrorPbVersion},
      {kIndexMarshal, nullptr},
      {kIndexUnmarshal, nullptr},
      {kPbAdapter, &ErrorPbAdapter},
      {kNilRegEvent, &ErrorNilRegEvent},
      {kEngineStart, nullptr},
      {kEngineStop, nullptr},
      {kResourceLoad, nullptr},
      {kResourceUnload, nullptr},
      {kEngineCreate, nullptr},
      {kEngineDestroy, nullptr},
      {kEngineWrite, nullptr},
      {kEngineRead, nullptr},
      {kEngineExec, nullptr},
      {kEngineAsyncResult, nullptr},
  };
  return kTable;
}

// A linear search that does not depend on the order of the rows. The pointer goes into the static
// table and never dangles.
const CodeInfo* LookupCode(int code) {
  for (const CodeInfo& row : CodeTable()) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

// The text "load fail" with code -3 becomes "load fail;code=-3"; an empty text still gives
// ";code=-3".
std::string WrapEngineText(std::string_view engine_text, int64_t engine_code) {
  std::string out(engine_text);
  out += ";code=";
  out += std::to_string(engine_code);
  return out;
}

// Each call makes a new identity, so two wraps of the same failure compare unequal; compare their
// texts instead.
Error WrapEngineError(std::string_view engine_text, int64_t engine_code) {
  return Error::New(WrapEngineText(engine_text, engine_code));
}

// The two codes part here: engine_code ends up only in the text, while core_code becomes the code
// of the status.
base::Status WrapEngineStatus(std::string_view engine_text, int64_t engine_code, int core_code) {
  return base::Status(WrapEngineText(engine_text, engine_code), core_code);
}

}  // namespace vemor::frame
