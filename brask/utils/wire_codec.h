#pragma once
// Low-level proto3 wire primitives shared by the framework's message codec (messages.cc) and the
// engine message codecs (vemor/protocol): varints, keys, length-prefixed fields, map entries, the
// skipping of unknown fields and groups, the decoder's fixed error texts, and the per-field
// read/size/write helpers both codecs use. The two codecs differ in a few failure details; a
// Dialect names them, so that each keeps its own. Application code uses the message methods.
// Decoding never reads outside the viewed bytes. No gRPC or protobuf header.
// Thread-safety: Reader and Writer are single-owner values; the free functions keep no state.
// Ownership: a Reader only views its input, which must outlive it. Nothing blocks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/status.h"

namespace brask::utils::wire {

// Wire types.
inline constexpr int kVarint = 0;
inline constexpr int kFixed64 = 1;
inline constexpr int kBytes = 2;
inline constexpr int kStartGroup = 3;
inline constexpr int kEndGroup = 4;
inline constexpr int kFixed32 = 5;

// Skipped groups may nest this deep by default; one level more fails with kErrGroupTooDeep.
inline constexpr int kMaxGroupDepth = 100;

// Error texts of the decoder.
inline constexpr char kErrOverflow[] = "proto: integer overflow";
inline constexpr char kErrEOF[] = "unexpected EOF";
inline constexpr char kErrNegativeLength[] = "proto: negative length found during unmarshaling";
inline constexpr char kErrUnexpectedEndGroup[] = "proto: unexpected end of group";
inline constexpr char kErrGroupTooDeep[] = "proto: exceeded maximum group nesting depth";

// How a decoder reports malformed input.
struct Dialect {
  int code = 0;                          // the code of every failure
  int max_group_depth = kMaxGroupDepth;  // deepest nesting of skipped groups; 0: no limit
  // "illegal tag N (wire type W)": W is the whole key instead of its low three bits.
  bool tag_text_shows_key = false;
  // A length is also negative when it would carry the end past INT64_MAX counted from the start
  // of the message (or of the skipped field); otherwise such a length is only past the end (EOF).
  bool length_bound_from_start = false;
  // An end-group key inside a map entry fails with "proto: <Msg>: wiretype end group for
  // non-group" instead of kErrUnexpectedEndGroup.
  bool entry_end_group_names_message = false;
};
// The framework messages' decoder (messages.h).
inline constexpr Dialect kFrameworkDialect{};

// The decoder's texts that name a field or message.
base::Status WrongWireType(int wire_type, std::string_view field, int code = 0);
base::Status EndGroupError(std::string_view message, int code = 0);
// "proto: <Msg>: illegal tag <field> (wire type <shown>)".
base::Status IllegalTag(std::string_view message, int32_t field, uint64_t shown, int code = 0);

// ---- encoding ----
inline size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
inline size_t TagSize(int field) { return VarintSize(static_cast<uint64_t>(field) << 3); }
inline size_t LenFieldSize(int field, size_t len) { return TagSize(field) + VarintSize(len) + len; }
// An int32 or enum value is sign-extended to 64 bits (ten bytes when negative).
inline uint64_t Int32Wire(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

// Writes into a buffer whose size was computed in advance.
class Writer {
 public:
  explicit Writer(char* p) : p_(p) {}
  explicit Writer(uint8_t* p) : p_(reinterpret_cast<char*>(p)) {}
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      *p_++ = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    *p_++ = static_cast<char>(v);
  }
  void Tag(int field, int wire_type) { Varint((static_cast<uint64_t>(field) << 3) | wire_type); }
  void Raw(std::string_view b) {
    if (!b.empty()) {
      std::char_traits<char>::copy(p_, b.data(), b.size());
      p_ += b.size();
    }
  }
  void LenField(int field, std::string_view b) {
    Tag(field, kBytes);
    Varint(b.size());
    Raw(b);
  }
  // Moves past n bytes that were written at pos() by someone else.
  void Advance(size_t n) { p_ += n; }
  char* pos() const { return p_; }

 private:
  char* p_;
};

// Fields left out when they hold the default (empty text, zero number).
inline size_t StringSize(int field, const std::string& s) {
  return s.empty() ? 0 : LenFieldSize(field, s.size());
}
inline size_t Int32Size(int field, int32_t v) {
  return v == 0 ? 0 : TagSize(field) + VarintSize(Int32Wire(v));
}
inline void WriteString(Writer& w, int field, const std::string& s) {
  if (!s.empty()) w.LenField(field, s);
}
inline void WriteInt32(Writer& w, int field, int32_t v) {
  if (v != 0) {
    w.Tag(field, kVarint);
    w.Varint(Int32Wire(v));
  }
}

// A map of texts whose entries always carry key and value, in the map's iteration order.
template <typename Map>
size_t StringMapSize(int field, const Map& m) {
  size_t n = 0;
  for (const auto& [k, v] : m) {
    n += LenFieldSize(field, LenFieldSize(1, k.size()) + LenFieldSize(2, v.size()));
  }
  return n;
}
template <typename Map>
void WriteStringMap(Writer& w, int field, const Map& m) {
  for (const auto& [k, v] : m) {
    w.Tag(field, kBytes);
    w.Varint(LenFieldSize(1, k.size()) + LenFieldSize(2, v.size()));
    w.LenField(1, k);
    w.LenField(2, v);
  }
}

// ---- decoding ----
// Reads one message's bytes. Every method returns false after a failure and leaves the failure
// (with the dialect's code) in status(); reads never go past the end of the viewed bytes.
class Reader {
 public:
  explicit Reader(std::string_view buf, const Dialect& dialect = kFrameworkDialect)
      : begin_(buf.data()), p_(buf.data()), end_(buf.data() + buf.size()), d_(dialect) {}

  bool done() const { return p_ >= end_; }
  const char* pos() const { return p_; }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  const Dialect& dialect() const { return d_; }
  const base::Status& status() const { return status_; }
  // Where the key read last by Key() starts.
  const char* key_start() const { return key_start_; }

  // A varint of at most ten bytes (bits past 64 dropped). Longer: kErrOverflow; ends: kErrEOF.
  // Keys, lengths and small numbers fit in one byte, read here without a call.
  bool Varint(uint64_t* v) {
    if (p_ < end_ && static_cast<uint8_t>(*p_) < 0x80) {
      *v = static_cast<uint8_t>(*p_++);
      return true;
    }
    return VarintLong(v);
  }
  // A field key: refuses the end-group wire type and field numbers of 0 or less (the number is
  // the key shifted right by three, truncated to 32 bits, as the texts print it).
  bool Key(std::string_view message, int32_t* field, int* wire_type);
  // A little-endian fixed32 (n = 4) or fixed64 (n = 8) value; short input: kErrEOF.
  bool Fixed(size_t n, uint64_t* v);
  // A length prefix and the bytes it covers; *out views them in the input.
  bool LengthPrefixed(std::string_view* out);
  // Skips one field whose key starts at `key_start` and has been read up to pos(): a varint,
  // 8 bytes, a length-prefixed run, a whole group (nested groups included, as deep as the
  // dialect allows) or 4 bytes. Wire types 6 and 7 fail with "proto: illegal wireType %d", an
  // end-group key without its start with kErrUnexpectedEndGroup. *raw (when given) receives every
  // byte of the field, key included.
  bool SkipField(const char* key_start, std::string_view* raw = nullptr);
  // Skips the field whose key Key() read last.
  bool Skip() { return SkipField(key_start_); }
  // A length-prefixed map entry: fields 1 (key) and 2 (value) are read as length-prefixed bytes
  // whatever their wire type; other fields are skipped. A missing part is empty.
  bool MapEntry(std::string_view message, std::string* key, std::string* value);

  bool Fail(base::Status s) {
    status_ = std::move(s);
    return false;
  }
  bool Fail(std::string_view text) { return Fail(base::Status(std::string(text), d_.code)); }

 private:
  bool VarintLong(uint64_t* v);
  // The largest length that a run starting at `at` may have before it counts as negative.
  uint64_t MaxLength(const char* origin, const char* at) const;

  const char* begin_;
  const char* p_;
  const char* end_;
  const char* key_start_ = nullptr;
  Dialect d_;
  base::Status status_;
};

// Decodes every field of one message: `read_field(r, field, wire_type)` reads one field (or skips
// or keeps it) and returns false after a failure, which it leaves in r.
template <typename ReadField>
base::Status DecodeFields(std::string_view bytes, std::string_view message, const Dialect& dialect,
                          ReadField&& read_field) {
  Reader r(bytes, dialect);
  while (!r.done()) {
    int32_t field;
    int wt;
    if (!r.Key(message, &field, &wt)) return r.status();
    if (!read_field(r, field, wt)) return r.status();
  }
  return base::Status();
}

// Field readers: each checks the wire type first ("proto: wrong wireType = W for field F").
inline bool ReadString(Reader& r, int wt, std::string_view field, std::string& out) {
  if (wt != kBytes) return r.Fail(WrongWireType(wt, field, r.dialect().code));
  std::string_view b;
  if (!r.LengthPrefixed(&b)) return false;
  out.assign(b);
  return true;
}
// The low 32 bits of the varint.
inline bool ReadInt32(Reader& r, int wt, std::string_view field, int32_t& out) {
  if (wt != kVarint) return r.Fail(WrongWireType(wt, field, r.dialect().code));
  uint64_t v;
  if (!r.Varint(&v)) return false;
  out = static_cast<int32_t>(static_cast<uint32_t>(v));
  return true;
}
// The bytes of a nested message.
inline bool ReadMessageBytes(Reader& r, int wt, std::string_view field, std::string_view* out) {
  if (wt != kBytes) return r.Fail(WrongWireType(wt, field, r.dialect().code));
  return r.LengthPrefixed(out);
}
// One map entry, stored into m (an equal key has its value replaced).
template <typename Map>
bool ReadMapEntry(Reader& r, int wt, std::string_view message, std::string_view field, Map& m) {
  if (wt != kBytes) return r.Fail(WrongWireType(wt, field, r.dialect().code));
  std::string k, v;
  if (!r.MapEntry(message, &k, &v)) return false;
  m.insert_or_assign(std::move(k), std::move(v));
  return true;
}

// ---- text form ----
// Appends s as a double-quoted text-format string: \n \r \t \" \\ escaped, printable ASCII as is,
// every other byte as a three-digit octal escape (so any bytes survive).
void AppendQuoted(std::string* out, std::string_view s);
// Appends name:<key:"k" value:"v"> for each pair, in key order, separated by single spaces.
void AppendMapText(std::string* out, std::string_view name,
                   const std::unordered_map<std::string, std::string>& m);

}  // namespace brask::utils::wire
