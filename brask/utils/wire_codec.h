#pragma once
// Low-level proto3 wire primitives used by the message codec (messages.cc): varints, tags,
// length-prefixed fields, map entries and the skipping of unknown fields. Exposed for the codec's
// tests and fuzz target; application code uses the message methods of messages.h instead.
// Decoding never reads outside [pos, end) and fails with the codec's fixed error texts.
// Pure functions; thread-safe; nothing blocks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"
#include "brask/utils/messages.h"

namespace brask::utils::wire {

// Wire types.
inline constexpr int kVarint = 0;
inline constexpr int kFixed64 = 1;
inline constexpr int kBytes = 2;
inline constexpr int kStartGroup = 3;
inline constexpr int kEndGroup = 4;
inline constexpr int kFixed32 = 5;

// Skipped groups may nest this deep; one level more fails with kErrGroupTooDeep.
inline constexpr int kMaxGroupDepth = 100;

// Error texts of the decoder.
inline constexpr char kErrOverflow[] = "proto: integer overflow";
inline constexpr char kErrEOF[] = "unexpected EOF";
inline constexpr char kErrNegativeLength[] = "proto: negative length found during unmarshaling";
inline constexpr char kErrUnexpectedEndGroup[] = "proto: unexpected end of group";
inline constexpr char kErrGroupTooDeep[] = "proto: exceeded maximum group nesting depth";

// ---- encoding ----
size_t VarintSize(uint64_t v);
uint8_t* PutVarint(uint8_t* p, uint64_t v);
// Size of a length-prefixed field with a one-byte tag and a body of n bytes.
inline size_t BytesFieldSize(size_t n) { return 1 + VarintSize(n) + n; }
// Size of one map entry (without its own tag and length): key and value always written.
size_t MapEntryBodySize(std::string_view k, std::string_view v);
// Size of a whole map field with the one-byte tag.
size_t MapFieldSize(const StringMap& m);
uint8_t* PutBytesField(uint8_t* p, uint8_t tag, std::string_view s);
uint8_t* PutMapField(uint8_t* p, uint8_t tag, const StringMap& m);

// ---- decoding ----
class Reader {
 public:
  Reader(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}
  explicit Reader(std::string_view s)
      : p_(reinterpret_cast<const uint8_t*>(s.data())), end_(p_ + s.size()) {}

  bool done() const { return p_ >= end_; }
  const uint8_t* pos() const { return p_; }
  const uint8_t* end() const { return end_; }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

  // A varint of at most 10 bytes (bits past 64 dropped). Longer: kErrOverflow; ends: kErrEOF.
  base::Status Varint(uint64_t* v);
  // A length prefix followed by that many bytes; *out views them in the input.
  base::Status LengthPrefixed(std::string_view* out);
  // Skips one field whose tag has been read: varint, 8 bytes, length-prefixed run, a whole group
  // (nested groups included, at most kMaxGroupDepth deep) or 4 bytes. Wire types 6 and 7 fail with
  // "proto: illegal wireType %d"; an end-group tag without its start with kErrUnexpectedEndGroup.
  base::Status Skip(int wire_type);

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Decodes one map entry (the bytes inside the entry's length) and stores its pair into *m:
// field 1 the key, field 2 the value (both length-prefixed), other fields skipped; a missing key
// or value is empty; an equal key has its value replaced.
base::Status DecodeMapEntry(std::string_view entry, StringMap* m);

// "proto: wrong wireType = %d for field <name>".
base::Status WrongWireType(int wire_type, std::string_view field);

// ---- text form ----
// Appends s as a double-quoted text-format string: \n \r \t \" \\ escaped, printable ASCII as is,
// every other byte as a three-digit octal escape (so any bytes survive).
void AppendQuoted(std::string* out, std::string_view s);
// Appends name:<key:"k" value:"v"> for each pair, in key order.
void AppendMapText(std::string* out, std::string_view name, const StringMap& m);

}  // namespace brask::utils::wire
