// Arbitrary gray node values: decoding never crashes or throws.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pelkin/config_pelkin.h"

namespace {
// Discards log entries, so that a run over many inputs produces no log output.
struct Quiet : pelkin::log::Logger {
  void Write(pelkin::log::Level, const base::SourceLocation&, std::string_view, const base::FmtArg*,
             std::size_t) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Quiet quiet;
  // Takes the length from size, so zero bytes inside the input reach the parser.
  const std::string value(reinterpret_cast<const char*>(data), size);
  (void)pelkin::ParseGrayConfigData(value, quiet);
  return 0;
}
