#pragma once
// Helpers shared by the message codecs of this folder (not for use elsewhere).
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vemor/protocol/v2.h"
#include "vemor/protocol/wire.h"

namespace vemor::protocol::detail {

using wire::kBytes;
using wire::kVarint;
using wire::LenFieldSize;
using wire::TagSize;
using wire::VarintSize;


inline int32_t Low32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// Keeps the unknown field whose key was read last, or fails.
inline bool KeepUnknown(wire::Reader& r, std::string& unknown) {
  std::string_view raw;
  if (!r.SkipField(r.key_start(), &raw)) return false;
  unknown.append(raw);
  return true;
}

// Decodes every field of one message: `read_field(r, field, wire_type)` reads one field and
// returns false after a failure, which it leaves in r.
template <typename ReadField>
base::Status DecodeFields(std::string_view bytes, std::string_view message, ReadField&& read_field) {
  wire::Reader r(bytes);
  while (!r.done()) {
    int32_t field;
    int wt;
    if (!r.Key(message, &field, &wt)) return r.status();
    if (!read_field(r, field, wt)) return r.status();
  }
  return base::Status();
}

inline bool ReadString(wire::Reader& r, int wt, std::string_view field, std::string& out) {
  if (wt != kBytes) return r.Fail(wire::WrongWireType(wt, field));
  std::string_view b;
  if (!r.LengthDelimited(&b)) return false;
  out.assign(b);
  return true;
}

inline bool ReadInt32(wire::Reader& r, int wt, std::string_view field, int32_t& out) {
  if (wt != kVarint) return r.Fail(wire::WrongWireType(wt, field));
  uint64_t v;
  if (!r.Varint(&v)) return false;
  out = Low32(v);
  return true;
}

inline bool ReadUint32(wire::Reader& r, int wt, std::string_view field, uint32_t& out) {
  if (wt != kVarint) return r.Fail(wire::WrongWireType(wt, field));
  uint64_t v;
  if (!r.Varint(&v)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

template <typename E>
bool ReadEnum(wire::Reader& r, int wt, std::string_view field, E& out) {
  int32_t v = 0;
  if (!ReadInt32(r, wt, field, v)) return false;
  out = static_cast<E>(v);
  return true;
}

inline bool ReadMessageBytes(wire::Reader& r, int wt, std::string_view field, std::string_view* out) {
  if (wt != kBytes) return r.Fail(wire::WrongWireType(wt, field));
  return r.LengthDelimited(out);
}

inline bool ReadMapEntry(wire::Reader& r, int wt, std::string_view message, std::string_view field,
                  std::map<std::string, std::string>& m) {
  if (wt != kBytes) return r.Fail(wire::WrongWireType(wt, field));
  std::string k, v;
  if (!r.MapEntry(message, &k, &v)) return false;
  m.insert_or_assign(std::move(k), std::move(v));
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
  return ReadNested(r, wt, field, [&]() -> M& { return list.emplace_back(); });
}

inline void MergeMap(std::map<std::string, std::string>& dst, const std::map<std::string, std::string>& src) {
  for (const auto& [k, v] : src) dst.insert_or_assign(k, v);
}

inline size_t StringSize(int field, const std::string& s) {
  return s.empty() ? 0 : LenFieldSize(field, s.size());
}
inline size_t Int32Size(int field, int32_t v) {
  return v == 0 ? 0 : TagSize(field) + VarintSize(wire::Int32Wire(v));
}
inline void WriteString(wire::Writer& w, int field, const std::string& s) {
  if (!s.empty()) w.LenField(field, s);
}
inline void WriteInt32(wire::Writer& w, int field, int32_t v) {
  if (v != 0) {
    w.Tag(field, kVarint);
    w.Varint(wire::Int32Wire(v));
  }
}

inline size_t Uint32Size(int field, uint32_t v) { return v == 0 ? 0 : TagSize(field) + VarintSize(v); }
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
  wire::AppendQuoted(out, v);
  out += ' ';
}
inline void TextEnum(std::string& out, std::string_view name, const std::map<int32_t, std::string>& t,
              int32_t v) {
  if (v == 0) return;
  out += name;
  out += ':';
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
  for (const auto& [k, v] : m) out.emplace(v, k);
  return out;
}

// JSON members: each writer adds "," before all but the first.
struct JsonObject {
  std::string& out;
  bool first = true;
  explicit JsonObject(std::string& o) : out(o) { out += '{'; }
  void Key(std::string_view k) {
    if (!first) out += ',';
    first = false;
    out += '"';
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
