/*
 * Decodes Protocol Buffers wire data in place and writes the quoted strings and map entries of the
 * text form. The reader moves p_ towards end_, and a read that returns false has gone through
 * Fail, so its outputs must not be used. Key reads a field's number and type, after which the
 * caller reads the value or has SkipField go back to the key and pass over the whole field. The
 * options in d_ choose error codes, wording and limits, and are handed on to the nested reader for
 * map entries. Returned views point into the input, which must outlive them.
 */
#include "brask/utils/wire_codec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/format.h"

namespace brask::utils::wire {

base::Status WrongWireType(int wire_type, std::string_view field, int code) {
  return base::Status(base::Sprintf("proto: wrong wireType = %d for field %s", wire_type, field),
                      code);
}

base::Status EndGroupError(std::string_view message, int code) {
  return base::Status(base::Sprintf("proto: %s: wiretype end group for non-group", message), code);
}

base::Status IllegalTag(std::string_view message, int32_t field, uint64_t shown, int code) {
  return base::Status(
      base::Sprintf("proto: %s: illegal tag %d (wire type %d)", message, field, shown), code);
}

// Each byte carries seven bits, lowest group first, and a clear top bit marks the last one: AC 02
// is 0x2C + (2 << 7) = 300. An eleventh byte is refused, and *v is written only on success.
bool Reader::VarintLong(uint64_t* v) {
  uint64_t x = 0;
  for (int shift = 0;; shift += 7) {
    if (shift >= 64) return Fail(kErrOverflow);
    if (p_ >= end_) return Fail(kErrEOF);
    const uint8_t b = static_cast<uint8_t>(*p_++);
    x |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  *v = x;
  return true;
}

// Splits the key into number and type: 0x12 is field 2 with wire type 2. The number is cut to 32
// bits and read as signed, so an oversized key can turn out zero or negative, which the check
// below catches.
bool Reader::Key(std::string_view message, int32_t* field, int* wire_type) {
  key_start_ = p_;
  uint64_t key;
  if (!Varint(&key)) return false;
  *field = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
  *wire_type = static_cast<int>(key & 7);
  if (*wire_type == kEndGroup) return Fail(EndGroupError(message, d_.code));
  if (*field <= 0) {
    const uint64_t shown = d_.tag_text_shows_key ? key : static_cast<uint64_t>(*wire_type);
    return Fail(IllegalTag(message, *field, shown, d_.code));
  }
  return true;
}

bool Reader::Fixed(size_t n, uint64_t* v) {
  if (remaining() < n) return Fail(kErrEOF);
  // The lowest byte comes first, so 01 02 00 00 is 513. n must not exceed 8, or the shift would
  // pass the width of the result.
  uint64_t x = 0;
  for (size_t k = 0; k < n; ++k) x |= static_cast<uint64_t>(static_cast<uint8_t>(p_[k])) << (8 * k);
  p_ += n;
  *v = x;
  return true;
}

// A length above the int64 maximum would be negative as a signed number. With
// length_bound_from_start the bytes already passed are taken off too, so that position plus length
// stays within that maximum.
uint64_t Reader::MaxLength(const char* origin, const char* at) const {
  constexpr uint64_t kMaxInt64 = static_cast<uint64_t>(INT64_MAX);
  return d_.length_bound_from_start ? kMaxInt64 - static_cast<uint64_t>(at - origin) : kMaxInt64;
}

bool Reader::LengthPrefixed(std::string_view* out) {
  uint64_t n = 0;
  if (!Varint(&n)) return false;
  // Tested before the remaining size, since both tests would refuse such a length and the order
  // decides which error is reported.
  if (n > MaxLength(begin_, p_)) return Fail(kErrNegativeLength);
  if (n > remaining()) return Fail(kErrEOF);
  *out = std::string_view(p_, static_cast<size_t>(n));
  p_ += n;
  return true;
}

// Starts again from the key and reads until depth is back at zero. A plain field takes one turn; a
// group raises depth to 1, its inner fields keep the loop going, and its end marker brings it back
// to 0. raw, if given, receives key and value together, so the field can be kept unchanged.
bool Reader::SkipField(const char* key_start, std::string_view* raw) {
  p_ = key_start;
  int64_t depth = 0;
  for (;;) {
    uint64_t key;
    if (!Varint(&key)) return false;
    const int wire_type = static_cast<int>(key & 7);
    switch (wire_type) {
      case kVarint: {
        uint64_t v;
        if (!Varint(&v)) return false;
        break;
      }
      case kFixed64:
        if (remaining() < 8) return Fail(kErrEOF);
        p_ += 8;
        break;
      case kBytes: {
        uint64_t n;
        if (!Varint(&n)) return false;
        if (n > MaxLength(key_start, p_)) return Fail(kErrNegativeLength);
        if (n > remaining()) return Fail(kErrEOF);
        p_ += n;
        break;
      }
      case kStartGroup:
        ++depth;
        // A limit of zero or less means that nesting is not limited.
        if (d_.max_group_depth > 0 && depth > d_.max_group_depth) return Fail(kErrGroupTooDeep);
        break;
      case kEndGroup:
        if (depth == 0) return Fail(kErrUnexpectedEndGroup);
        --depth;
        break;
      case kFixed32:
        if (remaining() < 4) return Fail(kErrEOF);
        p_ += 4;
        break;
      default:
        return Fail(base::Sprintf("proto: illegal wireType %d", wire_type));
    }
    if (depth == 0) break;
  }
  if (raw) *raw = std::string_view(key_start, static_cast<size_t>(p_ - key_start));
  return true;
}

bool Reader::MapEntry(std::string_view message, std::string* key, std::string* value) {
  std::string_view entry;
  if (!LengthPrefixed(&entry)) return false;
  // Cleared first so that a key or value missing from the entry ends up empty. If one is repeated,
  // the last one wins.
  key->clear();
  value->clear();
  Reader r(entry, d_);
  while (!r.done()) {
    const char* start = r.pos();
    uint64_t k;
    // Errors arise in the nested reader and are copied to this one, where the caller looks for
    // them.
    if (!r.Varint(&k)) return Fail(r.status());
    const int32_t field = static_cast<int32_t>(static_cast<uint32_t>(k >> 3));
    const int wire_type = static_cast<int>(k & 7);
    if (field == 1 || field == 2) {
      std::string_view b;
      if (!r.LengthPrefixed(&b)) return Fail(r.status());
      (field == 1 ? key : value)->assign(b);
    } else if (wire_type == kEndGroup && d_.entry_end_group_names_message) {
      return Fail(EndGroupError(message, d_.code));
    } else if (!r.SkipField(start)) {
      return Fail(r.status());
    }
  }
  return true;
}

void AppendQuoted(std::string* out, std::string_view s) {
  static const char kOct[] = "01234567";
  out->push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out->push_back(ch);
        } else {
          // Three octal digits are written every time, so a digit that follows in the text cannot
          // be taken for part of the escape. 0xC3 becomes \303.
          out->push_back('\\');
          out->push_back(kOct[(c >> 6) & 7]);
          out->push_back(kOct[(c >> 3) & 7]);
          out->push_back(kOct[c & 7]);
        }
    }
  }
  out->push_back('"');
}

void AppendMapText(std::string* out, std::string_view name,
                   const std::unordered_map<std::string, std::string>& m) {
  std::vector<const std::unordered_map<std::string, std::string>::value_type*> pairs;
  pairs.reserve(m.size());
  for (const auto& kv : m) pairs.push_back(&kv);
  // An unordered_map has no fixed order, so sorting by key makes equal maps give equal text.
  // Pointers are sorted to avoid copying the strings, and they stay valid because the map is not
  // changed here.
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
