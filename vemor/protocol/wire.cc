#include "vemor/protocol/wire.h"

#include <limits>

#include "vemor/frame/errors.h"

namespace vemor::protocol::wire {

namespace {

constexpr uint64_t kMaxInt64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Reads a varint from b[*i..l): ten bytes at most, the overflow check before the end check.
bool ReadVarintAt(const char* b, uint64_t l, uint64_t* i, uint64_t* v, base::Status* err) {
  uint64_t x = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 64) {
      *err = DecodeError(std::string(kTextOverflow));
      return false;
    }
    if (*i >= l) {
      *err = DecodeError(std::string(kTextEOF));
      return false;
    }
    const uint8_t c = static_cast<uint8_t>(b[(*i)++]);
    x |= static_cast<uint64_t>(c & 0x7F) << shift;
    if (c < 0x80) break;
  }
  *v = x;
  return true;
}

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
      case '\a': out += "\\a"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\v': out += "\\v"; ++i; continue;
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      default: break;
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

base::Status DecodeError(std::string text) {
  return base::Status(std::move(text), frame::kPbUnmarshal);
}

base::Status WrongWireType(int wire_type, std::string_view field) {
  return DecodeError("proto: wrong wireType = " + std::to_string(wire_type) + " for field " +
                     std::string(field));
}

base::Status EndGroupError(std::string_view message) {
  return DecodeError("proto: " + std::string(message) + ": wiretype end group for non-group");
}

base::Status IllegalTag(std::string_view message, int32_t field, uint64_t key) {
  return DecodeError("proto: " + std::string(message) + ": illegal tag " + std::to_string(field) +
                     " (wire type " + std::to_string(key) + ")");
}

bool Reader::Varint(uint64_t* v) {
  uint64_t i = 0;
  const uint64_t l = static_cast<uint64_t>(end_ - p_);
  base::Status err;
  if (!ReadVarintAt(p_, l, &i, v, &err)) return Fail(std::move(err));
  p_ += i;
  return true;
}

bool Reader::Key(std::string_view message, int32_t* field, int* wire_type) {
  key_start_ = p_;
  uint64_t key;
  if (!Varint(&key)) return false;
  *field = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
  *wire_type = static_cast<int>(key & 7);
  if (*wire_type == kEndGroup) return Fail(EndGroupError(message));
  if (*field <= 0) return Fail(IllegalTag(message, *field, key));
  return true;
}

bool Reader::LengthDelimited(std::string_view* out) {
  uint64_t len;
  if (!Varint(&len)) return false;
  const uint64_t off = static_cast<uint64_t>(p_ - begin_);
  const uint64_t size = static_cast<uint64_t>(end_ - begin_);
  if (len > kMaxInt64) return Fail(DecodeError(std::string(kTextNegativeLength)));
  if (len > kMaxInt64 - off) return Fail(DecodeError(std::string(kTextNegativeLength)));
  if (off + len > size) return Fail(DecodeError(std::string(kTextEOF)));
  *out = std::string_view(p_, len);
  p_ += len;
  return true;
}

bool Reader::SkipField(const char* key_start, std::string_view* raw) {
  const uint64_t l = static_cast<uint64_t>(end_ - key_start);
  uint64_t i = 0;
  int depth = 0;
  base::Status err;
  while (i < l) {
    uint64_t key;
    if (!ReadVarintAt(key_start, l, &i, &key, &err)) return Fail(std::move(err));
    const int wt = static_cast<int>(key & 7);
    switch (wt) {
      case kVarint: {
        uint64_t v;
        if (!ReadVarintAt(key_start, l, &i, &v, &err)) return Fail(std::move(err));
        break;
      }
      case kFixed64:
        i += 8;
        break;
      case kBytes: {
        uint64_t len;
        if (!ReadVarintAt(key_start, l, &i, &len, &err)) return Fail(std::move(err));
        if (len > kMaxInt64 || len > kMaxInt64 - i) {
          return Fail(DecodeError(std::string(kTextNegativeLength)));
        }
        i += len;
        break;
      }
      case kStartGroup:
        ++depth;
        break;
      case kEndGroup:
        // The callers refuse an end-group key before skipping, so depth is above 0 here.
        if (depth == 0) return Fail(DecodeError(std::string(kTextEOF)));
        --depth;
        break;
      case kFixed32:
        i += 4;
        break;
      default:
        return Fail(DecodeError("proto: illegal wireType " + std::to_string(wt)));
    }
    if (depth == 0) {
      if (i > l) return Fail(DecodeError(std::string(kTextEOF)));
      *raw = std::string_view(key_start, i);
      p_ = key_start + i;
      return true;
    }
  }
  return Fail(DecodeError(std::string(kTextEOF)));
}

bool Reader::MapEntry(std::string_view message, std::string* key, std::string* value) {
  std::string_view entry;
  if (!LengthDelimited(&entry)) return false;
  key->clear();
  value->clear();
  Reader r(entry);
  while (!r.done()) {
    const char* start = r.pos();
    uint64_t k;
    if (!r.Varint(&k)) return Fail(r.status());
    const int32_t field = static_cast<int32_t>(static_cast<uint32_t>(k >> 3));
    const int wt = static_cast<int>(k & 7);
    if (field == 1 || field == 2) {
      std::string_view b;
      if (!r.LengthDelimited(&b)) return Fail(r.status());
      (field == 1 ? key : value)->assign(b);
    } else if (wt == kEndGroup) {
      return Fail(EndGroupError(message));
    } else {
      std::string_view skipped;
      if (!r.SkipField(start, &skipped)) return Fail(r.status());
    }
  }
  return true;
}

size_t StringMapSize(int field, const std::map<std::string, std::string>& m) {
  size_t n = 0;
  for (const auto& [k, v] : m) {
    n += LenFieldSize(field, LenFieldSize(1, k.size()) + LenFieldSize(2, v.size()));
  }
  return n;
}

void WriteStringMap(Writer& w, int field, const std::map<std::string, std::string>& m) {
  for (const auto& [k, v] : m) {
    w.Tag(field, kBytes);
    w.Varint(LenFieldSize(1, k.size()) + LenFieldSize(2, v.size()));
    w.LenField(1, k);
    w.LenField(2, v);
  }
}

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

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    const uint8_t c = static_cast<uint8_t>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += ch;
        } else {
          out += '\\';
          out += static_cast<char>('0' + (c >> 6));
          out += static_cast<char>('0' + ((c >> 3) & 7));
          out += static_cast<char>('0' + (c & 7));
        }
    }
  }
  out += '"';
}

void AppendUnknownText(std::string& out, std::string_view raw) {
  const uint64_t l = raw.size();
  uint64_t i = 0;
  base::Status err;
  while (i < l) {
    uint64_t key;
    if (!ReadVarintAt(raw.data(), l, &i, &key, &err)) return;  // kept bytes were checked on decode
    const int wt = static_cast<int>(key & 7);
    if (wt == kEndGroup) {
      out += "} ";
      continue;
    }
    out += std::to_string(key >> 3);
    out += wt == kStartGroup ? " " : ":";
    switch (wt) {
      case kBytes: {
        uint64_t len;
        if (!ReadVarintAt(raw.data(), l, &i, &len, &err) || len > l - i) return;
        AppendGoQuoted(out, raw.substr(i, len));
        i += len;
        break;
      }
      case kFixed32:
      case kFixed64: {
        const unsigned n = wt == kFixed32 ? 4 : 8;
        if (l - i < n) return;
        uint64_t v = 0;
        for (unsigned k = 0; k < n; ++k) v |= static_cast<uint64_t>(static_cast<uint8_t>(raw[i + k])) << (8 * k);
        i += n;
        out += std::to_string(v);
        break;
      }
      case kStartGroup:
        out += '{';
        break;
      case kVarint: {
        uint64_t v;
        if (!ReadVarintAt(raw.data(), l, &i, &v, &err)) return;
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
    AppendQuoted(out, k);
    out += " value:";
    AppendQuoted(out, v);
    out += " > ";
  }
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          AppendHexByte(out, "\\u00", c);
          break;
        default:
          if (c < 0x20) {
            AppendHexByte(out, "\\u00", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n;
    const int32_t cp = DecodeUtf8(s, i, &n);
    if (cp < 0) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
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
