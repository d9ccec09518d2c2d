// The runtime framework's log writer: a dropped line (level off, module off) against a written
// one (ring output, so that no disk time enters). Goal: a dropped line under 0.02x a written one.
//   ninja luac_logger_bench && ./bench/luac_logger_bench
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "luac_framework/lib/common/logger/logger.h"

namespace {

template <typename F>
double NanosPerCall(int calls, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) f(i);
  const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  return took.count() / calls;
}

}  // namespace

int main() {
  logger* log = logger_Open("bench.log", LOGGER_OUTPUT_RING, 0xff & ~(1u << LOGGER_LEVEL_DBG), 153,
                            0, 1u << 21, 1);
  if (log == nullptr) return 1;
  logger_SetModuleFilter(log, "ON");
  const int on = logger_RegisterModule(log, "ON");
  const int off = logger_RegisterModule(log, "OFF");
  const char* arg = "argument";
  const double written = NanosPerCall(100000, [&](int i) {
    logger_Print(log, LOGGER_LEVEL_INF, on, __FILE__, __LINE__, "line %d of %s", i, arg);
  });
  const double level_off = NanosPerCall(1000000, [&](int i) {
    logger_Print(log, LOGGER_LEVEL_DBG, on, __FILE__, __LINE__, "line %d of %s", i, arg);
  });
  const double module_off = NanosPerCall(1000000, [&](int i) {
    logger_Print(log, LOGGER_LEVEL_INF, off, __FILE__, __LINE__, "line %d of %s", i, arg);
  });
  logger_Close(log);
  std::printf("written line      %8.1f ns\n", written);
  std::printf("dropped (level)   %8.1f ns  %.4fx\n", level_off, level_off / written);
  std::printf("dropped (module)  %8.1f ns  %.4fx\n", module_off, module_off / written);
  return 0;
}
