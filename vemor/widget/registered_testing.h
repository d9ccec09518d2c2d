/*
 * Lets a test play the service's part for one plug-in form. Construction passes this object to the
 * widget's Register, which hands its actions back through Register here, where a map files them by
 * event number. Each engine method then picks its fixed event, looks the action up and unpacks the
 * variant to the callable type that event needs. The order of calls is left to the test, since
 * nothing here tracks whether init or create has run.
 */
#pragma once
// A plug-in form's actions as the engine service gets them: registered into a table, each one
// called through its event. For the plug-in tests.
#include <map>
#include <string>
#include <variant>

#include "vemor/instance/act.h"
#include "vemor/widget/widget.h"

namespace vemor::widget {

class RegisteredActions : public instance::ActionRegistry {
 public:
  // Registers w's actions, which refer to w: it must outlive them.
  explicit RegisteredActions(WidgetInner& w) { (void)w.Register(*this); }
  // Accepts whatever it is given, so registration is never cut short here; a second action for the
  // same event replaces the first.
  base::Status Register(int event, instance::AnyAction action) override {
    table_[event] = std::move(action);
    return base::Status();
  }

  // An event that was not registered throws from at(), and one stored with another callable type
  // throws from std::get.
  instance::ActStatus engineInit(const std::map<std::string, std::string>& cfg) const {
    return std::get<instance::ActionInit>(table_.at(instance::EventUsrInit))(cfg);
  }
  instance::ActStatus engineFini() const {
    return std::get<instance::ActionFini>(table_.at(instance::EventUsrFini))();
  }
  instance::ActResult engineLoadRes(const std::string& hdl, const instance::ActMsg& req) const {
    return User(instance::EventUsrResLoad, hdl, req);
  }
  instance::ActResult engineUnloadRes(const std::string& hdl, const instance::ActMsg& req) const {
    return User(instance::EventUsrResUnload, hdl, req);
  }
  instance::ActResult engineCreate(const std::string& hdl, const instance::ActMsg& req) const {
    return User(instance::EventUsrNew, hdl, req);
  }
  instance::ActResult engineDestroy(const std::string& hdl, const instance::ActMsg& req) const {
    return User(instance::EventUsrDel, hdl, req);
  }
  instance::ActResult engineExcp(const std::string& hdl, const instance::ActMsg& req) const {
    return User(instance::EventUsrExcp, hdl, req);
  }
  instance::ActResult engineWrite(const std::string& hdl, const instance::ActMsg& req) const {
    return User(instance::EventUsrWrite, hdl, req);
  }
  instance::ActResult engineRead(const std::string& hdl, const instance::ActMsg& req) const {
    return User(instance::EventUsrRead, hdl, req);
  }
  instance::ActResult engineOnceExec(const std::string& hdl, const instance::ActMsg& req) const {
    return User(instance::EventUsrOnceExec, hdl, req);
  }
  instance::ActResult engineDebug(const std::string& hdl, const instance::ActMsg& req) const {
    return User(instance::EventUsrDebug, hdl, req);
  }

 private:
  // Shared path of the nine session and resource events; init and fini differ because their
  // callables take no handle or message.
  instance::ActResult User(int event, const std::string& hdl, const instance::ActMsg& req) const {
    return std::get<instance::ActionUser>(table_.at(event))(hdl, req);
  }
  std::map<int, instance::AnyAction> table_;
};

}  // namespace vemor::widget
