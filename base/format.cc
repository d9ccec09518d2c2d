/*
 * Turns times, durations, numbers, strings and composite values into text, and expands printf-like
 * formats. SprintfArgs walks a format once and takes one FmtArg per verb; the constructors of
 * FmtArg have already called the renderers here, so %v mostly copies finished text. Quoting and
 * padding are separate steps applied to that text. Times and monotonic readings share one helper
 * for zero-filled fractions. The only mutable object kept between calls is the mutex in
 * FormatTime, so the functions can be called in any order.
 */
#include "base/format.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <ctime>
#include <cctype>
#include <mutex>

namespace base {

std::string QueryEscape(std::string_view value) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Works on bytes, so a multi-byte character gives one %XX for each byte: in the C locale "é" (C3
  // A9) becomes "%C3%A9". The unsigned type keeps the argument of isalnum in its valid range and c
  // >> 4 between 0 and 15.
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string FormatTime(std::chrono::system_clock::time_point t, std::string_view layout, bool utc) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder.
  // Borrowing a second brings frac into 0 to 999999999: -1 ns first gives secs 0 and frac -1, then
  // secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  std::string zone = "UTC";
  {
    // Both conversions may (re)build the C library's zone-name strings (gmtime_r too runs the
    // zone set-up) that tm_zone points into; one lock around the conversion and the copy of the
    // name keeps a concurrent first conversion from being read half made.
    static std::mutex zone_mu;
    std::lock_guard lk(zone_mu);
    if (utc) {
      gmtime_r(&tt, &tm);
    } else {
      localtime_r(&tt, &tm);
      zone = tm.tm_zone ? tm.tm_zone : "";
    }
  }
  // v in at least `width` characters, zero-padded after the sign, as "%0*d" writes it (this
  // runs for every log line, so without printf).
  auto num = [](std::string& out, int v, int width) {
    char buf[16];
    char* const end = buf + sizeof buf;
    char* p = end;
    // The magnitude is taken in unsigned arithmetic, which is defined for the smallest int too.
    // Digits are then written backwards from the end of buf, and the do-while gives 0 its one
    // digit.
    unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
    do {
      *--p = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    while (end - p < width - (v < 0 ? 1 : 0)) *--p = '0';
    if (v < 0) *--p = '-';
    out.append(p, static_cast<std::size_t>(end - p));
  };
  // tm_gmtoff counts seconds east of UTC. The sign is written first and off made positive, so that
  // both divisions work on the magnitude: -12600 gives "-", then 03 and 30, "-0330".
  auto offset = [&](std::string& out, bool z) {
    long off = tm.tm_gmtoff;
    if (z && off == 0) {
      out += 'Z';
      return;
    }
    out += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    num(out, static_cast<int>(off / 3600), 2);
    num(out, static_cast<int>(off % 3600 / 60), 2);
  };
  // The fraction is made once as nine digits, and the tokens take all of them or a prefix. trimmed
  // is the length without trailing zeros: 120000000 gives 2, and 0 gives 0, in which case
  // ".999999999" writes no point either.
  std::string nanos;
  AppendLastDigits(nanos, static_cast<uint64_t>(frac), 9);
  std::size_t trimmed = 9;
  while (trimmed > 0 && nanos[trimmed - 1] == '0') --trimmed;
  // Each token is looked for where the layout stands; its text is made only when it matches
  // (this runs for every log line).
  std::string out;
  out.reserve(layout.size() + 16);
  for (std::size_t i = 0; i < layout.size();) {
    const std::string_view rest = layout.substr(i);
    // Moves i only on a match, so a failed try leaves the position for the next token in the
    // chain.
    auto at = [&](std::string_view token) {
      if (!rest.starts_with(token)) return false;
      i += token.size();
      return true;
    };
    // The longer token has to be tried before ".000", which is a prefix of it: the other way
    // round, three digits would be written and six zeros copied as plain text.
    if (at(".000000000")) {
      out += '.';
      out += nanos;
    } else if (at(".999999999")) {
      if (trimmed > 0) {
        out += '.';
        out.append(nanos, 0, trimmed);
      }
    } else if (at(".000")) {
      out += '.';
      // Cuts and does not round: 999999999 ns gives ".999", so the milliseconds never have to
      // carry into the seconds.
      out.append(nanos, 0, 3);
    } else if (at("2006")) {
      num(out, tm.tm_year + 1900, 4);
    } else if (at("-0700")) {
      offset(out, false);
    } else if (at("Z0700")) {
      offset(out, true);
    } else if (at("MST")) {
      out += zone;
    } else if (at("01")) {
      num(out, tm.tm_mon + 1, 2);
    } else if (at("02")) {
      num(out, tm.tm_mday, 2);
    } else if (at("15")) {
      num(out, tm.tm_hour, 2);
    } else if (at("04")) {
      num(out, tm.tm_min, 2);
    } else if (at("05")) {
      num(out, tm.tm_sec, 2);
    } else {
      // Copies one byte and tries again from the next, so a token may start anywhere. In "2006-01"
      // the "-" is copied, because "-01" does not begin "-0700", and then "01" matches as the
      // month.
      out += layout[i++];
    }
  }
  return out;
}

std::string WallMonoText(std::chrono::system_clock::time_point t, std::chrono::nanoseconds mono) {
  std::string out = FormatTime(t, "2006-01-02 15:04:05.999999999 -0700 MST");
  const bool neg = mono.count() < 0;
  // Negating in uint64_t also covers the smallest int64_t, whose magnitude has no int64_t form. A
  // reading of -1500000000 ends as " m=-1.500000000".
  const uint64_t ns =
      neg ? 0 - static_cast<uint64_t>(mono.count()) : static_cast<uint64_t>(mono.count());
  out += neg ? " m=-" : " m=+";
  // A 64-bit value has at most 20 digits, so to_chars cannot run out of room and its error code
  // need not be looked at.
  char secs[24];
  out.append(secs, std::to_chars(secs, secs + sizeof secs, ns / 1000000000).ptr);
  out += '.';
  AppendLastDigits(out, ns % 1000000000, 9);
  return out;
}

// Fills buf from the last digit back, dropping what lies above the width: 42 at width 4 gives
// "0042", 12345 gives "2345". The limit on width is the size of buf.
void AppendLastDigits(std::string& out, uint64_t v, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}
namespace {

// ".12345" for v / 10^prec with trailing zeros dropped ("" when the fraction is 0).
// Returns the integer part.
uint64_t FracPart(uint64_t v, int prec, std::string& out) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // print turns on at the first non-zero digit from the right and stays on, so trailing zeros go
    // and inner ones stay. For v = 1500 and prec 3 the digits seen are 0, 0, 5: out is ".5" and 1
    // is returned.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  out = print ? "." + digits : "";
  return v;
}

// Digits and decimal exponent of the shortest round-trip form: value = 0.d1d2... * 10^dp.
void ShortestDigits(double v, bool is32, std::string& digits, int& dp) {
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same value. A
  // 32-bit value has to be narrowed first: 0.1f seen as a double would need the digits
  // 0.10000000149011612.
  std::to_chars_result r =
      is32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                           std::chars_format::scientific)
           : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  auto e = s.find('e');
  std::string mant = s.substr(0, e);
  int exp = std::atoi(s.c_str() + e + 1);
  digits.clear();
  for (char c : mant)
    if (c >= '0' && c <= '9') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // to_chars puts one digit before the point and this form puts none, hence the + 1: 1234.5
  // arrives as 1.2345e+03 and leaves digits "12345" with dp 4.
  dp = exp + 1;
}

std::string FormatFloatImpl(double v, bool is32) {
  if (v != v) return "NaN";
  if (v == 1.0 / 0.0) return "+Inf";
  if (v == -1.0 / 0.0) return "-Inf";
  std::string out;
  // signbit also sees the sign of negative zero, which v < 0 would miss; it comes out as "-0".
  if (std::signbit(v)) {
    out.push_back('-');
    v = -v;
  }
  if (v == 0) return out + "0";
  std::string digits;
  int dp;
  ShortestDigits(v, is32, digits, dp);
  const int nd = static_cast<int>(digits.size());
  const int exp = dp - 1;
  if (exp < -4 || exp >= 6) {  // %v switches to the shortest %e form outside this range
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int ae = exp < 0 ? -exp : exp;
    // The exponent has at least two digits: "1e+06", but "1e+100".
    if (ae < 10) out.push_back('0');
    out += std::to_string(ae);
    return out;
  }
  // dp tells where the point falls. Before the digits: 0.005 has "5" and dp -2, so two zeros
  // follow "0.". Behind them: 100 has "1" and dp 3, so two zeros are appended and no point. Within
  // them: 12.5 has "125" and dp 2.
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<std::size_t>(dp - nd), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(dp));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(dp), std::string::npos);
  }
  return out;
}

// Decodes one UTF-8 rune at s[i]; returns its length, or 0 when invalid.
int DecodeRune(std::string_view s, std::size_t i, uint32_t& r) {
  // The caller guarantees i < s.size(); the bytes after the first are checked against the end
  // below.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  int n = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // Strips the length bits from the lead byte, then each further byte adds six bits. For E2 82 AC
  // the mask is 0x0F and r goes 0x2, 0x82, 0x20AC.
  r = c & (0xFF >> (n + 1));
  for (int k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3F);
  }
  // Refuses values that a shorter sequence could hold, surrogates, and four-byte values above
  // 0x10FFFF, such as F4 90 80 80.
  if ((n == 3 && (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF))) ||
      (n == 4 && (r < 0x10000 || r > 0x10FFFF)))
    return 0;
  return n;
}

// Width counts bytes. The early return also keeps the unsigned subtractions below from wrapping.
// Zeros go between sign and digits, so "-5" at width 4 becomes "-005", while blanks go before the
// sign.
std::string PadLeft(std::string s, int width, char pad) {
  if (static_cast<int>(s.size()) >= width) return s;
  if (pad == '0' && !s.empty() && s[0] == '-')
    return "-" + std::string(static_cast<std::size_t>(width) - s.size(), '0') + s.substr(1);
  return std::string(static_cast<std::size_t>(width) - s.size(), pad) + s;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  std::string frac;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    std::string unit;
    int prec;
    // Picks the largest unit that leaves a non-zero whole part; prec is the number of decimal
    // places between it and a nanosecond. 1500000 ns takes prec 6, FracPart returns 1 and ".5",
    // and the result is "1.5ms".
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    u = FracPart(u, prec, frac);
    out = std::to_string(u) + frac + unit;
  } else {
    // Built from the right: whole seconds stay in u, and larger units are put in front only while
    // something is left. 3661.5 s grows from "1.5s" to "1m1.5s" to "1h1m1.5s", and exactly one
    // hour is "1h0m0s". Hours are not split into days.
    u = FracPart(u, 9, frac);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string FormatFloat(double v) { return FormatFloatImpl(v, false); }
std::string FormatFloat32(float v) { return FormatFloatImpl(v, true); }
std::string FormatError(const Status& s) { return s.ToString(); }

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    uint32_t r;
    int n = DecodeRune(s, i, r);
    // Only the one byte that failed to decode is escaped and skipped, so decoding resumes at the
    // very next byte: FF followed by "a" gives \xffa.
    if (n == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        // Control characters without a short escape become two hex digits. Other runes are copied
        // as their original bytes, so non-ASCII text stays readable.
        if (r < 0x20 || r == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", r);
          out += buf;
        } else {
          out.append(s.substr(i, static_cast<std::size_t>(n)));
        }
    }
    i += static_cast<std::size_t>(n);
  }
  out += "\"";
  return out;
}

std::string Record::V() const {
  std::string out = "{";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += " ";
    out += fields[i].second;
  }
  return out + "}";
}

std::string Record::PlusV() const {
  // Without separate %+v texts the %v texts serve, still with their field names.
  const auto& src = plus.empty() ? fields : plus;
  std::string out = "{";
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (i) out += " ";
    out += src[i].first + ":" + src[i].second;
  }
  return out + "}";
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += " ";
    out += items[i];
  }
  return out + "]";
}

std::string FormatMap(std::vector<std::pair<std::string, std::string>> pairs, bool in_key_order) {
  // The iteration order of an unordered_map is unspecified, so sorting makes equal contents give
  // equal text. It compares key text, which puts "10" before "9"; a std::map passes in_key_order
  // and keeps its numeric order.
  if (!in_key_order) std::sort(pairs.begin(), pairs.end());
  std::string out = "map[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += " ";
    out += pairs[i].first + ":" + pairs[i].second;
  }
  return out + "]";
}

// n does not count the empty argument that Sprintf puts last to keep its array from having size
// zero.
std::string SprintfArgs(std::string_view f, const FmtArg* args, std::size_t n) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out.push_back(f[i]);
      continue;
    }
    if (++i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool plus = false, zero = false, minus = false;
    // A leading 0 is a flag and a later one belongs to the width: "%05d" is zero flag and width 5,
    // "%10d" is width 10. '#' and blank are accepted without effect.
    for (; i < f.size(); ++i) {
      if (f[i] == '+')
        plus = true;
      else if (f[i] == '0')
        zero = true;
      else if (f[i] == '-')
        minus = true;
      else if (f[i] == '#' || f[i] == ' ')
        continue;
      else
        break;
    }
    // -1 means not given, which has to differ from 0: "%f" gets six decimals, "%.0f" none. A point
    // without digits counts as 0.
    int width = -1, prec = -1;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9')
      width = (width < 0 ? 0 : width * 10) + (f[i++] - '0');
    if (i < f.size() && f[i] == '.') {
      prec = 0;
      ++i;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') prec = prec * 10 + (f[i++] - '0');
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = f[i];
    // Decided before an argument is taken, so "%%" uses none up.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= n) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    std::string s;
    switch (verb) {
      case 'v':
        s = plus ? a.plus_v() : a.v();
        // A precision needs the number itself, as v() is already finished text: "%.3v" of 3.14159
        // gives "3.14".
        if (prec >= 0 && a.kind() == FmtArg::Kind::kFloat) {
          char buf[512];
          std::snprintf(buf, sizeof buf, "%.*g", prec, a.f());
          s = buf;
        }
        break;
      case 's':
        s = a.v();
        if (prec >= 0 && static_cast<int>(s.size()) > prec)
          s.resize(static_cast<std::size_t>(prec));
        break;
      case 'q':
        s = Quote(a.v());
        break;
      case 't':
        s = a.v();
        break;
      case 'd':
        // A char argument is stored as kInt, so %d of 'A' gives "65". Kinds without an integer are
        // shown inside a marker, as in "%!d(abc)".
        if (a.kind() == FmtArg::Kind::kInt)
          s = std::to_string(a.i());
        else if (a.kind() == FmtArg::Kind::kUint)
          s = std::to_string(a.u());
        else
          s = "%!d(" + a.v() + ")";
        if (plus && a.kind() != FmtArg::Kind::kText && !s.empty() && s[0] != '-') s = "+" + s;
        break;
      case 'c':
        if (a.kind() == FmtArg::Kind::kInt || a.kind() == FmtArg::Kind::kUint)
          s.push_back(static_cast<char>(a.i() ? a.i() : a.u()));
        else
          s = a.v();
        break;
      case 'x':
      case 'X': {
        char buf[32];
        if (a.kind() == FmtArg::Kind::kInt) {
          std::snprintf(buf, sizeof buf, verb == 'x' ? "%llx" : "%llX",
                        static_cast<unsigned long long>(a.i() < 0 ? -a.i() : a.i()));
          s = (a.i() < 0 ? "-" : "") + std::string(buf);
        } else if (a.kind() == FmtArg::Kind::kUint) {
          std::snprintf(buf, sizeof buf, verb == 'x' ? "%llx" : "%llX",
                        static_cast<unsigned long long>(a.u()));
          s = buf;
        } else {
          // Text is dumped as two digits per byte: "hi" gives "6869".
          static const char* kHex = "0123456789abcdef";
          static const char* kHexU = "0123456789ABCDEF";
          for (unsigned char c : a.v()) {
            s.push_back((verb == 'x' ? kHex : kHexU)[c >> 4]);
            s.push_back((verb == 'x' ? kHex : kHexU)[c & 15]);
          }
        }
        break;
      }
      case 'f':
      case 'e':
      case 'g': {
        double v = a.kind() == FmtArg::Kind::kFloat ? a.f()
                   : a.kind() == FmtArg::Kind::kInt ? static_cast<double>(a.i())
                                                    : static_cast<double>(a.u());
        // Width and flags stay out of this spec because padding is applied below, alike for all
        // verbs.
        char spec[8] = {'%', '.', '*', verb, 0};
        char buf[512];
        std::snprintf(buf, sizeof buf, spec, prec < 0 ? 6 : prec, v);
        s = buf;
        break;
      }
      default:
        s = std::string("%!") + verb + "(" + a.v() + ")";
    }
    // The width is a minimum and cuts nothing. With '-' the blanks go on the right and a zero flag
    // has no effect.
    if (width > 0) {
      if (minus) {
        if (static_cast<int>(s.size()) < width)
          s.append(static_cast<std::size_t>(width) - s.size(), ' ');
      } else {
        s = PadLeft(s, width, zero ? '0' : ' ');
      }
    }
    out += s;
  }
  // Arguments left over are shown, not dropped: "%d" with 1 and 2 gives "1%!(EXTRA 2)".
  if (next < n) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < n; ++k) {
      if (k > next) out += ", ";
      out += args[k].v();
    }
    out += ")";
  }
  return out;
}

}  // namespace base
