#pragma once
// Node path rules and helpers of the ZooKeeper storage manager. Pure and thread-safe.
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/status.h"

namespace pelkin::storage::zookeeper {

// OK, or the PelkinError of the first rule the path breaks (10213 to 10219).
base::Status validatePath(std::string_view path);
// parent and children joined with single "/" ("" for an empty parent and no children).
std::string joinPath(std::string_view parent, std::initializer_list<std::string_view> children);
// The part after the last "/" (the whole text without one; empty when it ends with "/").
std::string getNodeFromPath(std::string_view path);

}  // namespace pelkin::storage::zookeeper
