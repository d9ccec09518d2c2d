#pragma once
// The v2 engine messages (schema "v2.proto", package protocol): MetaDesc, Payload, LoaderInput
// and LoaderOutput, which are also the engine core's own request and response records for both
// message versions. A codec of our own keeps the proto3 wire format byte for byte: fields in
// number order, defaults left out, unknown fields kept and written back after the known ones,
// text fields taken as bytes without a UTF-8 check. Decoding clears the record first and fails
// with the decoder's fixed texts under code 10401.
//
// Also here: the attribute keys of a description, the typed attribute records read out of a
// description (GetAllAttr, GetBaseAttr) and the enum name tables of the text form.
//
// Thread-safety: the records are plain values (one owner at a time); the free functions and the
// name tables keep no mutable state. Nothing blocks.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/status.h"

namespace brask::utils::wire {
class Writer;
}

namespace vemor::protocol {

namespace wire {
using brask::utils::wire::Writer;
}

// Attribute keys of MetaDesc.attribute.
inline constexpr std::string_view kAttrSeq = "seq";
inline constexpr std::string_view kAttrStatus = "status";
inline constexpr std::string_view kAttrEncoding = "encoding";
inline constexpr std::string_view kAttrCompress = "compress";
inline constexpr std::string_view kAttrSampleRate = "sample_rate";
inline constexpr std::string_view kAttrChannels = "channels";
inline constexpr std::string_view kAttrBitDepth = "bit_depth";
inline constexpr std::string_view kAttrFrameSize = "frame_size";
inline constexpr std::string_view kAttrFrameRate = "frame_rate";
inline constexpr std::string_view kAttrWidth = "width";
inline constexpr std::string_view kAttrHeight = "height";

// The description of one data item.
struct MetaDesc {
  enum DataType : int32_t { TEXT = 0, AUDIO = 1, IMAGE = 2, VIDEO = 3, OTHER = 4 };

  std::string name;                              // 1: stream name / output key
  DataType dataType = TEXT;                      // 2
  std::map<std::string, std::string> attribute;  // 3: keys kAttr*, others travel along
  std::string unknown_fields;                    // fields this codec does not know, raw

  size_t ByteSize() const;
  std::string Encode() const;
  void EncodeTo(wire::Writer& w) const;
  base::Status Decode(std::string_view bytes);     // clears first
  base::Status MergeFrom(std::string_view bytes);  // decodes on top of the current content
  void Merge(const MetaDesc& src);
  void Clear() { *this = MetaDesc(); }
  void DiscardUnknown() { unknown_fields.clear(); }
  std::string String() const;  // compact text form
  void AppendText(std::string& out) const;
  void AppendJson(std::string& out) const;
  bool operator==(const MetaDesc&) const = default;
};
using MetaDesc_DataType = MetaDesc::DataType;

// One data item.
struct Payload {
  std::optional<MetaDesc> meta;  // 1: every payload the core produces has one
  std::string data;              // 2
  std::string unknown_fields;

  // The description, or an empty one when the payload has none.
  const MetaDesc& GetMeta() const;

  size_t ByteSize() const;
  std::string Encode() const;
  void EncodeTo(wire::Writer& w) const;
  base::Status Decode(std::string_view bytes);
  base::Status MergeFrom(std::string_view bytes);
  void Merge(const Payload& src);
  void Clear() { *this = Payload(); }
  void DiscardUnknown();
  std::string String() const;
  void AppendText(std::string& out) const;
  // payload_bytes false: the data's size ("size") instead of its bytes.
  void AppendJson(std::string& out, bool payload_bytes = true) const;
  bool operator==(const Payload&) const = default;
};

// The request.
struct LoaderInput {
  enum SessState : int32_t { STREAM = 0, ONCE = 1 };

  std::string serviceId;                       // 1
  std::string serviceName;                     // 2
  SessState state = STREAM;                    // 3
  std::map<std::string, std::string> headers;  // 4
  std::map<std::string, std::string> params;   // 5
  std::vector<MetaDesc> expect;                // 6
  std::vector<Payload> pl;                     // 7
  int32_t sync_id = 0;                         // 8
  std::string unknown_fields;

  size_t ByteSize() const;
  std::string Encode() const;
  base::Status Decode(std::string_view bytes);
  base::Status MergeFrom(std::string_view bytes);
  void Merge(const LoaderInput& src);
  void Clear() { *this = LoaderInput(); }
  void DiscardUnknown();
  std::string String() const;
  // The JSON form written into log lines: schema field names, defaults left out, enums as
  // numbers, bytes as Base64 (payload_bytes false: each payload's size instead of its data).
  std::string Json(bool payload_bytes = true) const;
  bool operator==(const LoaderInput&) const = default;
};
using LoaderInput_SessState = LoaderInput::SessState;

// The response.
struct LoaderOutput {
  enum RespStatus : int32_t { BEGIN = 0, CONTINUE = 1, END = 2, ONCE = 3 };

  std::string serviceId;      // 1
  int32_t code = 0;           // 2
  std::string err;            // 3
  RespStatus status = BEGIN;  // 4
  std::vector<Payload> pl;    // 5
  std::string unknown_fields;

  size_t ByteSize() const;
  std::string Encode() const;
  base::Status Decode(std::string_view bytes);
  base::Status MergeFrom(std::string_view bytes);
  void Merge(const LoaderOutput& src);
  void Clear() { *this = LoaderOutput(); }
  void DiscardUnknown();
  std::string String() const;
  std::string Json(bool payload_bytes = true) const;
  bool operator==(const LoaderOutput&) const = default;
};
using LoaderOutput_RespStatus = LoaderOutput::RespStatus;

// Enum name tables of the text form (value to name, name to value).
const std::map<int32_t, std::string>& MetaDesc_DataType_name();
const std::map<std::string, int32_t>& MetaDesc_DataType_value();
const std::map<int32_t, std::string>& LoaderInput_SessState_name();
const std::map<std::string, int32_t>& LoaderInput_SessState_value();
const std::map<int32_t, std::string>& LoaderOutput_RespStatus_name();
const std::map<std::string, int32_t>& LoaderOutput_RespStatus_value();
// The name of `v` in `table`, or its decimal number when it has none.
std::string EnumName(const std::map<int32_t, std::string>& table, int32_t v);

// ---- Typed attribute records ----
struct TextAttr {
  std::string Encoding;
  std::string Compress;
  int64_t Seq = 0;
  int64_t Status = 0;
  bool operator==(const TextAttr&) const = default;
};
struct AudioAttr {
  std::string Encoding;
  std::string SampleRate;
  std::string FrameSize;
  int64_t Channels = 0;
  int64_t BitDepth = 0;
  int64_t Seq = 0;
  int64_t Status = 0;
  bool operator==(const AudioAttr&) const = default;
};
struct ImageAttr {
  std::string Encoding;
  int64_t Seq = 0;
  int64_t Status = 0;
  bool operator==(const ImageAttr&) const = default;
};
struct VideoAttr {
  std::string Encoding;
  std::string FrameRate;
  std::string Width;
  std::string Height;
  int64_t Seq = 0;
  int64_t Status = 0;
  bool operator==(const VideoAttr&) const = default;
};
struct BaseAttr {
  std::string Name;
  int64_t Type = 0;
  int64_t Seq = 0;
  int64_t Status = 0;
  bool operator==(const BaseAttr&) const = default;
};

// One of the four typed records, or monostate for OTHER and unknown data types.
using AllAttr = std::variant<std::monostate, TextAttr, AudioAttr, ImageAttr, VideoAttr>;

AllAttr GetAllAttr(const MetaDesc& desc);
BaseAttr GetBaseAttr(const MetaDesc& desc);

// A number read out of an attribute text: optional sign and decimal digits only; anything else
// (missing, empty, other text) reads as 0; beyond the 64-bit range reads as the nearest bound.
int64_t ParseAttrInt(std::string_view text);
// The attribute `key` of `m`, or "" when missing.
std::string AttrText(const std::map<std::string, std::string>& m, std::string_view key);

}  // namespace vemor::protocol
