#include "vemor/protocol/wire.h"

#include "base/json.h"

namespace vemor::protocol::wire {

namespace {

// One code point of valid UTF-8 at s[i]; its length in *n, or -1 (with *n = 1) when invalid.
int32_t DecodeUtf8(std::string_view s, size_t i, size_t* n) {
  const auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = at(i);
  *n = 1;
  if (c < 0x80) return c;
  size_t len;
  int32_t cp;
  int32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + len > s.size()) return -1;
  for (size_t k = 1; k < len; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (at(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  *n = len;
  return cp;
}

const char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, const char* prefix, uint8_t c) {
  out += prefix;
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// The quoting of a kept unknown bytes field: named escapes, valid UTF-8 kept, other bytes \xNN.
void AppendGoQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = static_cast<uint8_t>(s[i]);
    size_t n;
    switch (c) {
      case '\a':
        out += "\\a";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\v':
        out += "\\v";
        ++i;
        continue;
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x80 && DecodeUtf8(s, i, &n) >= 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    AppendHexByte(out, "\\x", c);
    ++i;
  }
  out += '"';
}

}  // namespace

namespace {
size_t BytesEntrySize(const std::string& k, const std::string& v) {
  return LenFieldSize(1, k.size()) + (v.empty() ? 0 : LenFieldSize(2, v.size()));
}
}  // namespace

size_t BytesMapSize(int field, const std::map<std::string, std::string>& m) {
  size_t n = 0;
  for (const auto& [k, v] : m) n += LenFieldSize(field, BytesEntrySize(k, v));
  return n;
}

void WriteBytesMap(Writer& w, int field, const std::map<std::string, std::string>& m) {
  for (const auto& [k, v] : m) {
    w.Tag(field, kBytes);
    w.Varint(BytesEntrySize(k, v));
    w.LenField(1, k);
    if (!v.empty()) w.LenField(2, v);
  }
}

void AppendUnknownText(std::string& out, std::string_view raw) {
  Reader r(raw);  // kept bytes were checked on decode: a failure here only ends the text
  while (!r.done()) {
    uint64_t key;
    if (!r.Varint(&key)) return;
    const int wt = static_cast<int>(key & 7);
    if (wt == kEndGroup) {
      out += "} ";
      continue;
    }
    out += std::to_string(key >> 3);
    out += wt == kStartGroup ? " " : ":";
    switch (wt) {
      case kBytes: {
        std::string_view b;
        if (!r.LengthPrefixed(&b)) return;
        AppendGoQuoted(out, b);
        break;
      }
      case kFixed32:
      case kFixed64: {
        uint64_t v;
        if (!r.Fixed(wt == kFixed32 ? 4 : 8, &v)) return;
        out += std::to_string(v);
        break;
      }
      case kStartGroup:
        out += '{';
        break;
      case kVarint: {
        uint64_t v;
        if (!r.Varint(&v)) return;
        out += std::to_string(v);
        break;
      }
      default:
        return;
    }
    out += ' ';
  }
}

void AppendMapText(std::string& out, std::string_view name,
                   const std::map<std::string, std::string>& m) {
  for (const auto& [k, v] : m) {
    out += name;
    out += ":<key:";
    brask::utils::wire::AppendQuoted(&out, k);
    out += " value:";
    brask::utils::wire::AppendQuoted(&out, v);
    out += " > ";
  }
}

void AppendJsonString(std::string& out, std::string_view s) {
  base::AppendJsonString(out, s, /*html_safe=*/true);
}

void AppendBase64(std::string& out, std::string_view s) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= s.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(s[i]) << 16) | (static_cast<uint8_t>(s[i + 1]) << 8) |
                       static_cast<uint8_t>(s[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = s.size() - i;
  if (rest == 1) {
    const uint32_t v = static_cast<uint8_t>(s[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const uint32_t v = (static_cast<uint8_t>(s[i]) << 16) | (static_cast<uint8_t>(s[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
}

void AppendJsonMap(std::string& out, const std::map<std::string, std::string>& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, k);
    out += ':';
    AppendJsonString(out, v);
  }
  out += '}';
}

}  // namespace vemor::protocol::wire
