#pragma once
// JSON string literals, written once for every encoder of the tree (logger lines, load-report
// identities, engine results).
//   - quote, backslash, \n, \r and \t take their short escapes; other control bytes \u00XX;
//   - bytes that are not valid UTF-8 become \ufffd, one per byte;
//   - html_safe: "<", ">" and "&" become \u003c, \u003e, \u0026 and U+2028/U+2029 are escaped
//     too, so that the text can sit inside a web page or a script.
// Pure functions; thread-safe.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// The code point of the valid UTF-8 sequence at s[i] (i < s.size()) and its length in *n, or -1
// (with *n = 1) when the bytes there are not valid UTF-8: a stray or missing continuation byte,
// a sequence cut by the end, an overlong form, a surrogate or a value above U+10FFFF.
int32_t DecodeUtf8(std::string_view s, std::size_t i, std::size_t* n);

// Appends s as a double-quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s, bool html_safe);
// s as a double-quoted JSON string.
std::string JsonEscape(std::string_view s, bool html_safe);

}  // namespace base
