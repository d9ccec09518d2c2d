/*
 * Turns text into JSON string literals, checking UTF-8 on the way. AppendJsonString copies runs of
 * plain ASCII whole, escapes the remaining ASCII through a switch and passes bytes from 0x80 up to
 * DecodeUtf8. The length that DecodeUtf8 reports moves the loop on; it is 1 for a bad sequence, so
 * the walk resumes at the very next byte.
 */
#include "base/json.h"

#include <cstddef>
#include <cstdint>

namespace base {
namespace {

const char kHex[] = "0123456789abcdef";

void AppendU00(std::string& out, unsigned char c) {
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

// E4 B8 AD starts with 0x4, becomes 0x138 after the second byte and 0x4E2D after the third.
int32_t DecodeUtf8(std::string_view s, std::size_t i, std::size_t* n) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  *n = 1;
  if (c < 0x80) return c;
  std::size_t len;
  int32_t cp, min;
  // min is the smallest code point that needs this many bytes; a lower result is an overlong form,
  // as when C0 AF gives 0x2F.
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // Must precede the loop, which reads up to s[i + len - 1].
  if (i + len > s.size()) return -1;
  for (std::size_t k = 1; k < len; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (at(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  *n = len;
  return cp;
}

void AppendJsonString(std::string& out, std::string_view s, bool html_safe) {
  out += '"';
  // Printable ASCII that needs no escape is copied in runs, not a character at a time.
  auto plain = [html_safe](unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' &&
           !(html_safe && (c == '<' || c == '>' || c == '&'));
  };
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (plain(c)) {
      std::size_t end = i + 1;
      while (end < s.size() && plain(static_cast<unsigned char>(s[end]))) ++end;
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        case '<':
        case '>':
        case '&':
          if (html_safe) {
            AppendU00(out, c);
          } else {
            out += static_cast<char>(c);
          }
          break;
        default:
          if (c < 0x20) {
            AppendU00(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t n;
    const int32_t cp = DecodeUtf8(s, i, &n);
    if (cp < 0) {
      out += "\\ufffd";
    } else if (html_safe && (cp == 0x2028 || cp == 0x2029)) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    // A sequence E4 B8 cut by the end advances by 1 twice and leaves two replacements.
    i += n;
  }
  out += '"';
}

std::string JsonEscape(std::string_view s, bool html_safe) {
  std::string out;
  // Room for the two quotes; escapes can still make the string grow.
  out.reserve(s.size() + 2);
  AppendJsonString(out, s, html_safe);
  return out;
}

}  // namespace base
