#pragma once
// The engine actions of the C plug-in form: one function per event that builds the C chains from
// the request, calls the plug-in through the C layer, copies its results back and turns every
// non-zero code into an error whose text is the plug-in's own (engineError).
//
// Thread-safety: the actions keep no state of their own (the usrTag copies of asynchronous mode
// excepted, see callbacks.h); different sessions run their actions at the same time. Each action
// blocks for as long as its plug-in call does (and on the deadlock detector's queue, when full).
#include <functional>
#include <map>
#include <string>

#include "vemor/instance/act.h"

namespace vemor::widget {

// What the actions need from the rest of the service. Every field may stay empty.
struct ActionOptions {
  // The setting asyncMode, read at each call (the configuration is read after registration).
  std::function<bool()> async_mode;
  // Records a start failure (the crash catcher's start-failure event); called when wrapperInit
  // fails.
  std::function<void()> on_start_failed;
};

// The plug-in's text for a code (empty for NULL).
std::string engineError(int code);
// The plug-in's version text (empty for NULL).
std::string engineVersion();

class EngineActions {
 public:
  explicit EngineActions(ActionOptions options);

  instance::ActStatus engineInit(const std::map<std::string, std::string>& cfg) const;
  instance::ActStatus engineFini() const;
  instance::ActResult engineLoadRes(const std::string& hdl, const instance::ActMsg& req) const;
  instance::ActResult engineUnloadRes(const std::string& hdl, const instance::ActMsg& req) const;
  instance::ActResult engineCreate(const std::string& hdl, const instance::ActMsg& req) const;
  instance::ActResult engineDestroy(const std::string& hdl, const instance::ActMsg& req) const;
  instance::ActResult engineExcp(const std::string& hdl, const instance::ActMsg& req) const;
  instance::ActResult engineWrite(const std::string& hdl, const instance::ActMsg& req) const;
  instance::ActResult engineRead(const std::string& hdl, const instance::ActMsg& req) const;
  instance::ActResult engineOnceExec(const std::string& hdl, const instance::ActMsg& req) const;
  instance::ActResult engineDebug(const std::string& hdl, const instance::ActMsg& req) const;

  // Registers the 11 actions in the order 1, 2, 4, 8, 64, 128, 256, 16, 32, 512, 1024; the first
  // error stops it. The registered functions refer to this object, which must outlive them.
  base::Status Register(instance::ActionRegistry& registry) const;

 private:
  bool async() const { return options_.async_mode && options_.async_mode(); }

  ActionOptions options_;
};

}  // namespace vemor::widget
