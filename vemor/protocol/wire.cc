/*
 * Sizes and writes string-to-bytes maps in the protobuf wire format, and renders message parts as
 * compact text or JSON. BytesMapSize and WriteBytesMap form a pair: the writer's buffer is sized
 * in advance, so both must agree byte for byte, and they share one entry-size helper for that. The
 * text and JSON helpers append to the caller's string and keep no state. Unknown fields are parsed
 * again from their raw bytes, and their length-prefixed values go through the local quoting
 * helper.
 */
#include "vemor/protocol/wire.h"

#include "base/json.h"

namespace vemor::protocol::wire {

namespace {

const char kHex[] = "0123456789abcdef";

// Writes the high four bits first: 0xAB after the prefix \x gives \xab.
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
    // Each named case advances i and continues the for loop, so only default reaches the range
    // tests below.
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
    // A successful decode sets n to the sequence's length, and the whole sequence is copied. On
    // failure only one byte is escaped and decoding resumes at the next, so a stray 0xFF costs
    // nothing after it.
    if (c >= 0x80 && base::DecodeUtf8(s, i, &n) >= 0) {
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
// The key is counted even when empty, the value only when it has bytes. For key "a" and value "xy"
// that is 3 + 4 = 7 bytes (tag, length, payload each); with an empty value it is 3.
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
    // The length precedes the entry's content, so it must apply the same empty-value rule as the
    // two writes below.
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
    // The low three bits of a key are the wire type, the rest the field number: bytes 08 96 01
    // give key 8, field 1, varint 150, printed as "1:150 ". A group holding field 2 = 5 prints as
    // "1 { 2:5 } ".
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
        // Fixed values are printed as unsigned integers, whatever type the sender meant: a float
        // 1.0 shows as 1065353216.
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
  // Three bytes become 24 bits, cut into four 6-bit indexes: "Man" gives TWFu. Comparing i + 3
  // with the size, not i with size - 3, avoids unsigned wrap-around on inputs shorter than three
  // bytes.
  for (; i + 3 <= s.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(s[i]) << 16) | (static_cast<uint8_t>(s[i + 1]) << 8) |
                       static_cast<uint8_t>(s[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = s.size() - i;
  // The missing low bytes count as zero bits and padding fills the group to four characters: "M"
  // gives TQ== and "Ma" gives TWE=.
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
    // The comma goes before every entry but the first, so an empty map yields {} and no comma
    // trails.
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, k);
    out += ':';
    AppendJsonString(out, v);
  }
  out += '}';
}

}  // namespace vemor::protocol::wire
