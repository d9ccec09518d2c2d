#pragma once
// What only tests call of the Thrift output dispatcher (defined in thrift_output.cc).
#include "base/clock.h"

namespace korrin::flume {

// The clock of the repeat limit (the process clock by default; must outlive its use), and a
// fresh start of the limit and of the offered sink.
void TEST_SetThriftOutputClock(base::Clock& clock);
void TEST_ResetThriftOutput();
// Whether this dispatcher is Thrift's output now.
bool TEST_ThriftOutputIsDispatcher();

}  // namespace korrin::flume
