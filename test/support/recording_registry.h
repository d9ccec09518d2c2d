#pragma once
// A fake action registry for plug-in tests: records every registration in order and refuses
// the one event named by `refuse` (its action is still recorded).
#include <map>
#include <string>
#include <vector>

#include "base/status.h"
#include "vemor/instance/act.h"

namespace test {

class RecordingRegistry : public vemor::instance::ActionRegistry {
 public:
  base::Status Register(int event, vemor::instance::AnyAction action) override {
    events.push_back(event);
    kinds.push_back(static_cast<int>(action.index()));
    actions.emplace(event, std::move(action));
    if (event == refuse) return base::Status("refused " + std::to_string(event));
    return base::Status();
  }
  int refuse = -1;
  std::vector<int> events;
  std::vector<int> kinds;  // 0 init, 1 fini, 2 user
  std::map<int, vemor::instance::AnyAction> actions;
};

}  // namespace test
