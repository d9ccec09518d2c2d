// Fuzz target: the texts the hardware collector parses (top output, /proc/cpuinfo, the
// control-group quota files, the /proc counters) never crash it and never hang it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "brask/server/vcpu/hardware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)brask::server::ParseTopOutput(text);
  (void)brask::server::ParseCpuInfo(text);

  brask::server::HardwareSources src;
  src.read_file = [&text](const std::string&) -> base::Result<std::string> { return text; };
  src.run = [&text](const std::string&,
                    const std::vector<std::string>&) -> base::Result<std::string> { return text; };
  src.pid = [] { return 1; };
  brask::server::HardWareCollector hw(src);
  (void)hw.Init();
  (void)hw.GetCpus();
  (void)hw.GetCpuLimit();
  (void)hw.InDocker();
  (void)hw.GetCpuUsage();
  return 0;
}
