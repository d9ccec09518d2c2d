#pragma once
// Binding the whole process to the CPUs of one NUMA node, at start, through libnuma.
//
// Called once on the start task before any other task exists. Nothing blocks.
#include "base/status.h"

extern "C" {
// The C side over libnuma: null on success, otherwise a constant text naming the failure
// ("system doesn't support numa api" or "set process affinity fail").
const char* SetProcessAffinityOnNode(int nodeIndex);
}

namespace vemor::utils {

// numaIndex below 0: nothing is done. Otherwise binds the process to that node; a failure is
// the error "NumaBind fail, " followed by the C side's text.
base::Status NumaBind(int numaIndex);

}  // namespace vemor::utils
