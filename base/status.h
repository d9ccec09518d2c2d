#pragma once
// Status: success, or a failure with an exact text and an optional numeric code.
// Result<T>: a value or a failed Status. Both are plain values; copy freely.
// A Result never holds an OK status: one given an OK status holds the failure "OK status is not a
// value" instead (and Debug builds stop at an assertion). Dereferencing a failed Result stops the
// process with the failure's text on standard error.
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

namespace base {

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  explicit Status(std::string text, int code = 0)
      : failed_(true), code_(code), text_(std::move(text)) {}

  bool ok() const { return !failed_; }
  int code() const { return code_; }                 // 0 where the failure has no number
  const std::string& text() const { return text_; }  // the failure's exact text; "" on success
  // The failure's text, or "<nil>" for success (the %v rendering of an absent error).
  std::string ToString() const { return failed_ ? text_ : std::string("<nil>"); }

  bool operator==(const Status& o) const {
    return failed_ == o.failed_ && code_ == o.code_ && text_ == o.text_;
  }

 private:
  bool failed_ = false;
  int code_ = 0;
  std::string text_;
};

inline Status OkStatus() { return Status(); }

// True in builds with assertions (Debug): Result's refusal of an OK status stops there.
#ifdef NDEBUG
inline constexpr bool kAssertions = false;
#else
inline constexpr bool kAssertions = true;
#endif

// The failure a Result holds when it was given an OK status.
inline constexpr char kOkIsNotAValue[] = "OK status is not a value";

// Stops the process: a failed Result was dereferenced.
[[noreturn]] inline void DieOfFailedResult(const Status& s) {
  std::fprintf(stderr, "dereferenced a failed Result: %s\n", s.text().c_str());
  std::fflush(stderr);
  std::abort();
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT: implicit on purpose
  Result(Status s) : v_(std::in_place_index<1>, Refuse(std::move(s))) {}  // NOLINT: a failure

  bool ok() const { return v_.index() == 0; }
  T& operator*() & { return Value(); }
  const T& operator*() const& { return Value(); }
  T&& operator*() && { return std::move(Value()); }
  T* operator->() { return &Value(); }
  const T* operator->() const { return &Value(); }
  T& value() { return Value(); }
  const T& value() const { return Value(); }
  Status status() const { return ok() ? Status() : *std::get_if<1>(&v_); }

 private:
  static Status Refuse(Status s) {
    assert(!s.ok() && "OK status is not a value");
    return s.ok() ? Status(kOkIsNotAValue) : std::move(s);
  }
  T& Value() {
    if (!ok()) DieOfFailedResult(*std::get_if<1>(&v_));
    return *std::get_if<0>(&v_);
  }
  const T& Value() const {
    if (!ok()) DieOfFailedResult(*std::get_if<1>(&v_));
    return *std::get_if<0>(&v_);
  }

  std::variant<T, Status> v_;
};

}  // namespace base
