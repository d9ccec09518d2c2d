#include "vemor/protocol/v1.h"

#include "vemor/protocol/message_util.h"
#include "vemor/protocol/wire.h"

namespace vemor::protocol {

using namespace detail;  // NOLINT: codec helpers of this folder

namespace {

size_t Uint32Size(int field, uint32_t v) { return v == 0 ? 0 : TagSize(field) + VarintSize(v); }
void WriteUint32(wire::Writer& w, int field, uint32_t v) {
  if (v != 0) {
    w.Tag(field, kVarint);
    w.Varint(v);
  }
}
bool ReadUint32(wire::Reader& r, int wt, std::string_view field, uint32_t& out) {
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

std::map<std::string, int32_t> Invert(const std::map<int32_t, std::string>& m) {
  std::map<std::string, int32_t> out;
  for (const auto& [k, v] : m) out.emplace(v, k);
  return out;
}

const std::map<int32_t, std::string>& StatusNames() {
  static const std::map<int32_t, std::string> k{
      {0, "BEGIN"}, {1, "CONTINUE"}, {2, "END"}, {3, "ONCE"}};
  return k;
}

// Decodes one item of a data_list.
bool ReadItem(wire::Reader& r, int wt, std::string_view field, std::vector<MetaData>& list,
              base::Status* sub_err) {
  std::string_view sub;
  if (!ReadMessageBytes(r, wt, field, &sub)) return false;
  *sub_err = list.emplace_back().MergeFrom(sub);
  return true;
}

}  // namespace

const std::map<int32_t, std::string>& MetaData_DataType_name() {
  static const std::map<int32_t, std::string> k{
      {0, "TEXT"}, {1, "AUDIO"}, {2, "IMAGE"}, {3, "VIDEO"}};
  return k;
}
const std::map<std::string, int32_t>& MetaData_DataType_value() {
  static const auto k = Invert(MetaData_DataType_name());
  return k;
}
const std::map<int32_t, std::string>& MetaData_DataStatus_name() { return StatusNames(); }
const std::map<std::string, int32_t>& MetaData_DataStatus_value() {
  static const auto k = Invert(StatusNames());
  return k;
}
const std::map<int32_t, std::string>& EngInputData_DataStatus_name() { return StatusNames(); }
const std::map<std::string, int32_t>& EngInputData_DataStatus_value() {
  return MetaData_DataStatus_value();
}
const std::map<int32_t, std::string>& EngOutputData_DataStatus_name() { return StatusNames(); }
const std::map<std::string, int32_t>& EngOutputData_DataStatus_value() {
  return MetaData_DataStatus_value();
}

// ---------------------------------------------------------------- MetaData

size_t MetaData::ByteSize() const {
  return StringSize(1, data_id) + Uint32Size(2, frame_id) + Int32Size(3, data_type) +
         Int32Size(4, status) + StringSize(5, format) + StringSize(6, encoding) +
         StringSize(7, data) + wire::BytesMapSize(8, desc) + unknown_fields.size();
}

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
  Clear();
  return MergeFrom(bytes);
}

base::Status MetaData::MergeFrom(std::string_view bytes) {
  static constexpr std::string_view kMsg = "MetaData";
  wire::Reader r(bytes);
  while (!r.done()) {
    const char* start = r.pos();
    int32_t field;
    int wt;
    if (!r.Key(kMsg, &field, &wt)) return r.status();
    bool ok;
    switch (field) {
      case 1: ok = ReadString(r, wt, "DataId", data_id); break;
      case 2: ok = ReadUint32(r, wt, "FrameId", frame_id); break;
      case 3: ok = ReadEnum(r, wt, "DataType", data_type); break;
      case 4: ok = ReadEnum(r, wt, "Status", status); break;
      case 5: ok = ReadString(r, wt, "Format", format); break;
      case 6: ok = ReadString(r, wt, "Encoding", encoding); break;
      case 7: ok = ReadString(r, wt, "Data", data); break;
      case 8: ok = ReadMapEntry(r, wt, kMsg, "Desc", desc); break;
      default: ok = KeepUnknown(r, start, unknown_fields);
    }
    if (!ok) return r.status();
  }
  return base::Status();
}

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
  size_t n = wire::StringMapSize(1, eng_param);
  for (const MetaData& m : data_list) n += LenFieldSize(2, m.ByteSize());
  return n + Int32Size(3, status) + Uint32Size(4, sync_id) + unknown_fields.size();
}

std::string EngInputData::Encode() const {
  std::string out(ByteSize(), '\0');
  wire::Writer w(out.data());
  wire::WriteStringMap(w, 1, eng_param);
  for (const MetaData& m : data_list) {
    w.Tag(2, kBytes);
    w.Varint(m.ByteSize());
    m.EncodeTo(w);
  }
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
  wire::Reader r(bytes);
  while (!r.done()) {
    const char* start = r.pos();
    int32_t field;
    int wt;
    if (!r.Key(kMsg, &field, &wt)) return r.status();
    bool ok;
    base::Status sub;
    switch (field) {
      case 1: ok = ReadMapEntry(r, wt, kMsg, "EngParam", eng_param); break;
      case 2: ok = ReadItem(r, wt, "DataList", data_list, &sub); break;
      case 3: ok = ReadEnum(r, wt, "Status", status); break;
      case 4: ok = ReadUint32(r, wt, "SyncId", sync_id); break;
      default: ok = KeepUnknown(r, start, unknown_fields);
    }
    if (!ok) return r.status();
    if (!sub.ok()) return sub;
  }
  return base::Status();
}

void EngInputData::Merge(const EngInputData& src) {
  MergeMap(eng_param, src.eng_param);
  data_list.insert(data_list.end(), src.data_list.begin(), src.data_list.end());
  if (src.status != 0) status = src.status;
  if (src.sync_id != 0) sync_id = src.sync_id;
  unknown_fields += src.unknown_fields;
}

void EngInputData::DiscardUnknown() {
  unknown_fields.clear();
  for (MetaData& m : data_list) m.DiscardUnknown();
}

std::string EngInputData::String() const {
  std::string out;
  wire::AppendMapText(out, "eng_param", eng_param);
  for (const MetaData& m : data_list) {
    out += "data_list:<";
    m.AppendText(out);
    out += "> ";
  }
  TextEnum(out, "status", EngInputData_DataStatus_name(), status);
  TextInt(out, "sync_id", sync_id);
  wire::AppendUnknownText(out, unknown_fields);
  return out;
}

// ---------------------------------------------------------------- EngOutputData

size_t EngOutputData::ByteSize() const {
  size_t n = Int32Size(1, ret) + StringSize(2, err) + Int32Size(3, status);
  for (const MetaData& m : data_list) n += LenFieldSize(4, m.ByteSize());
  return n + unknown_fields.size();
}

std::string EngOutputData::Encode() const {
  std::string out(ByteSize(), '\0');
  wire::Writer w(out.data());
  WriteInt32(w, 1, ret);
  WriteString(w, 2, err);
  WriteInt32(w, 3, status);
  for (const MetaData& m : data_list) {
    w.Tag(4, kBytes);
    w.Varint(m.ByteSize());
    m.EncodeTo(w);
  }
  w.Raw(unknown_fields);
  return out;
}

base::Status EngOutputData::Decode(std::string_view bytes) {
  Clear();
  return MergeFrom(bytes);
}

base::Status EngOutputData::MergeFrom(std::string_view bytes) {
  static constexpr std::string_view kMsg = "EngOutputData";
  wire::Reader r(bytes);
  while (!r.done()) {
    const char* start = r.pos();
    int32_t field;
    int wt;
    if (!r.Key(kMsg, &field, &wt)) return r.status();
    bool ok;
    base::Status sub;
    switch (field) {
      case 1: ok = ReadInt32(r, wt, "Ret", ret); break;
      case 2: ok = ReadString(r, wt, "Err", err); break;
      case 3: ok = ReadEnum(r, wt, "Status", status); break;
      case 4: ok = ReadItem(r, wt, "DataList", data_list, &sub); break;
      default: ok = KeepUnknown(r, start, unknown_fields);
    }
    if (!ok) return r.status();
    if (!sub.ok()) return sub;
  }
  return base::Status();
}

void EngOutputData::Merge(const EngOutputData& src) {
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
  for (const MetaData& m : data_list) {
    out += "data_list:<";
    m.AppendText(out);
    out += "> ";
  }
  wire::AppendUnknownText(out, unknown_fields);
  return out;
}

}  // namespace vemor::protocol
