/*
 * Appends JSON text to one string as calls arrive, without building a tree. Keys and values pass
 * through BeforeValue, which places commas using a stack with one flag per open container and a
 * mark for a key that awaits its value. The caller has to pair Begin with End and follow each Key
 * with one value. Number layout and UTF-8 repair are free functions that keep no state.
 */
#include "base/compact_json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace base {
namespace {

// Length of the valid UTF-8 sequence at s[i] (and its code point), or 0 when none starts there.
int Utf8Len(std::string_view s, std::size_t i, uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  int n;
  // Smallest code point that needs n bytes. It rejects overlong forms: E0 80 80 decodes to 0,
  // below 0x800.
  uint32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (int k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Surrogates are refused too, as UTF-8 may not encode them.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    uint32_t cp;
    int n = Utf8Len(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Advances one byte only, so a valid character right after a broken sequence survives: E2 82
      // 41 becomes two replacement characters and "A".
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool AppendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return true;
  }
  // Shortest digits d1d2...dn and exponent: v = d1.d2...dn * 10^exp.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  std::size_t e = s.find('e');
  // Parsing the exponent drops its sign and padding: "1e-07" gives -7, written later as "e-7".
  int exp = std::atoi(s.c_str() + e + 1);
  std::string digits;
  bool neg = false;
  for (std::size_t k = 0; k < e; ++k) {
    if (s[k] == '-') neg = true;
    if (s[k] >= '0' && s[k] <= '9') digits.push_back(s[k]);
  }
  if (neg) out.push_back('-');
  const double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {  // exponent form, with at least one exponent digit
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    out += std::to_string(exp < 0 ? -exp : exp);
    return true;
  }
  const int nd = static_cast<int>(digits.size());
  // With digits "12345" and exp 3, point is 4 and the result is 1234.5. For 0.001, point is -2, so
  // two zeros go before the "1". For 1500, digits "15" and point 4 add two zeros at the end.
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= nd) {
    out += digits;
    out.append(static_cast<std::size_t>(point - nd), '0');
  } else {
    out.append(digits, 0, point);
    out.push_back('.');
    out.append(digits, point, std::string::npos);
  }
  return true;
}

void CompactJson::BeforeValue() {
  // The comma, if needed, was written before the key, so its value must not add another.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

CompactJson& CompactJson::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

CompactJson& CompactJson::EndObject() {
  out_.push_back('}');
  // The parent's flag was already cleared when this container began, so the next sibling gets its
  // comma.
  if (!first_.empty()) first_.pop_back();
  return *this;
}

CompactJson& CompactJson::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

CompactJson& CompactJson::EndArray() {
  out_.push_back(']');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

CompactJson& CompactJson::Key(std::string_view name) {
  BeforeValue();
  AppendJsonString(out_, name, /*html_safe=*/true);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

CompactJson& CompactJson::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s, /*html_safe=*/true);
  return *this;
}

CompactJson& CompactJson::Number(double v) {
  BeforeValue();
  if (!AppendJsonNumber(out_, v)) {
    // Nothing sets ok_ back to true, so one bad number marks the whole text; the null only fills
    // the value's place.
    ok_ = false;
    out_ += "null";
  }
  return *this;
}

CompactJson& CompactJson::Int(int64_t v) {
  BeforeValue();
  // Written without passing through double, so integers beyond 2^53 keep every digit.
  out_ += std::to_string(v);
  return *this;
}

CompactJson& CompactJson::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

CompactJson& CompactJson::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

}  // namespace base
