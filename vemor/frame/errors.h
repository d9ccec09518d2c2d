#pragma once
// Shared error values and the numeric code table of the engine core.
//
// A failure inside the engine core is a pair: a numeric code (0 = success) and an error value
// whose text explains it. The shared values below are constant-initialised (they exist before
// any other code runs) and never change. They are compared by identity: `err ==
// ErrorSeqBufferEmpty` holds only for that value and its copies, never for a fresh error that
// happens to carry the same text.
//
// Thread-safety: every function and value here is safe to use from any thread; Error is an
// immutable value (copies share one text). Nothing blocks.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/status.h"

namespace vemor::frame {

// The immutable body of one error value. Its address is the value's identity.
struct ErrorRep {
  std::string_view text;
};

// An error value: nil (no error) or a failure text with an identity.
class Error {
 public:
  constexpr Error() = default;  // nil
  // Wraps a body that lives for the whole process (the shared values).
  constexpr explicit Error(const ErrorRep* rep) : rep_(rep) {}

  // A fresh error value: equal only to itself and its copies.
  static Error New(std::string text);

  constexpr bool nil() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true when this is an error
  std::string_view text() const { return rep_ ? rep_->text : std::string_view(); }
  // The text, or "<nil>" for no error (the %v rendering of an absent error).
  std::string ToString() const { return rep_ ? std::string(rep_->text) : std::string("<nil>"); }

  // The error as a base::Status carrying `code`; success when nil.
  base::Status ToStatus(int code) const {
    return rep_ ? base::Status(std::string(rep_->text), code) : base::Status();
  }

  // Identity: the same value (or a copy of it).
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  const ErrorRep* rep_ = nullptr;
  std::shared_ptr<const void> keep_;  // owns the body of a fresh value; empty for shared values
};

// ---- The shared error values (created once, never changed). ----
extern const Error ErrorInvalidSampleRate;  // "invalid audio sampleRate"
extern const Error ErrorInvalidParaValue;   // "service para value invalid" (10107)
extern const Error ErrorInvalidInstHdl;     // "service instance invalid" (10008)
extern const Error ErrorInstNotEnouth;      // "service license not enough" (10110)
extern const Error ErrorElasticLicInst;     // "service license elastic fail"
extern const Error ErrorInvalidStatus;      // "service request status invalid"
extern const Error ErrorInstNotActive;      // "service instance inactive, already release" (10101)
extern const Error ErrorInstRwTimeout;      // "service read buffer timeout, session timeout"
extern const Error ErrorOnceExecTimeout;    // "service exec once request timeout" (10102)
extern const Error ErrorInvalidOutput;      // "wrapper output data invalid(key or type)" (10106)
extern const Error ErrorPersonalIndex;      // "personal index service response fail"
extern const Error ErrorInvalidOp;          // "invalid service operation" (10003)
extern const Error ErrorInvalidData;        // "input invalid data" (10009)
extern const Error ErrorPbMarshal;          // "marshal pb message fail" (10400)
extern const Error ErrorPbUnmarshal;        // "unmarshal pb message fail"
extern const Error ErrorPbVersion;          // "pb message version invalid" (10402)
extern const Error ErrorPbAdapter;          // "pb message adapter fail" (10405)
extern const Error ErrorGetUsrConfigure;    // "can't get user configure"
extern const Error ErrorInvalidUsrCfg;      // "invalid user configure data"
extern const Error ErrorSeqBufferEmpty;     // "seqBuffer empty right now" (10300)
extern const Error ErrorSeqChanClosed;      // "seq channel already closed" (10301)
extern const Error ErrorSeqBufferFull;      // "seqBuffer full, early frame dropped" (10302)
extern const Error ErrorWavrelStart;        // "wavrel start fail"
extern const Error ErrorWavrelStop;         // "wavrel stop fail"
extern const Error ErrorWavrelEncode;       // "wavrel encode fail"
extern const Error ErrorWavrelDecode;       // "wavrel decode fail"
extern const Error ErrorAudioResampleInit;  // "audio reSample init fail"
extern const Error ErrorNilRegEvent;        // "can't find reg event to exec request" (10600)
extern const Error ErrorAsyncResTimeout;    // "async query resource timeout"

// Every shared value with its name, in table order.
struct NamedError {
  std::string_view name;  // e.g. "ErrorSeqBufferEmpty"
  const Error* value;
};
std::span<const NamedError> AllErrors();

// ---- The codes of the engine core. ----
inline constexpr int kSuccess = 0;
inline constexpr int kInvalidOp = 10003;          // unknown operation
inline constexpr int kInvalidInstHdl = 10008;     // no session for the handle
inline constexpr int kInvalidData = 10009;        // input data missing or unusable
inline constexpr int kHttpRequestFail = 10010;    // outbound HTTP request failed
inline constexpr int kHttpStatusFail = 10011;     // HTTP status other than 200; resampler set-up
inline constexpr int kResampleInit = 10011;       // a resampler cannot be set up (same code)
inline constexpr int kHttpBodyRead = 10012;       // outbound HTTP body cannot be read
inline constexpr int kHttpTimeout = 10013;        // outbound HTTP attempt ran out of time
inline constexpr int kVideoCodecStart = 10041;    // a video codec cannot be started
inline constexpr int kEncodeFail = 10042;         // encoding a block failed
inline constexpr int kDecodeFail = 10043;         // decoding a block failed
inline constexpr int kVideoCodecStop = 10044;     // a video codec cannot be stopped
inline constexpr int kInstNotActive = 10101;      // the session was released
inline constexpr int kOnceExecTimeout = 10102;    // one-shot request produced nothing in time
inline constexpr int kCapacityUpdate = 10104;     // session manager capacity change failed
inline constexpr int kAsyncChanRepeat = 10105;    // asynchronous result queue cannot be allocated
inline constexpr int kInvalidOutput = 10106;      // unexpected engine output; invalid downMethod
inline constexpr int kInvalidParaValue = 10107;   // invalid parameter; unregistered audio codec
inline constexpr int kLicenseNotEnough = 10110;   // no free engine instance / session not stored
inline constexpr int kSeqBufferEmpty = 10300;     // reorder buffer has nothing ready
inline constexpr int kSeqChanClosed = 10301;      // reorder buffer is closed
inline constexpr int kSeqBufferFull = 10302;      // early frame dropped: reorder buffer at its cap
inline constexpr int kPbMarshal = 10400;          // a protobuf message cannot be encoded
inline constexpr int kPbUnmarshal = 10401;        // the request's engine message cannot be decoded
inline constexpr int kPbVersion = 10402;          // message version other than "v1" and "v2"
inline constexpr int kIndexMarshal = 10403;       // index request cannot be encoded
inline constexpr int kIndexUnmarshal = 10404;     // index response cannot be decoded
inline constexpr int kPbAdapter = 10405;          // a v1 message cannot be adapted
inline constexpr int kNilRegEvent = 10600;        // no one-shot action registered
inline constexpr int kEngineStart = 10901;        // engine start failed (own form)
inline constexpr int kEngineStop = 10902;         // engine stop failed (own form)
inline constexpr int kResourceLoad = 10903;       // personal resource load failed (own form)
inline constexpr int kResourceUnload = 10904;     // personal resource unload failed (own form)
inline constexpr int kEngineCreate = 10905;       // engine session create failed
inline constexpr int kEngineDestroy = 10906;      // engine session destroy failed (own form)
inline constexpr int kEngineWrite = 10907;        // engine write failed / no write action
inline constexpr int kEngineRead = 10908;         // engine read failed / no read action
inline constexpr int kEngineExec = 10909;         // one-shot execution failed
inline constexpr int kEngineAsyncResult = 10910;  // an asynchronous engine result carried an error

// Fixed texts that travel with a code but are not shared error values.
inline constexpr std::string_view kTextInvalidS3Tags = "input invalid s3 tags";
inline constexpr std::string_view kTextInvalidHttpUrl = "input invalid http url";
inline constexpr std::string_view kTextInvalidDataSource = "input invalid data source";
inline constexpr std::string_view kTextAsyncChanRepeat = "wrapper handle repeat acquire async chan";
inline constexpr std::string_view kTextInvalidDownMethod = "invalid downMethod";
inline constexpr std::string_view kTextNoEventWrite =
    "there is no register EventWrite by Register()";
inline constexpr std::string_view kTextNoEventRead = "there is no register EventRead by Register()";
inline constexpr std::string_view kTextHttpDownloadFail =
    "http download fail with ";                                                // + status line
inline constexpr std::string_view kTextHttpPostFail = "http post fail with ";  // + status line
inline constexpr std::string_view kTextHttpTimeout =
    "http download fail time out > ";  // + ms + " ms"

// One row of the code table (what each code means: the comments of the constants above).
struct CodeInfo {
  int code;
  const Error* error;  // the shared value that travels with the code; nullptr when it varies
};
std::span<const CodeInfo> CodeTable();
// The row of `code`, or nullptr for a code that is not the engine core's own.
const CodeInfo* LookupCode(int code);

// ---- The one failure rule of the engine core's (code, error) pairs. ----
// A pair fails when it carries an error or a non-zero code; success is code 0 with no error.
constexpr bool PairOk(int code, const Error& err) { return err.nil() && code == 0; }
// The pair as a base::Status: success for a good pair, else the error's text with the code.
inline base::Status PairToStatus(int code, const Error& err) {
  return PairOk(code, err) ? base::Status() : base::Status(std::string(err.text()), code);
}
// A base::Status as a pair: (0, nil) for success, else its code and a fresh error of its text.
struct StatusPair {
  int code = 0;
  Error err;
};
inline StatusPair PairFromStatus(const base::Status& st) {
  if (st.ok()) return {};
  return {st.code(), Error::New(st.text())};
}

// Wrapping of an engine error reported by a worker: "<engine text>;code=<engine code>".
std::string WrapEngineText(std::string_view engine_text, int64_t engine_code);
// The wrapped text as a fresh error value.
Error WrapEngineError(std::string_view engine_text, int64_t engine_code);
// The wrapped error with the worker's own code (e.g. kEngineCreate).
base::Status WrapEngineStatus(std::string_view engine_text, int64_t engine_code, int core_code);

}  // namespace vemor::frame
