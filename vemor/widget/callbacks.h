#pragma once
// The service's side of the three engine callbacks: asynchronous results (engineCreateCallBack),
// metering (meterHandler) and trace tags (traceHandler), all with C linkage (declared in
// c_layer.h), plus the seams they use.
//
// Result deliveries go to the handle's queue in the process-wide table of
// vemor/instance/async_chan.h. Metering and trace calls go to the installed CtrlHandlers
// (vemor/instance/ctrl_handlers.h: the service's MeterCtrl and TraceCtrl over the instance
// pool); with none installed every handle is unknown (10008).
//
// Thread-safety: the handlers run on any engine thread, concurrently. A delivery blocks its
// engine thread while the handle's queue holds 100 undelivered results. SetCtrlHandlers is meant
// for start-up (before wrapperSetCtrl) and tests.
#include <string>

#include "vemor/instance/ctrl_handlers.h"

namespace vemor::widget {

using instance::CtrlHandlers;

// Installs the handlers (not owned; must outlive every callback). nullptr removes them.
void SetCtrlHandlers(CtrlHandlers* handlers);

// The usrTag copies of asynchronous mode, kept while the engine may still call back with them:
// a session's tag (wrapperCreate) until its wrapperDestroy has returned; a one-shot request's own
// tag (wrapperExecAsync) sits in the result-queue table (vemor/instance/async_chan.h) until its
// last delivery. FreeAll frees what is left of both (after wrapperFini, when no engine thread
// calls back any more); Count counts both.
namespace async_tags {
void Keep(const std::string& hdl, char* tag);  // a session's tag; takes a malloc'd tag
void Free(const std::string& hdl);             // frees hdl's session tags
void FreeAll();
std::size_t Count();
}  // namespace async_tags

}  // namespace vemor::widget
