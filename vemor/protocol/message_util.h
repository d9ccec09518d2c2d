/*
 * Builds the per-field steps of a message codec on top of the wire primitives: reading, sizing,
 * writing, and the text and JSON forms. The readers return false on failure and leave the error in
 * the Reader, so a decode callback can return their result directly. Sizing and writing are
 * separate passes that must agree to the byte, because the output buffer is allocated from the
 * first and filled through a raw pointer by the second. Zero numbers and empty strings are skipped
 * in both passes, while nested messages are kept even when empty.
 */
#pragma once
// Helpers shared by the message codecs of this folder (not for use elsewhere).
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vemor/protocol/v2.h"
#include "vemor/protocol/wire.h"

namespace vemor::protocol::detail {

using wire::DecodeFields;
using wire::Int32Size;
using wire::kBytes;
using wire::kVarint;
using wire::LenFieldSize;
using wire::ReadInt32;
using wire::ReadMapEntry;
using wire::ReadMessageBytes;
using wire::ReadString;
using wire::StringSize;
using wire::TagSize;
using wire::VarintSize;
using wire::WriteInt32;
using wire::WriteString;

// Keeps the unknown field whose key was read last, or fails.
inline bool KeepUnknown(wire::Reader& r, std::string& unknown) {
  // The raw bytes start at the key, not at the value, so the stored field can later be written
  // back unchanged. Appending keeps several unknown fields in arrival order.
  std::string_view raw;
  if (!r.SkipField(r.key_start(), &raw)) return false;
  unknown.append(raw);
  return true;
}

inline bool ReadUint32(wire::Reader& r, int wt, std::string_view field, uint32_t& out) {
  if (wt != kVarint) return r.Fail(wire::WrongWireType(wt, field));
  uint64_t v;
  if (!r.Varint(&v)) return false;
  // Keeps the low 32 bits of a longer varint: 4294967301 (2^32 + 5) is read as 5, without an
  // error.
  out = static_cast<uint32_t>(v);
  return true;
}

template <typename E>
bool ReadEnum(wire::Reader& r, int wt, std::string_view field, E& out) {
  int32_t v = 0;
  if (!ReadInt32(r, wt, field, v)) return false;
  // The number is not checked against the declared enumerators, so a value from a newer sender
  // survives decoding and encoding.
  out = static_cast<E>(v);
  return true;
}

// Reads a nested message and merges it into `target()`, which is called only once its bytes are
// read; a failure of the nested decode is left in r.
template <typename Target>
bool ReadNested(wire::Reader& r, int wt, std::string_view field, Target&& target) {
  std::string_view sub;
  if (!ReadMessageBytes(r, wt, field, &sub)) return false;
  base::Status s = target().MergeFrom(sub);
  return s.ok() || r.Fail(std::move(s));
}
// One more item of a repeated message field.
template <typename M>
bool ReadRepeated(wire::Reader& r, int wt, std::string_view field, std::vector<M>& list) {
  // The item is appended before its fields are decoded, so a failure inside it leaves a partly
  // filled last element in the list.
  return ReadNested(r, wt, field, [&]() -> M& { return list.emplace_back(); });
}

inline void MergeMap(std::map<std::string, std::string>& dst,
                     const std::map<std::string, std::string>& src) {
  // On an equal key the value from src wins: {a:1} merged with {a:2, b:3} gives {a:2, b:3}.
  for (const auto& [k, v] : src) dst.insert_or_assign(k, v);
}

inline size_t Uint32Size(int field, uint32_t v) {
  return v == 0 ? 0 : TagSize(field) + VarintSize(v);
}
inline void WriteUint32(wire::Writer& w, int field, uint32_t v) {
  if (v != 0) {
    w.Tag(field, kVarint);
    w.Varint(v);
  }
}

// Nested messages: always written, even when empty.
template <typename M>
size_t RepeatedSize(int field, const std::vector<M>& list) {
  size_t n = 0;
  for (const M& m : list) n += LenFieldSize(field, m.ByteSize());
  return n;
}
template <typename M>
void WriteMessage(wire::Writer& w, int field, const M& m) {
  w.Tag(field, kBytes);
  // The length goes before the body, so it is computed again here. It must equal what EncodeTo
  // then writes; an empty message in field 2 gives the two bytes 12 00.
  w.Varint(m.ByteSize());
  m.EncodeTo(w);
}
template <typename M>
void WriteRepeated(wire::Writer& w, int field, const std::vector<M>& list) {
  for (const M& m : list) WriteMessage(w, field, m);
}

template <typename M>
std::string EncodeMessage(const M& m) {
  std::string out(m.ByteSize(), '\0');
  wire::Writer w(out.data());
  m.EncodeTo(w);
  return out;
}

inline void TextString(std::string& out, std::string_view name, const std::string& v) {
  if (v.empty()) return;
  out += name;
  out += ':';
  brask::utils::wire::AppendQuoted(&out, v);
  out += ' ';
}
inline void TextEnum(std::string& out, std::string_view name,
                     const std::map<int32_t, std::string>& t, int32_t v) {
  if (v == 0) return;
  out += name;
  out += ':';
  // A number that is missing from the table is printed as digits, as in "data_type:4".
  out += EnumName(t, v);
  out += ' ';
}
inline void TextInt(std::string& out, std::string_view name, int64_t v) {
  if (v == 0) return;
  out += name;
  out += ':';
  out += std::to_string(v);
  out += ' ';
}

template <typename M>
void TextMessage(std::string& out, std::string_view name, const M& m) {
  out += name;
  out += ":<";
  m.AppendText(out);
  out += "> ";
}
template <typename M>
void TextRepeated(std::string& out, std::string_view name, const std::vector<M>& list) {
  for (const M& m : list) TextMessage(out, name, m);
}

inline std::map<std::string, int32_t> InvertNames(const std::map<int32_t, std::string>& m) {
  std::map<std::string, int32_t> out;
  // emplace keeps the first entry, so if two numbers shared a name, the lower number would win.
  for (const auto& [k, v] : m) out.emplace(v, k);
  return out;
}

// JSON members: each writer adds "," before all but the first.
struct JsonObject {
  // Held by reference: the string must outlive this object. The constructor writes the opening
  // brace, but no destructor closes it, so End() has to be called once after the last member.
  std::string& out;
  bool first = true;
  explicit JsonObject(std::string& o) : out(o) { out += '{'; }
  void Key(std::string_view k) {
    if (!first) out += ',';
    first = false;
    out += '"';
    // The key is copied without escaping, so it must not contain quotes, backslashes or control
    // characters.
    out += k;
    out += "\":";
  }
  void String(std::string_view k, const std::string& v) {
    if (v.empty()) return;
    Key(k);
    wire::AppendJsonString(out, v);
  }
  void Bytes(std::string_view k, const std::string& v) {
    if (v.empty()) return;
    Key(k);
    out += '"';
    wire::AppendBase64(out, v);
    out += '"';
  }
  void Int(std::string_view k, int64_t v) {
    if (v == 0) return;
    Key(k);
    out += std::to_string(v);
  }
  void Map(std::string_view k, const std::map<std::string, std::string>& m) {
    if (m.empty()) return;
    Key(k);
    wire::AppendJsonMap(out, m);
  }
  template <typename T>
  void List(std::string_view k, const std::vector<T>& items) {
    if (items.empty()) return;
    Key(k);
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out += ',';
      items[i].AppendJson(out);
    }
    out += ']';
  }
  void End() { out += '}'; }
};

}  // namespace vemor::protocol::detail
