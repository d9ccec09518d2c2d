#pragma once
// What the engine's metering and trace callbacks reach: the session look-up behind them. The
// engine service implements it over the instance pool (find the session by its handle text, then
// send a metering record or append a trace tag); the plug-in bridge calls it from the engine's
// threads (install it with vemor::widget::SetCtrlHandlers).
//
// Thread-safety: implementations are called from any engine thread, concurrently, and must not
// block for long (the engine's thread waits).
#include <string>

namespace vemor::instance {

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

}  // namespace vemor::instance
