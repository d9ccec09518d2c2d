#include "brask/utils/wire_codec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/format.h"

namespace brask::utils::wire {

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

uint8_t* PutVarint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

size_t MapEntryBodySize(std::string_view k, std::string_view v) {
  return BytesFieldSize(k.size()) + BytesFieldSize(v.size());
}

size_t MapFieldSize(const StringMap& m) {
  size_t n = 0;
  for (const auto& [k, v] : m) n += BytesFieldSize(MapEntryBodySize(k, v));
  return n;
}

static uint8_t* PutRaw(uint8_t* p, std::string_view s) {
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

uint8_t* PutBytesField(uint8_t* p, uint8_t tag, std::string_view s) {
  *p++ = tag;
  p = PutVarint(p, s.size());
  return PutRaw(p, s);
}

uint8_t* PutMapField(uint8_t* p, uint8_t tag, const StringMap& m) {
  for (const auto& [k, v] : m) {
    *p++ = tag;
    p = PutVarint(p, MapEntryBodySize(k, v));
    p = PutBytesField(p, 0x0A, k);
    p = PutBytesField(p, 0x12, v);
  }
  return p;
}

base::Status Reader::Varint(uint64_t* v) {
  uint64_t x = 0;
  for (int shift = 0;; shift += 7) {
    if (shift >= 64) return base::Status(kErrOverflow);
    if (p_ >= end_) return base::Status(kErrEOF);
    const uint8_t b = *p_++;
    x |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  *v = x;
  return base::Status();
}

base::Status Reader::LengthPrefixed(std::string_view* out) {
  uint64_t n = 0;
  if (base::Status s = Varint(&n); !s.ok()) return s;
  if (n > static_cast<uint64_t>(INT64_MAX)) return base::Status(kErrNegativeLength);
  if (n > remaining()) return base::Status(kErrEOF);
  *out = std::string_view(reinterpret_cast<const char*>(p_), static_cast<size_t>(n));
  p_ += n;
  return base::Status();
}

base::Status Reader::Skip(int wire_type) {
  int depth = 0;
  for (;;) {
    switch (wire_type) {
      case kVarint: {
        uint64_t v;
        if (base::Status s = Varint(&v); !s.ok()) return s;
        break;
      }
      case kFixed64:
        if (remaining() < 8) return base::Status(kErrEOF);
        p_ += 8;
        break;
      case kBytes: {
        std::string_view run;
        if (base::Status s = LengthPrefixed(&run); !s.ok()) return s;
        break;
      }
      case kStartGroup:
        if (++depth > kMaxGroupDepth) return base::Status(kErrGroupTooDeep);
        break;
      case kEndGroup:
        if (depth == 0) return base::Status(kErrUnexpectedEndGroup);
        --depth;
        break;
      case kFixed32:
        if (remaining() < 4) return base::Status(kErrEOF);
        p_ += 4;
        break;
      default:
        return base::Status(base::Sprintf("proto: illegal wireType %d", wire_type));
    }
    if (depth == 0) return base::Status();
    // Inside a group: read the next tag.
    uint64_t tag;
    if (base::Status s = Varint(&tag); !s.ok()) return s;
    wire_type = static_cast<int>(tag & 7);
  }
}

base::Status DecodeMapEntry(std::string_view entry, StringMap* m) {
  Reader r(entry);
  std::string key, value;
  while (!r.done()) {
    uint64_t tag;
    if (base::Status s = r.Varint(&tag); !s.ok()) return s;
    const int32_t field = static_cast<int32_t>(tag >> 3);
    if (field == 1 || field == 2) {
      std::string_view text;
      if (base::Status s = r.LengthPrefixed(&text); !s.ok()) return s;
      (field == 1 ? key : value).assign(text);
    } else if (base::Status s = r.Skip(static_cast<int>(tag & 7)); !s.ok()) {
      return s;
    }
  }
  (*m)[std::move(key)] = std::move(value);
  return base::Status();
}

base::Status WrongWireType(int wire_type, std::string_view field) {
  return base::Status(base::Sprintf("proto: wrong wireType = %d for field %s", wire_type, field));
}

void AppendQuoted(std::string* out, std::string_view s) {
  static const char kOct[] = "01234567";
  out->push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out->push_back(ch);
        } else {
          out->push_back('\\');
          out->push_back(kOct[(c >> 6) & 7]);
          out->push_back(kOct[(c >> 3) & 7]);
          out->push_back(kOct[c & 7]);
        }
    }
  }
  out->push_back('"');
}

void AppendMapText(std::string* out, std::string_view name, const StringMap& m) {
  std::vector<const StringMap::value_type*> pairs;
  pairs.reserve(m.size());
  for (const auto& kv : m) pairs.push_back(&kv);
  std::sort(pairs.begin(), pairs.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* kv : pairs) {
    if (!out->empty()) out->push_back(' ');
    out->append(name);
    out->append(":<key:");
    AppendQuoted(out, kv->first);
    out->append(" value:");
    AppendQuoted(out, kv->second);
    out->push_back('>');
  }
}

}  // namespace brask::utils::wire
