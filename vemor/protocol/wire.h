#pragma once
// Wire-format building blocks of the engine message codecs: the shared proto3 primitives of
// brask/utils/wire_codec.h (bounded Reader, Writer into a buffer sized in advance, field
// helpers) with the engine decoder's dialect, plus the maps that leave empty values out and the
// helpers of the compact text form and the JSON form.
//
// Thread-safety: Reader and Writer are single-owner values; the free functions keep no state.
// Ownership: a Reader only views its input, which must outlive it. Nothing blocks.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/status.h"
#include "brask/utils/wire_codec.h"
#include "vemor/frame/errors.h"

namespace vemor::protocol::wire {

using brask::utils::wire::kBytes;
using brask::utils::wire::kEndGroup;
using brask::utils::wire::kFixed32;
using brask::utils::wire::kFixed64;
using brask::utils::wire::kStartGroup;
using brask::utils::wire::kVarint;

using brask::utils::wire::Int32Size;
using brask::utils::wire::Int32Wire;
using brask::utils::wire::LenFieldSize;
using brask::utils::wire::Reader;
using brask::utils::wire::ReadInt32;
using brask::utils::wire::ReadMapEntry;
using brask::utils::wire::ReadMessageBytes;
using brask::utils::wire::ReadString;
using brask::utils::wire::StringMapSize;
using brask::utils::wire::StringSize;
using brask::utils::wire::TagSize;
using brask::utils::wire::VarintSize;
using brask::utils::wire::WriteInt32;
using brask::utils::wire::Writer;
using brask::utils::wire::WriteString;
using brask::utils::wire::WriteStringMap;

// The engine decoder: every failure under code 10401, skipped groups nest without limit, the
// illegal-tag text shows the whole key, a length that would carry the end past INT64_MAX from
// the start of its message (or skipped field) is negative, and an end-group key inside a map
// entry names the message.
inline constexpr brask::utils::wire::Dialect kEngineDialect{
    .code = frame::kPbUnmarshal,
    .max_group_depth = 0,
    .tag_text_shows_key = true,
    .length_bound_from_start = true,
    .entry_end_group_names_message = true,
};

// "proto: wrong wireType = %d for field <field>" under code 10401.
inline base::Status WrongWireType(int wire_type, std::string_view field) {
  return brask::utils::wire::WrongWireType(wire_type, field, frame::kPbUnmarshal);
}

// Decodes every field of one engine message (see brask::utils::wire::DecodeFields).
template <typename ReadField>
base::Status DecodeFields(std::string_view bytes, std::string_view message,
                          ReadField&& read_field) {
  return brask::utils::wire::DecodeFields(bytes, message, kEngineDialect, read_field);
}

// Size of a string-to-bytes map: an empty value is left out of its entry.
size_t BytesMapSize(int field, const std::map<std::string, std::string>& m);
void WriteBytesMap(Writer& w, int field, const std::map<std::string, std::string>& m);

// ---- Compact text form ----
// Kept unknown fields, each as "<number>:<value> ".
void AppendUnknownText(std::string& out, std::string_view raw);
// A map field as "name:<key:"k" value:"v" > " per entry, in key order.
void AppendMapText(std::string& out, std::string_view name,
                   const std::map<std::string, std::string>& m);

// ---- JSON form ----
// A JSON string: quotes, backslash and control bytes escaped, "<" ">" "&" and U+2028/U+2029 as
// \u escapes, bytes that are not valid UTF-8 replaced by U+FFFD.
void AppendJsonString(std::string& out, std::string_view s);
// Standard Base64 with padding.
void AppendBase64(std::string& out, std::string_view s);
// A JSON object of texts, keys sorted.
void AppendJsonMap(std::string& out, const std::map<std::string, std::string>& m);

}  // namespace vemor::protocol::wire
