#pragma once
// The source position of a call site (file and line), taken with the compiler's builtins so that
// every compiler of the build has it, the fuzzing one included. As a default argument,
// SourceLocation::current() names the caller's call site.
#include <cstdint>

namespace pelkin::log {

class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint_least32_t line = __builtin_LINE()) noexcept {
    SourceLocation at;
    at.file_ = file;
    at.line_ = line;
    return at;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  std::uint_least32_t line_ = 0;
};

}  // namespace pelkin::log
