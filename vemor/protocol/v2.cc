/*
 * Moves four nested records to and from proto3 wire bytes and renders them as compact text and
 * JSON. Encoding asks ByteSize for the exact length, then writes the fields into a buffer of that
 * length, so the two field lists must agree. Decoding clears the record and lets MergeFrom hand
 * each field by number to a reader; unrecognised fields collect in unknown_fields, which the
 * encoders write last. LoaderInput and LoaderOutput hold Payloads, a Payload may hold a MetaDesc,
 * and merging, discarding and printing follow that nesting. The last part reads typed values out
 * of a MetaDesc's string attributes.
 */
#include "vemor/protocol/v2.h"

#include <limits>

#include "base/map_find.h"
#include "vemor/protocol/message_util.h"
#include "vemor/protocol/wire.h"

namespace vemor::protocol {

using namespace detail;  // NOLINT: codec helpers of this folder

// The decimal fallback keeps values outside the table printable: a dataType of 9 comes out as "9".
std::string EnumName(const std::map<int32_t, std::string>& table, int32_t v) {
  auto it = table.find(v);
  return it != table.end() ? it->second : std::to_string(v);
}

const std::map<int32_t, std::string>& MetaDesc_DataType_name() {
  // Built on the first call, which C++ makes thread-safe, and kept until the program ends, so
  // callers may hold the reference. The numbers must match MetaDesc::DataType.
  static const std::map<int32_t, std::string> k{
      {0, "TEXT"}, {1, "AUDIO"}, {2, "IMAGE"}, {3, "VIDEO"}, {4, "OTHER"}};
  return k;
}
const std::map<std::string, int32_t>& MetaDesc_DataType_value() {
  // Derived from the name table, so an entry added there is covered in both directions.
  static const auto k = InvertNames(MetaDesc_DataType_name());
  return k;
}
const std::map<int32_t, std::string>& LoaderInput_SessState_name() {
  static const std::map<int32_t, std::string> k{{0, "STREAM"}, {1, "ONCE"}};
  return k;
}
const std::map<std::string, int32_t>& LoaderInput_SessState_value() {
  static const auto k = InvertNames(LoaderInput_SessState_name());
  return k;
}
const std::map<int32_t, std::string>& LoaderOutput_RespStatus_name() {
  // The numbers must match RespStatus. ONCE is 3 here but 1 in the SessState table, so the two
  // tables cannot stand in for each other.
  static const std::map<int32_t, std::string> k{
      {0, "BEGIN"}, {1, "CONTINUE"}, {2, "END"}, {3, "ONCE"}};
  return k;
}
const std::map<std::string, int32_t>& LoaderOutput_RespStatus_value() {
  static const auto k = InvertNames(LoaderOutput_RespStatus_name());
  return k;
}

// ---------------------------------------------------------------- MetaDesc

size_t MetaDesc::ByteSize() const {
  // Must count exactly what EncodeTo writes. A name of "a" and nothing else takes three bytes:
  // key, length, character. The unknown fields are already encoded with their keys, so their plain
  // size is added.
  return StringSize(1, name) + Int32Size(2, dataType) + wire::StringMapSize(3, attribute) +
         unknown_fields.size();
}

// Writes at the writer's current position instead of returning bytes, so that an enclosing message
// can place this record inside its own buffer.
void MetaDesc::EncodeTo(wire::Writer& w) const {
  WriteString(w, 1, name);
  WriteInt32(w, 2, dataType);
  wire::WriteStringMap(w, 3, attribute);
  w.Raw(unknown_fields);
}

std::string MetaDesc::Encode() const { return EncodeMessage(*this); }

base::Status MetaDesc::Decode(std::string_view bytes) {
  // The old content is gone even if decoding then fails. A caller that still needs it must decode
  // into another record.
  Clear();
  return MergeFrom(bytes);
}

base::Status MetaDesc::MergeFrom(std::string_view bytes) {
  static constexpr std::string_view kMsg = "MetaDesc";
  return DecodeFields(bytes, kMsg, [&](wire::Reader& r, int32_t field, int wt) {
    switch (field) {
      case 1:
        // The quoted name goes into error texts such as "proto: wrong wireType = 0 for field
        // Name", so changing its spelling changes what callers see.
        return ReadString(r, wt, "Name", name);
      case 2:
        return ReadEnum(r, wt, "DataType", dataType);
      case 3:
        return ReadMapEntry(r, wt, kMsg, "Attribute", attribute);
      default:
        return KeepUnknown(r, unknown_fields);
    }
  });
}

// A default value in src looks the same as an absent one and so overwrites nothing: merging TEXT
// onto AUDIO leaves AUDIO. For a key present in both maps, the value from src wins.
void MetaDesc::Merge(const MetaDesc& src) {
  if (!src.name.empty()) name = src.name;
  if (src.dataType != 0) dataType = src.dataType;
  MergeMap(attribute, src.attribute);
  // Encoded fields can simply be joined, because a run of fields followed by another run is again
  // a valid run of fields.
  unknown_fields += src.unknown_fields;
}

void MetaDesc::AppendText(std::string& out) const {
  TextString(out, "name", name);
  TextEnum(out, "dataType", MetaDesc_DataType_name(), dataType);
  wire::AppendMapText(out, "attribute", attribute);
  wire::AppendUnknownText(out, unknown_fields);
}

std::string MetaDesc::String() const {
  std::string out;
  AppendText(out);
  return out;
}

// Unlike the text form, this gives dataType as a number and leaves unknown_fields out.
void MetaDesc::AppendJson(std::string& out) const {
  JsonObject o(out);
  o.String("name", name);
  o.Int("dataType", dataType);
  o.Map("attribute", attribute);
  o.End();
}

// ---------------------------------------------------------------- Payload

const MetaDesc& Payload::GetMeta() const {
  static const MetaDesc kEmpty;
  return meta ? *meta : kEmpty;
}

size_t Payload::ByteSize() const {
  // Presence decides here, not content, so a description that is present but empty still goes
  // through the size and write calls.
  return (meta ? LenFieldSize(1, meta->ByteSize()) : 0) + StringSize(2, data) +
         unknown_fields.size();
}

void Payload::EncodeTo(wire::Writer& w) const {
  if (meta) WriteMessage(w, 1, *meta);
  WriteString(w, 2, data);
  w.Raw(unknown_fields);
}

std::string Payload::Encode() const { return EncodeMessage(*this); }

base::Status Payload::Decode(std::string_view bytes) {
  Clear();
  return MergeFrom(bytes);
}

base::Status Payload::MergeFrom(std::string_view bytes) {
  static constexpr std::string_view kMsg = "Payload";
  // Returning the existing description makes a second occurrence of field 1 merge into the first:
  // {name "a"} followed by {dataType AUDIO} yields both. The explicit reference return type
  // matters, since a deduced one would hand the reader a copy. As a callable, it creates meta only
  // when field 1 turns up.
  const auto present_meta = [&]() -> MetaDesc& { return meta ? *meta : meta.emplace(); };
  return DecodeFields(bytes, kMsg, [&](wire::Reader& r, int32_t field, int wt) {
    switch (field) {
      case 1:
        return ReadNested(r, wt, "Meta", present_meta);
      case 2:
        return ReadString(r, wt, "Data", data);
      default:
        return KeepUnknown(r, unknown_fields);
    }
  });
}

void Payload::Merge(const Payload& src) {
  if (src.meta) {
    // Created even when src.meta is empty, so that its presence carries over too.
    if (!meta) meta.emplace();
    meta->Merge(*src.meta);
  }
  if (!src.data.empty()) data = src.data;
  unknown_fields += src.unknown_fields;
}

void Payload::DiscardUnknown() {
  unknown_fields.clear();
  // The description keeps unknown bytes of its own, which clearing this record's string would not
  // reach.
  if (meta) meta->DiscardUnknown();
}

void Payload::AppendText(std::string& out) const {
  if (meta) TextMessage(out, "meta", *meta);
  TextString(out, "data", data);
  wire::AppendUnknownText(out, unknown_fields);
}

std::string Payload::String() const {
  std::string out;
  AppendText(out);
  return out;
}

void Payload::AppendJson(std::string& out, bool payload_bytes) const {
  JsonObject o(out);
  if (meta) {
    o.Key("meta");
    // The key goes through o and the value straight into out, the same string o writes to, so Key
    // must come immediately before it.
    meta->AppendJson(out);
  }
  if (payload_bytes) {
    o.Bytes("data", data);
  } else {
    // Zero is a default and is left out, so a payload without data shows no "size" at all.
    o.Int("size", static_cast<int64_t>(data.size()));
  }
  o.End();
}

namespace {
// `o` must have been built on `out`: the key is written through the one and the elements through
// the other. An empty list writes nothing, as with other defaults.
void PayloadsJson(JsonObject& o, std::string& out, const std::vector<Payload>& pl, bool bytes) {
  if (pl.empty()) return;
  o.Key("pl");
  out += '[';
  for (size_t i = 0; i < pl.size(); ++i) {
    if (i) out += ',';
    pl[i].AppendJson(out, bytes);
  }
  out += ']';
}
}  // namespace

// ---------------------------------------------------------------- LoaderInput

size_t LoaderInput::ByteSize() const {
  return StringSize(1, serviceId) + StringSize(2, serviceName) + Int32Size(3, state) +
         wire::StringMapSize(4, headers) + wire::StringMapSize(5, params) +
         RepeatedSize(6, expect) + RepeatedSize(7, pl) + Int32Size(8, sync_id) +
         unknown_fields.size();
}

std::string LoaderInput::Encode() const {
  // The writer receives only a start pointer and no length. If ByteSize counted too little, the
  // writes below would run past the end; if too much, zero bytes would trail the message.
  std::string out(ByteSize(), '\0');
  wire::Writer w(out.data());
  WriteString(w, 1, serviceId);
  WriteString(w, 2, serviceName);
  WriteInt32(w, 3, state);
  wire::WriteStringMap(w, 4, headers);
  wire::WriteStringMap(w, 5, params);
  WriteRepeated(w, 6, expect);
  WriteRepeated(w, 7, pl);
  WriteInt32(w, 8, sync_id);
  w.Raw(unknown_fields);
  return out;
}

base::Status LoaderInput::Decode(std::string_view bytes) {
  Clear();
  return MergeFrom(bytes);
}

base::Status LoaderInput::MergeFrom(std::string_view bytes) {
  static constexpr std::string_view kMsg = "LoaderInput";
  return DecodeFields(bytes, kMsg, [&](wire::Reader& r, int32_t field, int wt) {
    switch (field) {
      case 1:
        return ReadString(r, wt, "ServiceId", serviceId);
      case 2:
        return ReadString(r, wt, "ServiceName", serviceName);
      case 3:
        return ReadEnum(r, wt, "State", state);
      case 4:
        // Takes the message name as well, because a bad tag inside a map entry is reported under
        // the enclosing message, as in "proto: LoaderInput: wiretype end group for non-group".
        return ReadMapEntry(r, wt, kMsg, "Headers", headers);
      case 5:
        return ReadMapEntry(r, wt, kMsg, "Params", params);
      case 6:
        // Each occurrence adds an element, whereas repeated occurrences of a payload's single
        // description merge into one.
        return ReadRepeated(r, wt, "Expect", expect);
      case 7:
        return ReadRepeated(r, wt, "Pl", pl);
      case 8:
        return ReadInt32(r, wt, "SyncId", sync_id);
      default:
        return KeepUnknown(r, unknown_fields);
    }
  });
}

// Lists grow, maps are overlaid key by key, and single values are replaced only by non-default
// ones. Merging STREAM onto ONCE therefore leaves ONCE.
void LoaderInput::Merge(const LoaderInput& src) {
  if (!src.serviceId.empty()) serviceId = src.serviceId;
  if (!src.serviceName.empty()) serviceName = src.serviceName;
  if (src.state != 0) state = src.state;
  MergeMap(headers, src.headers);
  MergeMap(params, src.params);
  expect.insert(expect.end(), src.expect.begin(), src.expect.end());
  pl.insert(pl.end(), src.pl.begin(), src.pl.end());
  if (src.sync_id != 0) sync_id = src.sync_id;
  unknown_fields += src.unknown_fields;
}

void LoaderInput::DiscardUnknown() {
  unknown_fields.clear();
  // Walks the nested records as well, so that the next Encode writes known fields only, at all
  // levels.
  for (MetaDesc& e : expect) e.DiscardUnknown();
  for (Payload& p : pl) p.DiscardUnknown();
}

std::string LoaderInput::String() const {
  std::string out;
  TextString(out, "serviceId", serviceId);
  TextString(out, "serviceName", serviceName);
  TextEnum(out, "state", LoaderInput_SessState_name(), state);
  wire::AppendMapText(out, "headers", headers);
  wire::AppendMapText(out, "params", params);
  TextRepeated(out, "expect", expect);
  TextRepeated(out, "pl", pl);
  TextInt(out, "sync_id", sync_id);
  wire::AppendUnknownText(out, unknown_fields);
  return out;
}

std::string LoaderInput::Json(bool payload_bytes) const {
  std::string out;
  JsonObject o(out);
  o.String("serviceId", serviceId);
  o.String("serviceName", serviceName);
  o.Int("state", state);
  o.Map("headers", headers);
  o.Map("params", params);
  o.List("expect", expect);
  // Payloads need their own helper because payload_bytes has to reach each one.
  PayloadsJson(o, out, pl, payload_bytes);
  o.Int("sync_id", sync_id);
  o.End();
  return out;
}

// ---------------------------------------------------------------- LoaderOutput

size_t LoaderOutput::ByteSize() const {
  // A negative code is sign-extended to 64 bits, so -1 takes ten bytes plus the key.
  return StringSize(1, serviceId) + Int32Size(2, code) + StringSize(3, err) + Int32Size(4, status) +
         RepeatedSize(5, pl) + unknown_fields.size();
}

std::string LoaderOutput::Encode() const {
  std::string out(ByteSize(), '\0');
  wire::Writer w(out.data());
  WriteString(w, 1, serviceId);
  WriteInt32(w, 2, code);
  WriteString(w, 3, err);
  WriteInt32(w, 4, status);
  WriteRepeated(w, 5, pl);
  w.Raw(unknown_fields);
  return out;
}

base::Status LoaderOutput::Decode(std::string_view bytes) {
  Clear();
  return MergeFrom(bytes);
}

base::Status LoaderOutput::MergeFrom(std::string_view bytes) {
  static constexpr std::string_view kMsg = "LoaderOutput";
  return DecodeFields(bytes, kMsg, [&](wire::Reader& r, int32_t field, int wt) {
    switch (field) {
      case 1:
        return ReadString(r, wt, "ServiceId", serviceId);
      case 2:
        return ReadInt32(r, wt, "Code", code);
      case 3:
        return ReadString(r, wt, "Err", err);
      case 4:
        return ReadEnum(r, wt, "Status", status);
      case 5:
        return ReadRepeated(r, wt, "Pl", pl);
      default:
        return KeepUnknown(r, unknown_fields);
    }
  });
}

void LoaderOutput::Merge(const LoaderOutput& src) {
  if (!src.serviceId.empty()) serviceId = src.serviceId;
  // Zero cannot reset an earlier code: merging 0 onto 10110 leaves 10110.
  if (src.code != 0) code = src.code;
  if (!src.err.empty()) err = src.err;
  if (src.status != 0) status = src.status;
  pl.insert(pl.end(), src.pl.begin(), src.pl.end());
  unknown_fields += src.unknown_fields;
}

void LoaderOutput::DiscardUnknown() {
  unknown_fields.clear();
  for (Payload& p : pl) p.DiscardUnknown();
}

std::string LoaderOutput::String() const {
  std::string out;
  TextString(out, "serviceId", serviceId);
  TextInt(out, "code", code);
  TextString(out, "err", err);
  TextEnum(out, "status", LoaderOutput_RespStatus_name(), status);
  TextRepeated(out, "pl", pl);
  wire::AppendUnknownText(out, unknown_fields);
  return out;
}

std::string LoaderOutput::Json(bool payload_bytes) const {
  std::string out;
  JsonObject o(out);
  o.String("serviceId", serviceId);
  o.Int("code", code);
  o.String("err", err);
  o.Int("status", status);
  PayloadsJson(o, out, pl, payload_bytes);
  o.End();
  return out;
}

// ---------------------------------------------------------------- attributes

int64_t ParseAttrInt(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  // Covers the empty text (0 == 0) as well as a lone sign (1 == 1).
  if (i == s.size()) return 0;
  uint64_t v = 0;
  bool over = false;
  // 2^63, the magnitude of the smallest int64_t and one more than the largest.
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  for (; i < s.size(); ++i) {
    // Still checked after an overflow, so a long run of digits ending in a letter reads as 0 and
    // not as a bound.
    if (s[i] < '0' || s[i] > '9') return 0;
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    if (!over) {
      // Tests before multiplying, so v cannot wrap. After the prefix 922337203685477580, a digit 8
      // is accepted and gives exactly kLimit; for a digit 9 the quotient is 922337203685477579, so
      // the number counts as over.
      if (v > (kLimit - d) / 10) {
        over = true;
      } else {
        v = v * 10 + d;  // stays at or below kLimit
      }
    }
  }
  if (neg) {
    // Equality is handled here as well, since kLimit cannot be negated as a positive int64_t.
    if (over || v >= kLimit) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(v);
  }
  if (over || v >= kLimit) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}

std::string AttrText(const std::map<std::string, std::string>& m, std::string_view key) {
  const std::string* v = base::FindText(m, key);
  return v ? *v : std::string();
}

namespace {
int64_t AttrInt(const std::map<std::string, std::string>& m, std::string_view key) {
  const std::string* v = base::FindText(m, key);
  return v ? ParseAttrInt(*v) : 0;
}
}  // namespace

AllAttr GetAllAttr(const MetaDesc& desc) {
  const auto& a = desc.attribute;
  // Read ahead of the switch because the four typed records share these two. The records below are
  // filled by position, so arguments must follow the member order in the header; two swapped
  // strings would still compile.
  const int64_t seq = AttrInt(a, kAttrSeq);
  const int64_t status = AttrInt(a, kAttrStatus);
  switch (desc.dataType) {
    case MetaDesc::TEXT:
      return TextAttr{AttrText(a, kAttrEncoding), AttrText(a, kAttrCompress), seq, status};
    case MetaDesc::AUDIO:
      return AudioAttr{AttrText(a, kAttrEncoding),
                       AttrText(a, kAttrSampleRate),
                       AttrText(a, kAttrFrameSize),
                       AttrInt(a, kAttrChannels),
                       AttrInt(a, kAttrBitDepth),
                       seq,
                       status};
    case MetaDesc::IMAGE:
      return ImageAttr{AttrText(a, kAttrEncoding), seq, status};
    case MetaDesc::VIDEO:
      return VideoAttr{AttrText(a, kAttrEncoding),
                       AttrText(a, kAttrFrameRate),
                       AttrText(a, kAttrWidth),
                       AttrText(a, kAttrHeight),
                       seq,
                       status};
    default:
      return std::monostate{};
  }
}

// Works for any data type, including those for which GetAllAttr returns monostate, and passes the
// type on as its plain number.
BaseAttr GetBaseAttr(const MetaDesc& desc) {
  return BaseAttr{desc.name, desc.dataType, AttrInt(desc.attribute, kAttrSeq),
                  AttrInt(desc.attribute, kAttrStatus)};
}

}  // namespace vemor::protocol
