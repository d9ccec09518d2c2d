#pragma once
// Status: success, or a failure with an exact text and an optional numeric code.
// Result<T>: a value or a failed Status. Both are plain values; copy freely.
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
  int code() const { return code_; }                  // 0 where the failure has no number
  const std::string& text() const { return text_; }   // the failure's exact text; "" on success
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

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}        // NOLINT: implicit on purpose
  Result(Status s) : v_(std::in_place_index<1>, std::move(s)) {}   // NOLINT: must be a failure

  bool ok() const { return v_.index() == 0; }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  Status status() const { return ok() ? Status() : std::get<1>(v_); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace base
