// Drives both parsers of the library with arbitrary bytes: the call's params text and the INI
// reader of "rulk.cfg" and "service.conf".
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>

#include "rulk/src/config.h"
#include "rulk/src/hcall.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> params;
  halcor::rulk::ParseParams(text, params);
  std::cerr.setstate(std::ios::badbit);  // the reader's failure line is not the point here
  halcor::config::INIConfig cfg;
  if (cfg.load_text(text, "fuzz") == 0) {
    cfg.get_int_val("rulk.conn_max_size", 50);
    halcor::config::INIConfig copy;
    cfg.config_copy(copy);
    if (cfg.compare(copy) != 1) __builtin_trap();
  }
  return 0;
}
