#pragma once
// The receiver of watch results. The storage manager calls it on its watch tasks: calls for
// different nodes may run at the same time, and a callback may call the manager again (to re-arm
// a one-shot watch, for example). An exception thrown by a callback is caught, logged and ends
// the watch that called it.
#include <string>
#include <vector>

namespace pelkin::storage::common {

class ChangedCallback {
 public:
  virtual ~ChangedCallback() = default;
  // Part of the interface; the storage manager never calls it.
  virtual void ChildDeleteCallBack(const std::string& path) = 0;
  // From a children watch: the node's children after a change.
  virtual void ChildrenChangedCallback(const std::string& path, const std::string& node,
                                       const std::vector<std::string>& children) = 0;
  // From a data watch: the node's value after a change.
  virtual void DataChangedCallback(const std::string& path, const std::string& node,
                                   const std::string& data) = 0;
  // From a one-shot watch: the node had an event.
  virtual void Process(const std::string& path, const std::string& node) = 0;
};

}  // namespace pelkin::storage::common
