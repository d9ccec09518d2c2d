#include "vemor/utils/numa.h"

#include <numa.h>

#include <string>

extern "C" const char* SetProcessAffinityOnNode(int nodeIndex) {
  if (numa_available() < 0) return "system doesn't support numa api";
  if (numa_run_on_node(nodeIndex) < 0) return "set process affinity fail";
  return nullptr;
}

namespace vemor::utils {

base::Status NumaBind(int numaIndex) {
  if (numaIndex < 0) return base::Status();
  const char* err = SetProcessAffinityOnNode(static_cast<int>(numaIndex));
  if (err != nullptr) return base::Status(std::string("NumaBind fail, ") + err);
  return base::Status();
}

}  // namespace vemor::utils
