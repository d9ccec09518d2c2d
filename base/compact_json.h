#pragma once
// Compact JSON text as the system writes it everywhere: no blanks and no line feed, object members
// in the order they are written (callers write map members sorted by name and record fields in
// their declared order), strings with "<", ">" and "&" written as \u003c, \u003e and \u0026
// (and U+2028, U+2029 escaped, invalid UTF-8 bytes as \ufffd), numbers in the shortest form that
// reads back as the same double ("1.5", "10", "1e+21", "1e-7").
//
//   base::CompactJson w;
//   w.BeginObject().Key("a").Number(1.5).Key("b").Null().EndObject();   // {"a":1.5,"b":null}
//
// A writer is a plain value used by one thread; the free functions are pure and thread-safe.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"  // AppendJsonString with html_safe, which String uses

namespace base {

// Appends v in its shortest round-trip form; false (and nothing appended) for NaN and infinities,
// which JSON cannot carry.
bool AppendJsonNumber(std::string& out, double v);
// s with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

class CompactJson {
 public:
  CompactJson& BeginObject();
  CompactJson& EndObject();
  CompactJson& BeginArray();
  CompactJson& EndArray();
  CompactJson& Key(std::string_view name);  // the next value is this member's
  CompactJson& String(std::string_view s);
  CompactJson& Number(double v);  // a non-finite value makes the text unusable: ok() false
  CompactJson& Int(int64_t v);
  CompactJson& Bool(bool v);
  CompactJson& Null();

  bool ok() const { return ok_; }
  const std::string& str() const { return out_; }

 private:
  void BeforeValue();

  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
  bool ok_ = true;
};

}  // namespace base
