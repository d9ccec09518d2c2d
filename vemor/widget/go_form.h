#pragma once
// The engine plug-in in the service's own form ("-plugin go"): WidgetGo opens "libwrapper.so"
// as a C++ module (plugin_abi.h states the contract), checks that each of its 12 entry points
// is exported with the expected signature, and serves the engine events with actions that
// convert between the service's records and the module's values.
//
// Unlike the C form there is no asynchronous path (create passes no callback and a one-shot
// execution always calls WrapperExec, whatever asyncMode says), no metering or trace callback
// (WrapperSetCtrl is checked but never called), no deadlock bracket and no start-failure
// record; errors are the module's own, with the fixed codes 10901-10909.
//
// Ownership: WidgetGo owns its table of entry points; the module, once opened, stays loaded to
// the end of the process (Close does nothing), because engine handles held in std::any values
// refer to its code.
// Thread-safety: Open and Register run on the main task before the service runs; the table is
// written only by a successful Open. The actions are const and keep no state, so different
// sessions run them at the same time; each blocks for as long as its plug-in call does.
#include <map>
#include <string>
#include <string_view>

#include "base/status.h"
#include "vemor/instance/act.h"
#include "vemor/widget/plugin_abi.h"
#include "vemor/widget/widget.h"

namespace vemor::widget {

// The entry points found in the module, by name. Before a successful Open each one is a
// placeholder that does nothing and returns empty results (no error, empty text, no handle,
// no items).
struct PluginHdls {
  plugin::WrapperInitFn* WrapperInit;
  plugin::WrapperFiniFn* WrapperFini;
  plugin::WrapperVersionFn* WrapperVersion;
  plugin::WrapperLoadResFn* WrapperLoadRes;
  plugin::WrapperUnloadResFn* WrapperUnloadRes;
  plugin::WrapperCreateFn* WrapperCreate;
  plugin::WrapperWriteFn* WrapperWrite;
  plugin::WrapperReadFn* WrapperRead;
  plugin::WrapperDestroyFn* WrapperDestroy;
  plugin::WrapperExecFn* WrapperExec;
  plugin::WrapperDebugInfoFn* WrapperDebugInfo;
  plugin::WrapperSetCtrlFn* WrapperSetCtrl;

  PluginHdls();  // all placeholders
};

// The signature an exported entry point must carry (pluginTypes); nullptr for a name that is
// not one of the 12.
const char* PluginType(std::string_view name);

class WidgetGo : public WidgetInner {
 public:
  WidgetGo() = default;
  WidgetGo(const WidgetGo&) = delete;
  WidgetGo& operator=(const WidgetGo&) = delete;

  void Close() override {}       // the module stays loaded
  base::Status Open() override;  // opens kLibName through the library search path
  // Registers the actions for the events 1, 2, 4, 8, 64, 128, 256, 16, 32, 512, 1024 in that
  // order; the first error stops it. The registered functions refer to this object, which
  // must outlive them.
  base::Status Register(instance::ActionRegistry& registry) override;
  std::string Version() override;  // WrapperVersion's text
  bool HasAsyncPath() const override { return false; }

  // Opens another file than kLibName (tests open fixture modules by path). Errors: the
  // loader's text unchanged; "plugin lookup sym <name> fail"; "typeof plugin symbol:<name>
  // invalid"; "plugin already open" for a second open. A failed open leaves the placeholders.
  base::Status OpenPath(const std::string& path);

  // The actions. Each returns the fixed code of its event with the module's error unchanged,
  // or code 0 with no error.
  instance::ActStatus pluginInit(const std::map<std::string, std::string>& cfg) const;  // 10901
  instance::ActStatus pluginFini() const;                                               // 10902
  instance::ActResult pluginLoadRes(const std::string& hdl, const instance::ActMsg& req) const;
  instance::ActResult pluginUnloadRes(const std::string& hdl, const instance::ActMsg& req) const;
  instance::ActResult pluginCreate(const std::string& hdl, const instance::ActMsg& req) const;
  instance::ActResult pluginDestroy(const std::string& hdl, const instance::ActMsg& req) const;
  instance::ActResult pluginExcp(const std::string& hdl, const instance::ActMsg& req) const;
  instance::ActResult pluginWrite(const std::string& hdl, const instance::ActMsg& req) const;
  instance::ActResult pluginRead(const std::string& hdl, const instance::ActMsg& req) const;
  instance::ActResult pluginOnceExec(const std::string& hdl, const instance::ActMsg& req) const;
  instance::ActResult pluginDebug(const std::string& hdl, const instance::ActMsg& req) const;

 private:
  void* lib_ = nullptr;  // the loader's handle of the module; never closed
  PluginHdls hdls_;      // written only by a successful Open
};

}  // namespace vemor::widget
