#include "vemor/widget/actions.h"

#include <any>
#include <utility>
#include <vector>

#include "vemor/instance/async_chan.h"
#include "vemor/widget/c_layer.h"
#include "vemor/widget/call_bracket.h"
#include "vemor/widget/callbacks.h"
#include "vemor/widget/chains.h"

namespace vemor::widget {

using instance::ActMsg;
using instance::ActResult;
using instance::ActStatus;

namespace {

// The engine handle a create stored in the message; NULL when there is none.
const void* HandleOf(const ActMsg& req) {
  if (const auto* p = std::any_cast<const void*>(&req.WrapperHdl)) return *p;
  return nullptr;
}

frame::Error ErrorOf(int code) { return frame::Error::New(engineError(code)); }

ActResult Outcome(int code) {
  ActResult r;
  r.code = code;
  if (code != 0) r.err = ErrorOf(code);
  return r;
}

// The identifier array of PersonIds (empty: NULL and 0).
struct Ids {
  explicit Ids(const std::vector<int>& ids) : v(ids.begin(), ids.end()) {}
  unsigned int* data() { return v.empty() ? nullptr : v.data(); }
  int count() const { return static_cast<int>(v.size()); }
  std::vector<unsigned int> v;
};

}  // namespace

std::string engineError(int code) { return CopyText(adapterError(code)); }

std::string engineVersion() { return CopyText(adapterVersion()); }

EngineActions::EngineActions(ActionOptions options) : options_(std::move(options)) {}

ActStatus EngineActions::engineInit(const std::map<std::string, std::string>& cfg) const {
  adapterSetCtrl(CTMeterCustom, reinterpret_cast<void*>(&meterCustom));
  adapterSetCtrl(CTTraceLog, reinterpret_cast<void*>(&traceLogHdl));
  ParamChain chain = BuildParamChain(cfg);
  const int code = adapterInit(chain.get());
  chain.reset();
  if (code == 0) return {};
  if (options_.on_start_failed) options_.on_start_failed();
  return {code, ErrorOf(code)};
}

ActStatus EngineActions::engineFini() const {
  const int code = adapterFini();
  if (code == 0) return {};
  return {code, ErrorOf(code)};
}

ActResult EngineActions::engineLoadRes(const std::string&, const ActMsg& req) const {
  DataChain item = BuildResourceItem(req.PsrKey, req.PsrData, req.PsrDesc);
  int code;
  {
    CallBracket bracket;
    code = adapterLoadRes(item.get(), static_cast<unsigned int>(req.PsrId));
  }
  return Outcome(code);
}

ActResult EngineActions::engineUnloadRes(const std::string&, const ActMsg& req) const {
  int code;
  {
    CallBracket bracket;
    code = adapterUnloadRes(static_cast<unsigned int>(req.PsrId));
  }
  return Outcome(code);
}

ActResult EngineActions::engineCreate(const std::string& hdl, const ActMsg& req) const {
  ParamChain params = BuildParamChain(req.Params);
  Ids ids(req.PersonIds);
  int cell = 0;
  const bool async_on = async();
  wrapperCallback cb = async_on ? &adapterCallback : nullptr;
  CText tag = CopyCText(hdl);
  const char* engine_hdl;
  {
    CallBracket bracket;
    engine_hdl = adapterCreate(tag.get(), params.get(), cb, ids.data(), ids.count(), &cell);
  }
  if (cell == 0 && engine_hdl != nullptr) {
    // In asynchronous mode the engine calls back with the tag: keep it until wrapperDestroy.
    if (async_on) async_tags::Keep(hdl, tag.release());
    ActResult r;
    r.resp.WrapperHdl = static_cast<const void*>(engine_hdl);
    return r;
  }
  ActResult r;
  r.code = cell;
  r.err = ErrorOf(cell);
  return r;
}

ActResult EngineActions::engineDestroy(const std::string& hdl, const ActMsg& req) const {
  int code;
  {
    CallBracket bracket;
    code = adapterDestroy(HandleOf(req));
  }
  // The session's engine state is gone: no callback uses its tag any more.
  async_tags::Free(hdl);
  return Outcome(code);
}

ActResult EngineActions::engineExcp(const std::string& hdl, const ActMsg& req) const {
  CallBracket bracket;
  return engineDestroy(hdl, req);
}

ActResult EngineActions::engineWrite(const std::string&, const ActMsg& req) const {
  DataChain items = BuildDataChain(req.DeliverData);
  int code;
  {
    CallBracket bracket;
    code = adapterWrite(HandleOf(req), items.get());
  }
  return Outcome(code);
}

ActResult EngineActions::engineRead(const std::string&, const ActMsg& req) const {
  pDataList place = nullptr;
  int code;
  {
    CallBracket bracket;
    code = adapterRead(HandleOf(req), &place);
  }
  if (code != 0) return Outcome(code);
  // The chain stays the engine's: copy it at once, never free it.
  ActResult r;
  r.resp.DeliverData = CopyDataChain(place, DescRead::kByLength);
  return r;
}

ActResult EngineActions::engineOnceExec(const std::string& hdl, const ActMsg& req) const {
  ParamChain params = BuildParamChain(req.Params);
  DataChain items = BuildDataChain(req.DeliverData);
  Ids ids(req.PersonIds);
  if (async()) {
    // Results arrive with the tag, possibly before the call returns: the queue table keeps this
    // request's own tag, tied to this request's queue, from now until its last delivery (or
    // until the call fails, or the engine is closed), and the tag is not touched here after the
    // call.
    char* kept = instance::AsyncChans().KeepTag(hdl);
    if (kept == nullptr) {
      ActResult r;
      r.code = frame::kAsyncChanRepeat;
      r.err = frame::Error::New("no memory for the request's result tag");
      return r;
    }
    int code;
    {
      CallBracket bracket;
      code = adapterExecAsync(kept, params.get(), items.get(), &adapterCallback, 0, ids.data(),
                              ids.count());
    }
    if (code != 0) instance::AsyncChans().FreeTag(kept);
    return Outcome(code);
  }
  CText tag = CopyCText(hdl);
  pDataList place = nullptr;
  int code;
  {
    CallBracket bracket;
    code = adapterExec(tag.get(), params.get(), items.get(), &place, ids.data(), ids.count());
  }
  if (code != 0) return Outcome(code);  // no wrapperExecFree after a failure
  ActResult r;
  r.resp.DeliverData = CopyDataChain(place, DescRead::kByLength);
  adapterExecFree(tag.get(), &place);  // its result is ignored
  return r;
}

ActResult EngineActions::engineDebug(const std::string&, const ActMsg& req) const {
  ActResult r;
  CallBracket bracket;
  r.resp.Debug = CopyText(adapterDebugInfo(HandleOf(req)));
  return r;
}

base::Status EngineActions::Register(instance::ActionRegistry& registry) const {
  using instance::ActionFini;
  using instance::ActionInit;
  using instance::ActionUser;
  auto user = [this](ActResult (EngineActions::*fn)(const std::string&, const ActMsg&) const) {
    return ActionUser(
        [this, fn](const std::string& hdl, const ActMsg& req) { return (this->*fn)(hdl, req); });
  };
  const std::pair<int, instance::AnyAction> table[] = {
      {instance::EventUsrInit, ActionInit([this](const std::map<std::string, std::string>& cfg) {
         return engineInit(cfg);
       })},
      {instance::EventUsrFini, ActionFini([this] { return engineFini(); })},
      {instance::EventUsrNew, user(&EngineActions::engineCreate)},
      {instance::EventUsrDel, user(&EngineActions::engineDestroy)},
      {instance::EventUsrRead, user(&EngineActions::engineRead)},
      {instance::EventUsrWrite, user(&EngineActions::engineWrite)},
      {instance::EventUsrOnceExec, user(&EngineActions::engineOnceExec)},
      {instance::EventUsrExcp, user(&EngineActions::engineExcp)},
      {instance::EventUsrDebug, user(&EngineActions::engineDebug)},
      {instance::EventUsrResLoad, user(&EngineActions::engineLoadRes)},
      {instance::EventUsrResUnload, user(&EngineActions::engineUnloadRes)},
  };
  for (const auto& [event, action] : table) {
    base::Status s = registry.Register(event, action);
    if (!s.ok()) return s;
  }
  return base::Status();
}

}  // namespace vemor::widget
