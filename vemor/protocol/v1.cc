/*
 * Encodes, decodes, merges and prints the three v1 messages, with both container messages relying
 * on MetaData for their list items. Decode clears the record and then calls MergeFrom, where a
 * callback picks the reader by field number and stores unmatched fields as raw bytes. Encode
 * allocates ByteSize() bytes and writes the known fields in ascending number, then the raw unknown
 * ones. A field is therefore spelled out in the size, write, read, merge and text code, and a
 * change to its number or type must reach the size, write and read code together.
 */
#include "vemor/protocol/v1.h"

#include "vemor/protocol/message_util.h"
#include "vemor/protocol/wire.h"

namespace vemor::protocol {

using namespace detail;  // NOLINT: codec helpers of this folder

namespace {

// One table serves the status enums of the three messages, which declare the same names and
// numbers. It is built on the first call, and initialisation of a local static is thread-safe.
const std::map<int32_t, std::string>& StatusNames() {
  static const std::map<int32_t, std::string> k{
      {0, "BEGIN"}, {1, "CONTINUE"}, {2, "END"}, {3, "ONCE"}};
  return k;
}

}  // namespace

const std::map<int32_t, std::string>& MetaData_DataType_name() {
  static const std::map<int32_t, std::string> k{
      {0, "TEXT"}, {1, "AUDIO"}, {2, "IMAGE"}, {3, "VIDEO"}};
  return k;
}
const std::map<std::string, int32_t>& MetaData_DataType_value() {
  // Inverted once from the name table, so the two directions cannot drift apart.
  static const auto k = InvertNames(MetaData_DataType_name());
  return k;
}
const std::map<int32_t, std::string>& MetaData_DataStatus_name() { return StatusNames(); }
const std::map<std::string, int32_t>& MetaData_DataStatus_value() {
  static const auto k = InvertNames(StatusNames());
  return k;
}
const std::map<int32_t, std::string>& EngInputData_DataStatus_name() { return StatusNames(); }
const std::map<std::string, int32_t>& EngInputData_DataStatus_value() {
  // Returns the same map object as MetaData, not a copy. If one status enum gained a value of its
  // own, it would need separate tables for both directions.
  return MetaData_DataStatus_value();
}
const std::map<int32_t, std::string>& EngOutputData_DataStatus_name() { return StatusNames(); }
const std::map<std::string, int32_t>& EngOutputData_DataStatus_value() {
  return MetaData_DataStatus_value();
}

// ---------------------------------------------------------------- MetaData

size_t MetaData::ByteSize() const {
  // Sums the same fields that EncodeTo writes, with fields at their default adding nothing. For
  // data_id "d" and frame_id 2 that is 3 + 2 = 5 bytes: tag, length and character, then tag and
  // value. `data` uses the string helper because text and bytes have the same wire form.
  return StringSize(1, data_id) + Uint32Size(2, frame_id) + Int32Size(3, data_type) +
         Int32Size(4, status) + StringSize(5, format) + StringSize(6, encoding) +
         StringSize(7, data) + wire::BytesMapSize(8, desc) + unknown_fields.size();
}

// Writes into a writer supplied by the caller, so that a list item lands directly in the buffer of
// its enclosing message. The ascending field order is what makes the bytes match the stock codec.
void MetaData::EncodeTo(wire::Writer& w) const {
  WriteString(w, 1, data_id);
  WriteUint32(w, 2, frame_id);
  WriteInt32(w, 3, data_type);
  WriteInt32(w, 4, status);
  WriteString(w, 5, format);
  WriteString(w, 6, encoding);
  WriteString(w, 7, data);
  wire::WriteBytesMap(w, 8, desc);
  w.Raw(unknown_fields);
}

std::string MetaData::Encode() const { return EncodeMessage(*this); }

base::Status MetaData::Decode(std::string_view bytes) {
  // The old contents are gone even if decoding then fails; in that case the fields read before the
  // error remain set.
  Clear();
  return MergeFrom(bytes);
}

// Applies the encoded fields on top of the current values. A scalar on the wire replaces the old
// one even when it is zero: with frame_id 5, the bytes 10 00 set it to 0.
base::Status MetaData::MergeFrom(std::string_view bytes) {
  static constexpr std::string_view kMsg = "MetaData";
  return DecodeFields(bytes, kMsg, [&](wire::Reader& r, int32_t field, int wt) {
    switch (field) {
      case 1:
        // The name passed here appears in error texts, such as "proto: wrong wireType = 0 for
        // field DataId", so changing it changes what callers see.
        return ReadString(r, wt, "DataId", data_id);
      case 2:
        return ReadUint32(r, wt, "FrameId", frame_id);
      case 3:
        return ReadEnum(r, wt, "DataType", data_type);
      case 4:
        return ReadEnum(r, wt, "Status", status);
      case 5:
        return ReadString(r, wt, "Format", format);
      case 6:
        return ReadString(r, wt, "Encoding", encoding);
      case 7:
        return ReadString(r, wt, "Data", data);
      case 8:
        return ReadMapEntry(r, wt, kMsg, "Desc", desc);
      default:
        return KeepUnknown(r, unknown_fields);
    }
  });
}

// Copies from src just the scalars and strings that differ from their defaults, so it cannot reset
// a field: a frame_id of 5 stays 5 when src holds 0. Map entries are overwritten by key, and
// unknown bytes are appended.
void MetaData::Merge(const MetaData& src) {
  if (!src.data_id.empty()) data_id = src.data_id;
  if (src.frame_id != 0) frame_id = src.frame_id;
  if (src.data_type != 0) data_type = src.data_type;
  if (src.status != 0) status = src.status;
  if (!src.format.empty()) format = src.format;
  if (!src.encoding.empty()) encoding = src.encoding;
  if (!src.data.empty()) data = src.data;
  MergeMap(desc, src.desc);
  unknown_fields += src.unknown_fields;
}

void MetaData::AppendText(std::string& out) const {
  TextString(out, "data_id", data_id);
  TextInt(out, "frame_id", frame_id);
  TextEnum(out, "data_type", MetaData_DataType_name(), data_type);
  TextEnum(out, "status", MetaData_DataStatus_name(), status);
  TextString(out, "format", format);
  TextString(out, "encoding", encoding);
  TextString(out, "data", data);
  wire::AppendMapText(out, "desc", desc);
  wire::AppendUnknownText(out, unknown_fields);
}

std::string MetaData::String() const {
  std::string out;
  AppendText(out);
  return out;
}

// ---------------------------------------------------------------- EngInputData

size_t EngInputData::ByteSize() const {
  return wire::StringMapSize(1, eng_param) + RepeatedSize(2, data_list) + Int32Size(3, status) +
         Uint32Size(4, sync_id) + unknown_fields.size();
}

std::string EngInputData::Encode() const {
  std::string out(ByteSize(), '\0');
  wire::Writer w(out.data());
  // Unlike the bytes map in MetaData, this string map writes an empty value as an explicit empty
  // field, as the stock codec does.
  wire::WriteStringMap(w, 1, eng_param);
  WriteRepeated(w, 2, data_list);
  WriteInt32(w, 3, status);
  WriteUint32(w, 4, sync_id);
  w.Raw(unknown_fields);
  return out;
}

base::Status EngInputData::Decode(std::string_view bytes) {
  Clear();
  return MergeFrom(bytes);
}

base::Status EngInputData::MergeFrom(std::string_view bytes) {
  static constexpr std::string_view kMsg = "EngInputData";
  return DecodeFields(bytes, kMsg, [&](wire::Reader& r, int32_t field, int wt) {
    switch (field) {
      case 1:
        return ReadMapEntry(r, wt, kMsg, "EngParam", eng_param);
      case 2:
        // An occurrence of field 2 adds one item, so decoding into a record that already has items
        // extends the list.
        return ReadRepeated(r, wt, "DataList", data_list);
      case 3:
        return ReadEnum(r, wt, "Status", status);
      case 4:
        return ReadUint32(r, wt, "SyncId", sync_id);
      default:
        return KeepUnknown(r, unknown_fields);
    }
  });
}

void EngInputData::Merge(const EngInputData& src) {
  MergeMap(eng_param, src.eng_param);
  // Items are appended, not matched by data_id: two items merged with one give three. src must be
  // a different object, because vector::insert does not accept a range from the vector being
  // changed.
  data_list.insert(data_list.end(), src.data_list.begin(), src.data_list.end());
  if (src.status != 0) status = src.status;
  if (src.sync_id != 0) sync_id = src.sync_id;
  unknown_fields += src.unknown_fields;
}

void EngInputData::DiscardUnknown() {
  unknown_fields.clear();
  // Items store their own unknown bytes, so clearing the outer string alone would leave those to
  // be encoded again.
  for (MetaData& m : data_list) m.DiscardUnknown();
}

std::string EngInputData::String() const {
  // Items follow field-number order and end with a space, so a non-empty result has a trailing
  // space and a default record gives an empty string.
  std::string out;
  wire::AppendMapText(out, "eng_param", eng_param);
  TextRepeated(out, "data_list", data_list);
  TextEnum(out, "status", EngInputData_DataStatus_name(), status);
  TextInt(out, "sync_id", sync_id);
  wire::AppendUnknownText(out, unknown_fields);
  return out;
}

// ---------------------------------------------------------------- EngOutputData

size_t EngOutputData::ByteSize() const {
  // A negative ret costs eleven bytes, one for the tag and ten for the sign-extended varint, while
  // a ret of 0 costs none.
  return Int32Size(1, ret) + StringSize(2, err) + Int32Size(3, status) +
         RepeatedSize(4, data_list) + unknown_fields.size();
}

std::string EngOutputData::Encode() const {
  std::string out(ByteSize(), '\0');
  wire::Writer w(out.data());
  WriteInt32(w, 1, ret);
  WriteString(w, 2, err);
  WriteInt32(w, 3, status);
  WriteRepeated(w, 4, data_list);
  w.Raw(unknown_fields);
  return out;
}

base::Status EngOutputData::Decode(std::string_view bytes) {
  Clear();
  return MergeFrom(bytes);
}

base::Status EngOutputData::MergeFrom(std::string_view bytes) {
  static constexpr std::string_view kMsg = "EngOutputData";
  return DecodeFields(bytes, kMsg, [&](wire::Reader& r, int32_t field, int wt) {
    switch (field) {
      case 1:
        // A missing field leaves ret untouched; after Decode that means 0, so an absent ret and an
        // explicit zero look the same.
        return ReadInt32(r, wt, "Ret", ret);
      case 2:
        return ReadString(r, wt, "Err", err);
      case 3:
        return ReadEnum(r, wt, "Status", status);
      case 4:
        return ReadRepeated(r, wt, "DataList", data_list);
      default:
        return KeepUnknown(r, unknown_fields);
    }
  });
}

void EngOutputData::Merge(const EngOutputData& src) {
  // A zero in src does not clear an earlier non-zero ret; assign the field directly to reset it.
  if (src.ret != 0) ret = src.ret;
  if (!src.err.empty()) err = src.err;
  if (src.status != 0) status = src.status;
  data_list.insert(data_list.end(), src.data_list.begin(), src.data_list.end());
  unknown_fields += src.unknown_fields;
}

void EngOutputData::DiscardUnknown() {
  unknown_fields.clear();
  for (MetaData& m : data_list) m.DiscardUnknown();
}

std::string EngOutputData::String() const {
  std::string out;
  TextInt(out, "ret", ret);
  TextString(out, "err", err);
  TextEnum(out, "status", EngOutputData_DataStatus_name(), status);
  // Prints one "data_list:<...> " group per item, in list order; an item with default fields still
  // shows as "data_list:<> ".
  TextRepeated(out, "data_list", data_list);
  wire::AppendUnknownText(out, unknown_fields);
  return out;
}

}  // namespace vemor::protocol
