#pragma once
// Text renderings of values in the system's %v style, so that every message renders lists, maps,
// records, errors, durations and floats the same way:
//   absent error "<nil>", durations "15s" / "1.5ms" / "1m0s", lists "[a b]", maps "map[k:v]"
//   (keys sorted), records "{a b}" and with field names "{Field:a}", floats shortest round-trip
//   ("0.5", "1e+06", "1e-05"), booleans "true"/"false".
// Sprintf understands %v %+v %s %d %f %.Nf %x %X %q %c %t %% and width/zero flags for %d/%x.
// All functions are pure and thread-safe.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/status.h"

namespace base {

std::string FormatDuration(std::chrono::nanoseconds d);
// A value escaped as a URL query component: unreserved bytes stay, a blank becomes "+", every
// other byte %XX ("a&b=c" -> "a%26b%3Dc").
std::string QueryEscape(std::string_view value);
std::string FormatFloat(double v);         // %v of a 64-bit float
std::string FormatFloat32(float v);        // %v of a 32-bit float
std::string FormatError(const Status& s);  // "<nil>" for success
std::string Quote(std::string_view s);     // %q: double-quoted with escapes

// Time as text, written once for every log line, file name and start-up line. The layout is a
// reference time whose parts are replaced: "2006" year, "01" month, "02" day, "15" hour, "04"
// minute, "05" second, ".000" milliseconds, ".000000000" nanoseconds, ".999999999" nanoseconds
// without trailing zeros (nothing when they are all zero), "-0700" zone offset, "Z0700" the
// offset or "Z" at offset 0, "MST" zone abbreviation; everything else is copied. Local time
// unless `utc`.
std::string FormatTime(std::chrono::system_clock::time_point t, std::string_view layout,
                       bool utc = false);
// FormatTime(t, "2006-01-02 15:04:05.999999999 -0700 MST") and " m=+<s>.<9 digits>" for the
// monotonic reading `mono` ("m=-" when negative): the time text of dumps and trace tags.
std::string WallMonoText(std::chrono::system_clock::time_point t, std::chrono::nanoseconds mono);
// Appends the last `width` (at most 20) decimal digits of v, zeros on the left.
void AppendLastDigits(std::string& out, uint64_t v, int width);

// A record: its fields in order, rendered "{a b}" by %v and "{Name:a Name2:b}" by %+v.
struct Record {
  std::vector<std::pair<std::string, std::string>> fields;  // (name, %v text)
  std::vector<std::pair<std::string, std::string>> plus;    // (name, %+v text); may be empty
  std::string V() const;
  std::string PlusV() const;
};

// One argument of Sprintf, rendered once.
class FmtArg {
 public:
  enum class Kind { kText, kInt, kUint, kFloat, kBool, kOther };
  FmtArg(std::string_view s) : kind_(Kind::kText), v_(s), plus_(s) {}                  // NOLINT
  FmtArg(const std::string& s) : kind_(Kind::kText), v_(s), plus_(s) {}                // NOLINT
  FmtArg(const char* s) : kind_(Kind::kText), v_(s ? s : ""), plus_(v_) {}             // NOLINT
  FmtArg(bool b) : kind_(Kind::kBool), v_(b ? "true" : "false"), plus_(v_) {}          // NOLINT
  FmtArg(char c) : kind_(Kind::kInt), i_(c), v_(std::to_string(int(c))), plus_(v_) {}  // NOLINT
  template <typename T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> &&
                                             !std::is_same_v<T, bool> && !std::is_same_v<T, char>,
                                         int> = 0>
  FmtArg(T v) : kind_(Kind::kInt), i_(v), v_(std::to_string(v)), plus_(v_) {}  // NOLINT
  template <typename T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> &&
                                             !std::is_same_v<T, bool>,
                                         int> = 0>
  FmtArg(T v) : kind_(Kind::kUint), u_(v), v_(std::to_string(v)), plus_(v_) {}      // NOLINT
  FmtArg(double d) : kind_(Kind::kFloat), f_(d), v_(FormatFloat(d)), plus_(v_) {}   // NOLINT
  FmtArg(float d) : kind_(Kind::kFloat), f_(d), v_(FormatFloat32(d)), plus_(v_) {}  // NOLINT
  FmtArg(const Status& s) : kind_(Kind::kOther), v_(FormatError(s)), plus_(v_) {}   // NOLINT
  FmtArg(const Record& r) : kind_(Kind::kOther), v_(r.V()), plus_(r.PlusV()) {}     // NOLINT
  template <typename Rep, typename Period>
  FmtArg(std::chrono::duration<Rep, Period> d)  // NOLINT
      : kind_(Kind::kOther),
        v_(FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d))),
        plus_(v_) {}
  template <typename T>
  FmtArg(const std::vector<T>& list);  // NOLINT
  template <typename K, typename V>
  FmtArg(const std::map<K, V>& m);  // NOLINT
  template <typename K, typename V>
  FmtArg(const std::unordered_map<K, V>& m);  // NOLINT

  Kind kind() const { return kind_; }
  const std::string& v() const { return v_; }
  const std::string& plus_v() const { return plus_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string v_;
  std::string plus_;
};

std::string SprintfArgs(std::string_view format, const FmtArg* args, std::size_t n);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg("")};
  return SprintfArgs(format, list, sizeof...(Args));
}

// %v of a value (the same rendering Sprintf uses).
template <typename T>
std::string V(const T& v) {
  return FmtArg(v).v();
}

// "[a b]" from already-rendered items.
std::string FormatList(const std::vector<std::string>& items);
// "map[k:v ...]" from already-rendered pairs; sorts by key text unless already in key order.
std::string FormatMap(std::vector<std::pair<std::string, std::string>> pairs,
                      bool in_key_order = false);

template <typename T>
FmtArg::FmtArg(const std::vector<T>& list) : kind_(Kind::kOther) {
  std::vector<std::string> items, plus_items;
  items.reserve(list.size());
  for (const auto& x : list) {
    FmtArg a(x);
    items.push_back(a.v());
    plus_items.push_back(a.plus_v());
  }
  v_ = FormatList(items);
  plus_ = FormatList(plus_items);
}

template <typename K, typename V>
FmtArg::FmtArg(const std::map<K, V>& m) : kind_(Kind::kOther) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [k, val] : m) pairs.emplace_back(FmtArg(k).v(), FmtArg(val).v());
  v_ = FormatMap(std::move(pairs), /*in_key_order=*/true);
  plus_ = v_;
}

template <typename K, typename V>
FmtArg::FmtArg(const std::unordered_map<K, V>& m) : kind_(Kind::kOther) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [k, val] : m) pairs.emplace_back(FmtArg(k).v(), FmtArg(val).v());
  v_ = FormatMap(std::move(pairs));
  plus_ = v_;
}

}  // namespace base
