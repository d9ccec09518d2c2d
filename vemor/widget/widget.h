#pragma once
// The engine plug-in as the process entry sees it: choose the form from the flag "plugin", open
// the library, register its actions with the engine service, close it at the very end.
//
// WidgetC is the C form: it opens "libwrapper.so" by its bare name with immediate binding (the
// library search path decides which file) and resolves the 15 entry points into the C layer's
// process-wide table (c_layer.h). Only one C plug-in is open at a time.
//
// Thread-safety: NewWidget, Open, Register and Close run on the main task, before the service
// runs and after it has stopped. Nothing blocks except the loader.
#include <memory>
#include <string>

#include "base/status.h"
#include "vemor/instance/act.h"
#include "vemor/widget/actions.h"

namespace vemor::widget {

inline constexpr char kLibName[] = "libwrapper.so";

// The usage text printed for an unknown "plugin" value.
inline constexpr char kPluginUsage[] =
    "usage: flag -plugin=c/go/py\n"
    "-plugin=c\t\tload libwrapper.so (defalut mode)\n"
    "-plugin=go\t\tload libwrapper.so\n";

class WidgetInner {
 public:
  virtual ~WidgetInner() = default;
  virtual void Close() = 0;
  virtual base::Status Open() = 0;
  virtual base::Status Register(instance::ActionRegistry& registry) = 0;
  virtual std::string Version() = 0;
  // False for a form without an asynchronous path (the service's own form): whoever runs the
  // sessions must then call it synchronously whatever the setting asyncMode says.
  virtual bool HasAsyncPath() const { return true; }
};

// Holds the opened C library.
class engineC {
 public:
  engineC() = default;
  ~engineC();  // closes a library still open
  engineC(const engineC&) = delete;
  engineC& operator=(const engineC&) = delete;

  // Opens libName and resolves the entry points. Errors:
  //   "wrapper.open: load library <libName>failed, <loader error>"
  //   "wrapper.open: load symbol <name> failed, <loader error>" (library closed again)
  base::Status open(const std::string& libName);
  // Closes the library (a failure is ignored) and forgets the entry points.
  void close();
  bool is_open() const { return libHdl != nullptr; }

 private:
  void* libHdl = nullptr;
};

class WidgetC : public WidgetInner {
 public:
  explicit WidgetC(ActionOptions options = {});
  ~WidgetC() override;

  // Closes the library. The usrTag copies still kept for asynchronous mode are freed first:
  // wrapperFini has run, so the engine calls back no more.
  void Close() override;
  base::Status Open() override;  // opens kLibName
  base::Status Register(instance::ActionRegistry& registry) override;
  std::string Version() override;  // wrapperVersion's text, empty for NULL

  // Opens another file than kLibName (tests open fixture engines by path).
  base::Status OpenPath(const std::string& lib_name);

 private:
  engineC engine_;
  EngineActions actions_;
};

// Makes the plug-in form the flag names and returns it unopened: "c" gives a WidgetC built with
// `options`, "go" the service's own form (NewWidgetGo). Any other value prints kPluginUsage on
// standard output and ends the process with status 0.
std::unique_ptr<WidgetInner> NewWidget(const std::string& plugin, ActionOptions options = {});

// The service's own plug-in form, unopened (a WidgetGo, go_form.h). It has no asynchronous path,
// so it takes no options.
std::unique_ptr<WidgetInner> NewWidgetGo();

}  // namespace vemor::widget
