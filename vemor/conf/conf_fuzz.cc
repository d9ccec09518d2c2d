// Feeds arbitrary configuration texts through the settings reader: it must never crash, hang or
// leak, whatever the file holds (the user configuration's load stays off: usrCfg is ignored
// unless it names a readable file, and mode -1 refuses every load).
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "brask/utils/config.h"
#include "vemor/conf/conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = brask::utils::newBytesReader(std::string(reinterpret_cast<const char*>(data), size));
  if (!cfg.ok()) return 0;
  vemor::conf::FrameworkValues fw;  // mode -1
  vemor::conf::LoadOptions opts;
  opts.getenv = [](const char*) -> const char* { return nullptr; };
  opts.header_pass_file = "/nonexistent/headerPass.wrapper";
  std::ostringstream out;
  opts.out = &out;
  (void)vemor::conf::Load(**cfg, fw, opts);
  return 0;
}
