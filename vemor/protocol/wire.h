#pragma once
// Wire-format building blocks shared by the engine message codecs: a bounded reader that reports
// malformed input with the decoder's fixed texts, a writer into a buffer sized in advance, and
// the helpers of the compact text form and the JSON form.
//
// Thread-safety: Reader and Writer are single-owner values; the free functions keep no state.
// Ownership: a Reader only views its input, which must outlive it. Nothing blocks.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/status.h"

namespace vemor::protocol::wire {

enum WireType : int { kVarint = 0, kFixed64 = 1, kBytes = 2, kStartGroup = 3, kEndGroup = 4,
                      kFixed32 = 5 };

// The decoder's texts that name no message or field.
inline constexpr std::string_view kTextEOF = "unexpected EOF";
inline constexpr std::string_view kTextOverflow = "proto: integer overflow";
inline constexpr std::string_view kTextNegativeLength =
    "proto: negative length found during unmarshaling";

// A failed decode: the text under code 10401.
base::Status DecodeError(std::string text);
base::Status WrongWireType(int wire_type, std::string_view field);   // "...for field SyncId"
base::Status EndGroupError(std::string_view message);                // "...: wiretype end group..."
base::Status IllegalTag(std::string_view message, int32_t field, uint64_t key);

// Reads one message's bytes. Every method returns false after a failure and leaves the failure
// in status(); reads never go past the end of the viewed bytes.
class Reader {
 public:
  explicit Reader(std::string_view buf) : begin_(buf.data()), p_(buf.data()), end_(buf.data() + buf.size()) {}

  bool done() const { return p_ >= end_; }
  const char* pos() const { return p_; }
  // Where the key read last by Key() starts.
  const char* key_start() const { return key_start_; }
  const base::Status& status() const { return status_; }

  // A variable-length integer of up to ten bytes.
  bool Varint(uint64_t* v);
  // A field key: checks the end-group wire type and field numbers of 0 or less (the number is
  // the key shifted right by three, truncated to 32 bits, as the texts print it).
  bool Key(std::string_view message, int32_t* field, int* wire_type);
  // A length prefix and the bytes it covers.
  bool LengthDelimited(std::string_view* out);
  // The raw bytes of one field that starts at `key_start` (already read up to pos()): skips its
  // value, groups included, and returns every byte of the field.
  bool SkipField(const char* key_start, std::string_view* raw);
  // A key/value entry of a map: field 1 and field 2 are read as length-delimited bytes whatever
  // their wire type; other fields are skipped. A missing part stays empty.
  bool MapEntry(std::string_view message, std::string* key, std::string* value);

  bool Fail(base::Status s) {
    status_ = std::move(s);
    return false;
  }

 private:
  const char* begin_;
  const char* p_;
  const char* end_;
  const char* key_start_ = nullptr;
  base::Status status_;
};

// Encoded sizes.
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
  char* pos() const { return p_; }

 private:
  char* p_;
};

// Size of a string-to-string map whose entries always carry key and value.
size_t StringMapSize(int field, const std::map<std::string, std::string>& m);
void WriteStringMap(Writer& w, int field, const std::map<std::string, std::string>& m);
// Size of a string-to-bytes map: an empty value is left out of its entry.
size_t BytesMapSize(int field, const std::map<std::string, std::string>& m);
void WriteBytesMap(Writer& w, int field, const std::map<std::string, std::string>& m);

// ---- Compact text form ----
// A quoted text: \n \r \t \" \\ escaped, other bytes outside 0x20..0x7e as three octal digits.
void AppendQuoted(std::string& out, std::string_view s);
// Kept unknown fields, each as "<number>:<value> ".
void AppendUnknownText(std::string& out, std::string_view raw);
// A map field as "name:<key:"k" value:"v" > " per entry, in key order.
void AppendMapText(std::string& out, std::string_view name, const std::map<std::string, std::string>& m);

// ---- JSON form ----
// A JSON string: quotes, backslash and control bytes escaped, "<" ">" "&" and U+2028/U+2029 as
// \u escapes, bytes that are not valid UTF-8 replaced by U+FFFD.
void AppendJsonString(std::string& out, std::string_view s);
// Standard Base64 with padding.
void AppendBase64(std::string& out, std::string_view s);
// A JSON object of texts, keys sorted.
void AppendJsonMap(std::string& out, const std::map<std::string, std::string>& m);

}  // namespace vemor::protocol::wire
