/*
 * Opens a plug-in module, checks its exported entry points and runs them for the engine events. A
 * registered action leads to one of the plugin methods, which converts the request, calls the
 * module through Guarded and maps the module's error to a fixed code. One table of names,
 * signatures and setters drives the lookup at open. The function pointers are the shared state:
 * they start as placeholders and are replaced together once the whole module has passed. Opening
 * has to precede the first event, since actions on an unopened widget report success with empty
 * results.
 */
#include "vemor/widget/go_form.h"

#include <dlfcn.h>

#include <cstring>
#include <exception>
#include <type_traits>
#include <utility>
#include <vector>

namespace vemor::widget {

namespace {

using instance::ActMsg;
using instance::ActResult;
using instance::ActStatus;
using instance::DataMeta;
using plugin::DataList;
using plugin::Params;
using plugin::wrapperData;

// ---- Placeholders: do nothing, return empty results. ----
plugin::Error NoInit(const Params&) { return {}; }
plugin::Error NoFini() { return {}; }
std::string NoVersion() { return {}; }
plugin::Error NoLoadRes(const wrapperData&, int) { return {}; }
plugin::Error NoUnloadRes(int) { return {}; }
// The pair holds an any without a value and no error, so pluginCreate on an unopened widget
// answers code 0 with an empty handle.
std::pair<std::any, plugin::Error> NoCreate(const Params&, const std::vector<int>&,
                                            const plugin::CallBackPtr&) {
  return {};
}
plugin::Error NoWrite(const std::any&, const DataList&) { return {}; }
std::pair<DataList, plugin::Error> NoRead(const std::any&) { return {}; }
plugin::Error NoDestroy(const std::any&) { return {}; }
std::pair<DataList, plugin::Error> NoExec(const Params&, const DataList&) { return {}; }
std::string NoDebugInfo(const std::any&) { return {}; }
plugin::Error NoSetCtrl(const std::any&, const std::string&, int) { return {}; }

// One row of the symbol tables: the name, its expected signature, and where it is stored.
struct Entry {
  const char* name;
  // A function instead of a text, because SignatureOf builds its string on the first call.
  const char* (*signature)();
  // fn arrives with its real type erased. The setter casts it to the type of its own field, which
  // is valid only after CheckedEntry has matched the signature.
  void (*store)(PluginHdls& hdls, void (*fn)());
};

// One token supplies the exported name, the function type and the field, so the three cannot drift
// apart. WrapperInit gives the text "WrapperInit", the type plugin::WrapperInitFn and the field
// h.WrapperInit. The lambda captures nothing, which lets it convert to the plain pointer in store.
#define VEMOR_GO_ENTRY(N)                                                                \
  Entry {                                                                                \
#N, &plugin::SignatureOf < plugin::N##Fn>,                                           \
        [](PluginHdls & h, void (*fn)()) { h.N = reinterpret_cast<plugin::N##Fn*>(fn); } \
  }

// Row order decides which failure is reported: OpenPath stops at the first bad row, so a module
// with no entry points at all is reported for WrapperInit.
const Entry kEntries[] = {
    VEMOR_GO_ENTRY(WrapperInit),      VEMOR_GO_ENTRY(WrapperFini),
    VEMOR_GO_ENTRY(WrapperVersion),   VEMOR_GO_ENTRY(WrapperLoadRes),
    VEMOR_GO_ENTRY(WrapperUnloadRes), VEMOR_GO_ENTRY(WrapperCreate),
    VEMOR_GO_ENTRY(WrapperWrite),     VEMOR_GO_ENTRY(WrapperRead),
    VEMOR_GO_ENTRY(WrapperDestroy),   VEMOR_GO_ENTRY(WrapperExec),
    VEMOR_GO_ENTRY(WrapperDebugInfo), VEMOR_GO_ENTRY(WrapperSetCtrl),
};

#undef VEMOR_GO_ENTRY

// The function behind an exported symbol when it is a descriptor of our layout that names
// itself and carries the expected signature and our build text; else nullptr. The magic is
// read first, so a symbol that is no descriptor (a function, a small variable) is refused
// without reading pointers out of it.
void (*CheckedEntry(const void* sym, const char* name, const char* want))() {
  uint64_t magic = 0;
  // Copied out instead of read through a cast pointer, since sym may point at an object of another
  // type or alignment.
  std::memcpy(&magic, sym, sizeof magic);
  if (magic != plugin::kEntryMagic) return nullptr;
  plugin::EntryPoint ep;
  std::memcpy(&ep, sym, sizeof ep);
  // The null tests have to come before strcmp, which needs readable texts. A null fn is refused
  // too, because nullptr is this function's own sign of failure.
  if (ep.abi_version != plugin::kAbiVersion || ep.name == nullptr || ep.signature == nullptr ||
      ep.toolchain == nullptr || ep.fn == nullptr) {
    return nullptr;
  }
  // Contents are compared, not addresses: module and service each hold their own copy of these
  // texts.
  if (std::strcmp(ep.name, name) != 0 || std::strcmp(ep.signature, want) != 0 ||
      std::strcmp(ep.toolchain, plugin::kToolchain) != 0) {
    return nullptr;
  }
  return ep.fn;
}

// Runs one plug-in call; an exception that escapes the module becomes the call's error (or an
// empty text for the calls that have no error result).
template <typename Fn>
auto Guarded(const char* name, Fn&& fn) -> decltype(fn()) {
  using R = decltype(fn());
  // Picks the failure value at compile time from the call's result type. A new result type that is
  // neither Error nor text must be default-constructible and have an assignable `second` that
  // takes an Error.
  auto failed = [name](std::string what) -> R {
    // what follows "threw" directly, so callers bring their own separator: ": boom" gives
    // "WrapperExec threw: boom", and " an exception" gives "WrapperExec threw an exception".
    std::string text = std::string(name) + " threw" + what;
    if constexpr (std::is_same_v<R, plugin::Error>) {
      return plugin::Error(std::move(text));
    } else if constexpr (std::is_same_v<R, std::string>) {
      return std::string();
    } else {
      R r{};
      r.second = plugin::Error(std::move(text));
      return r;
    }
  };
  try {
    return fn();
  } catch (const std::exception& e) {
    return failed(std::string(": ") + e.what());
  } catch (...) {
    return failed(" an exception");
  }
}

// Input items: DataMeta -> wrapperData, in order, with an empty encoding.
DataList ToPlugin(const std::vector<DataMeta>& in) {
  DataList out;
  out.reserve(in.size());
  for (const DataMeta& m : in) {
    wrapperData d;
    // Fields are copied because the request is const. DataFrame has no counterpart in wrapperData
    // and is left behind.
    d.key = m.DataId;
    d.data = m.Data;
    d.desc = m.DataDesc;
    // Both targets are aliases of int, not enums, so no range check happens: a type of 9 reaches
    // the module as 9.
    d.typ = static_cast<plugin::DataType>(m.DataType);
    d.status = static_cast<plugin::DataStatus>(m.DataStatus);
    out.push_back(std::move(d));
  }
  return out;
}

// Result items: wrapperData -> DataMeta, in order; the encoding is dropped, DataFrame is 0.
std::vector<DataMeta> FromPlugin(DataList&& in) {
  std::vector<DataMeta> out;
  out.reserve(in.size());
  for (wrapperData& d : in) {
    DataMeta m;
    m.DataId = std::move(d.key);
    m.Data = std::move(d.data);
    m.DataType = d.typ;
    m.DataStatus = d.status;
    m.DataDesc = std::move(d.desc);
    m.DataFrame = 0;
    out.push_back(std::move(m));
  }
  return out;
}

// (code, the module's error) for a failure, (0, nil) otherwise.
ActStatus StatusOf(const plugin::Error& err, int code) {
  // The failed flag decides, not the text, so an error with an empty text still gets its code.
  if (!err) return {};
  return {code, frame::Error::New(err.text())};
}

// Leaves resp empty in both cases; callers with a payload add it afterwards, and only when err is
// nil.
ActResult ResultOf(const plugin::Error& err, int code) {
  ActResult r;
  if (err) {
    r.code = code;
    r.err = frame::Error::New(err.text());
  }
  return r;
}

}  // namespace

// With a real function behind each field, the actions can call through hdls_ without a null test.
PluginHdls::PluginHdls()
    : WrapperInit(&NoInit),
      WrapperFini(&NoFini),
      WrapperVersion(&NoVersion),
      WrapperLoadRes(&NoLoadRes),
      WrapperUnloadRes(&NoUnloadRes),
      WrapperCreate(&NoCreate),
      WrapperWrite(&NoWrite),
      WrapperRead(&NoRead),
      WrapperDestroy(&NoDestroy),
      WrapperExec(&NoExec),
      WrapperDebugInfo(&NoDebugInfo),
      WrapperSetCtrl(&NoSetCtrl) {}

const char* PluginType(std::string_view name) {
  for (const Entry& e : kEntries) {
    // The returned text is a static string inside SignatureOf, so callers may keep the pointer.
    if (name == e.name) return e.signature();
  }
  return nullptr;
}

base::Status WidgetGo::Open() { return OpenPath(kLibName); }

base::Status WidgetGo::OpenPath(const std::string& path) {
  // Replacing the table later would send handles made by one module to the functions of another. A
  // failed open leaves lib_ null, so trying again is allowed.
  if (lib_ != nullptr) return base::Status("plugin already open");
  // Never unloaded: engine handles and returned values may hold the module's code.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (lib == nullptr) {
    // Read once and kept, because dlerror clears the message as it returns it.
    const char* err = dlerror();
    return base::Status(err != nullptr ? err : "cannot open " + path);
  }
  // Filled locally and copied to hdls_ at the end. If the fifth entry fails, four found pointers
  // are thrown away with this object instead of sitting in hdls_ beside eight placeholders.
  PluginHdls found;
  for (const Entry& e : kEntries) {
    const void* sym = dlsym(lib, e.name);
    if (sym == nullptr) {
      // Gives back the reference taken by dlopen. RTLD_NODELETE keeps the module mapped even so,
      // and a later open of the same file finds its static data as it was left.
      dlclose(lib);
      return base::Status(std::string("plugin lookup sym ") + e.name + " fail");
    }
    void (*fn)() = CheckedEntry(sym, e.name, e.signature());
    if (fn == nullptr) {
      dlclose(lib);
      return base::Status(std::string("typeof plugin symbol:") + e.name + " invalid");
    }
    e.store(found, fn);
  }
  lib_ = lib;
  hdls_ = found;
  return base::Status();
}

std::string WidgetGo::Version() {
  // Empty both before an open and when the module throws, as a plain text has no room for an
  // error.
  return Guarded("WrapperVersion", [&] { return hdls_.WrapperVersion(); });
}

ActStatus WidgetGo::pluginInit(const std::map<std::string, std::string>& cfg) const {
  // Guarded runs innermost, so a thrown exception reaches StatusOf as an ordinary Error and gets
  // the same code as a returned one.
  return StatusOf(Guarded("WrapperInit", [&] { return hdls_.WrapperInit(cfg); }),
                  frame::kEngineStart);
}

ActStatus WidgetGo::pluginFini() const {
  return StatusOf(Guarded("WrapperFini", [&] { return hdls_.WrapperFini(); }), frame::kEngineStop);
}

ActResult WidgetGo::pluginLoadRes(const std::string&, const ActMsg& req) const {
  wrapperData res;  // no key, no encoding
  // The id travels as a separate argument and is what pluginUnloadRes names the resource by later.
  res.data = req.PsrData;
  res.desc = req.PsrDesc;
  res.typ = plugin::DataPer;
  res.status = plugin::DataBegin;
  return ResultOf(Guarded("WrapperLoadRes", [&] { return hdls_.WrapperLoadRes(res, req.PsrId); }),
                  frame::kResourceLoad);
}

ActResult WidgetGo::pluginUnloadRes(const std::string&, const ActMsg& req) const {
  return ResultOf(Guarded("WrapperUnloadRes", [&] { return hdls_.WrapperUnloadRes(req.PsrId); }),
                  frame::kResourceUnload);
}

ActResult WidgetGo::pluginCreate(const std::string&, const ActMsg& req) const {
  // Calling an empty std::function throws std::bad_function_call; if the module did so during
  // create, Guarded would turn it into the create error.
  const plugin::CallBackPtr no_callback;
  auto [handle, err] = Guarded(
      "WrapperCreate", [&] { return hdls_.WrapperCreate(req.Params, req.PersonIds, no_callback); });
  ActResult r = ResultOf(err, frame::kEngineCreate);
  // A handle returned beside an error is dropped here, so a failed create never hands one out.
  if (!err) r.resp.WrapperHdl = std::move(handle);
  return r;
}

ActResult WidgetGo::pluginDestroy(const std::string&, const ActMsg& req) const {
  // The widget keeps no list of sessions: destroying the same handle twice calls the module twice.
  return ResultOf(Guarded("WrapperDestroy", [&] { return hdls_.WrapperDestroy(req.WrapperHdl); }),
                  frame::kEngineDestroy);
}

ActResult WidgetGo::pluginExcp(const std::string& hdl, const ActMsg& req) const {
  // Shares the destroy code as well, so the code alone does not tell which of the two events
  // failed.
  return pluginDestroy(hdl, req);
}

ActResult WidgetGo::pluginWrite(const std::string&, const ActMsg& req) const {
  // Converted outside Guarded, so a failure while copying is not blamed on WrapperWrite. The list
  // must outlive the call, which receives it by reference.
  const DataList items = ToPlugin(req.DeliverData);
  return ResultOf(
      Guarded("WrapperWrite", [&] { return hdls_.WrapperWrite(req.WrapperHdl, items); }),
      frame::kEngineWrite);
}

ActResult WidgetGo::pluginRead(const std::string&, const ActMsg& req) const {
  auto [items, err] = Guarded("WrapperRead", [&] { return hdls_.WrapperRead(req.WrapperHdl); });
  ActResult r = ResultOf(err, frame::kEngineRead);
  // Items returned beside an error are discarded. An empty list without an error is a normal read
  // with nothing new.
  if (!err) r.resp.DeliverData = FromPlugin(std::move(items));
  return r;
}

ActResult WidgetGo::pluginOnceExec(const std::string&, const ActMsg& req) const {
  const DataList input = ToPlugin(req.DeliverData);
  // Takes parameters and items from the one request and uses no handle, so no create has to come
  // first.
  auto [items, err] = Guarded("WrapperExec", [&] { return hdls_.WrapperExec(req.Params, input); });
  ActResult r = ResultOf(err, frame::kEngineExec);
  if (!err) r.resp.DeliverData = FromPlugin(std::move(items));
  return r;
}

ActResult WidgetGo::pluginDebug(const std::string&, const ActMsg& req) const {
  ActResult r;
  // The code stays 0 even when the module throws; the text is then empty.
  r.resp.Debug =
      Guarded("WrapperDebugInfo", [&] { return hdls_.WrapperDebugInfo(req.WrapperHdl); });
  return r;
}

base::Status WidgetGo::Register(instance::ActionRegistry& registry) {
  using instance::ActionFini;
  using instance::ActionInit;
  using instance::ActionUser;
  // Adapts the nine methods that share this signature. The member pointer is captured by value, as
  // fn is gone once user returns.
  auto user = [this](ActResult (WidgetGo::*fn)(const std::string&, const ActMsg&) const) {
    return ActionUser(
        [this, fn](const std::string& hdl, const ActMsg& req) { return (this->*fn)(hdl, req); });
  };
  // An array keeps the registration order, which decides what is already registered when one event
  // is refused.
  const std::pair<int, instance::AnyAction> table[] = {
      {instance::EventUsrInit, ActionInit([this](const std::map<std::string, std::string>& cfg) {
         return pluginInit(cfg);
       })},
      {instance::EventUsrFini, ActionFini([this] { return pluginFini(); })},
      {instance::EventUsrNew, user(&WidgetGo::pluginCreate)},
      {instance::EventUsrDel, user(&WidgetGo::pluginDestroy)},
      {instance::EventUsrRead, user(&WidgetGo::pluginRead)},
      {instance::EventUsrWrite, user(&WidgetGo::pluginWrite)},
      {instance::EventUsrOnceExec, user(&WidgetGo::pluginOnceExec)},
      {instance::EventUsrExcp, user(&WidgetGo::pluginExcp)},
      {instance::EventUsrDebug, user(&WidgetGo::pluginDebug)},
      {instance::EventUsrResLoad, user(&WidgetGo::pluginLoadRes)},
      {instance::EventUsrResUnload, user(&WidgetGo::pluginUnloadRes)},
  };
  for (const auto& [event, action] : table) {
    base::Status s = registry.Register(event, action);
    // Events registered before the refused one stay registered; nothing is rolled back.
    if (!s.ok()) return s;
  }
  return base::Status();
}

// The widget is returned unopened, with placeholders behind its actions.
std::unique_ptr<WidgetInner> NewWidgetGo() { return std::make_unique<WidgetGo>(); }

}  // namespace vemor::widget
