#pragma once
// The records exchanged between a session's worker and the engine actions: the engine-side item
// DataMeta, the message ActMsg, the event values and the three action kinds, plus the registry
// interface through which a plug-in form hands its actions to the engine service.
//
// Plain values: copy freely; no locking and nothing blocks here.
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "base/status.h"
#include "vemor/frame/errors.h"

namespace vemor::instance {

// One item exchanged with the plug-in.
struct DataMeta {
  std::string DataId;                           // the item's key
  std::string Data;                             // the item's bytes
  int64_t DataType = 0;                         // as DataType of the C interface
  int64_t DataStatus = 0;                       // as DataStatus of the C interface
  uint64_t DataFrame = 0;                       // frame number; 0 for items made by the plug-in
  std::map<std::string, std::string> DataDesc;  // description pairs

  bool operator==(const DataMeta&) const = default;
};

// The message between a session's worker and an action. Fields an action does not fill stay
// empty.
struct ActMsg {
  std::any WrapperHdl;                         // engine handle (C form: const void*)
  std::vector<DataMeta> DeliverData;           // input or result items
  std::map<std::string, std::string> Params;   // session or request parameters
  std::vector<int> PersonIds;                  // personal resources loaded for the session
  std::string Debug;                           // engine debug text
  std::string PsrData;                         // content of one personal resource
  std::map<std::string, std::string> PsrDesc;  // its description
  int PsrId = 0;                               // its identifier
  std::string PsrKey;                          // its key
  frame::Error AsyncErr;                       // error of an asynchronous delivery
  int AsyncCode = 0;                           // code of an asynchronous delivery
};

// True for the item statuses that end a stream: 2 (last item) and 3 (the one item of a one-shot
// request).
constexpr bool IsLastStatus(int64_t status) { return status == 2 || status == 3; }

// Events, single bits; the engine service keys its actions by them.
enum UsrEvent : int {
  EventUsrInit = 1,
  EventUsrFini = 2,
  EventUsrNew = 4,
  EventUsrDel = 8,
  EventUsrExcp = 16,
  EventUsrDebug = 32,
  EventUsrRead = 64,
  EventUsrWrite = 128,
  EventUsrOnceExec = 256,
  EventUsrResLoad = 512,
  EventUsrResUnload = 1024,
};

// Every (code, error) pair of the engine core (ActStatus, ActResult, the record's RespResult, the
// worker's TaskResult, the media results) follows one rule, frame::PairOk: code 0 with a nil
// error is success, anything else a failure. A failure may carry code 0 (a create that returned
// no handle without setting a code). ok() applies the rule; ToStatus/FromStatus convert.

// (code, error) of an action, and the engine core's general (code, error) pair (CodeErr).
struct ActStatus {
  int code = 0;
  frame::Error err;

  bool ok() const { return frame::PairOk(code, err); }
  base::Status ToStatus() const { return frame::PairToStatus(code, err); }
  static ActStatus FromStatus(const base::Status& st) {
    frame::StatusPair p = frame::PairFromStatus(st);
    return {p.code, std::move(p.err)};
  }
};

// (response, code, error) of a per-session action.
struct ActResult {
  ActMsg resp;
  int code = 0;
  frame::Error err;

  bool ok() const { return frame::PairOk(code, err); }
  ActStatus status() const { return {code, err}; }
};

using ActionInit = std::function<ActStatus(const std::map<std::string, std::string>& cfg)>;
using ActionFini = std::function<ActStatus()>;
using ActionUser = std::function<ActResult(const std::string& hdl, const ActMsg& req)>;
using UsrAct = ActionUser;  // the name the instance pool uses

// Any of the three kinds; the registry checks that the kind fits the event.
using AnyAction = std::variant<ActionInit, ActionFini, ActionUser>;

// What a plug-in form registers its actions with (the engine service implements it).
class ActionRegistry {
 public:
  virtual ~ActionRegistry() = default;
  // Event 1 takes an ActionInit, event 2 an ActionFini, any other event an ActionUser; a
  // registration of the wrong kind is refused with an error.
  virtual base::Status Register(int event, AnyAction action) = 0;
};

}  // namespace vemor::instance
