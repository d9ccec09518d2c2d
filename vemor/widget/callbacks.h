#pragma once
// The service's side of the three engine callbacks: asynchronous results (engineCreateCallBack),
// metering (meterHandler) and trace tags (traceHandler), all with C linkage (declared in
// c_layer.h), plus the seams they use.
//
// Result deliveries go to the handle's queue in the process-wide table of
// vemor/instance/async_chan.h. Metering and trace calls go to the installed CtrlHandlers (the
// service's MeterCtrl and TraceCtrl over the instance pool); with none installed every handle is
// unknown (10008).
//
// Thread-safety: the handlers run on any engine thread, concurrently. A delivery blocks its
// engine thread while the handle's queue holds 100 undelivered results. SetCtrlHandlers is meant
// for start-up (before wrapperSetCtrl) and tests.
#include <string>

namespace vemor::widget {

// Where the metering and trace callbacks find the session.
class CtrlHandlers {
 public:
  virtual ~CtrlHandlers() = default;
  // 0 for a live session (one record of `count` units of `key` sent), 10008 for an unknown
  // handle, 10101 for a released session.
  virtual int MeterCtrl(const std::string& hdl, const std::string& key, int count) = 0;
  // Same results; appends key=value to the session's engine span when tracing wants it.
  virtual int TraceCtrl(const std::string& hdl, const std::string& key,
                        const std::string& value) = 0;
};

// Installs the handlers (not owned; must outlive every callback). nullptr removes them.
void SetCtrlHandlers(CtrlHandlers* handlers);

// The usrTag copies of asynchronous mode, kept while the engine may still call back with them:
// a session's tag (wrapperCreate) until its wrapperDestroy has returned, a one-shot request's tag
// (wrapperExecAsync) until its last delivery has been handed over. FreeAll frees what is left
// (after wrapperFini, when no engine thread calls back any more).
namespace async_tags {
enum class Kind { kSession, kOneShot };
void Keep(const std::string& hdl, char* tag, Kind kind);  // takes ownership of a malloc'd tag
void Free(const std::string& hdl, Kind kind);             // frees hdl's tags of that kind
void FreeAll();
std::size_t Count();
}  // namespace async_tags

}  // namespace vemor::widget
