#pragma once
// What only tests call of the profiles (defined in profile.cc).

namespace brask::server {

// True while RawCpu records.
bool CpuProfileRunning();

}  // namespace brask::server
