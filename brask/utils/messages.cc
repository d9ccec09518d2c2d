// Binary codec of the wire messages (see messages.h for the encoding choices).
#include "brask/utils/messages.h"

#include "base/format.h"
#include "brask/utils/wire_codec.h"

namespace brask::utils {
namespace {

using wire::Reader;

#define WIRE_RETURN_IF_ERROR(expr)       \
  do {                                   \
    base::Status wire_status_ = (expr);  \
    if (!wire_status_.ok()) return wire_status_; \
  } while (0)

constexpr char kErrNilItem[] = "proto: repeated field Data has nil element";

// Reads the tag of the next field of message `name` and checks it.
base::Status ReadTag(Reader& r, const char* name, int32_t* field, int* wire_type) {
  uint64_t tag;
  WIRE_RETURN_IF_ERROR(r.Varint(&tag));
  *field = static_cast<int32_t>(tag >> 3);
  *wire_type = static_cast<int>(tag & 7);
  if (*wire_type == wire::kEndGroup) {
    return base::Status(base::Sprintf("proto: %s: wiretype end group for non-group", name));
  }
  if (*field <= 0) {
    return base::Status(
        base::Sprintf("proto: %s: illegal tag %d (wire type %d)", name, *field, *wire_type));
  }
  return base::Status();
}

base::Status ReadText(Reader& r, int wire_type, const char* field, std::string* out) {
  if (wire_type != wire::kBytes) return wire::WrongWireType(wire_type, field);
  std::string_view s;
  WIRE_RETURN_IF_ERROR(r.LengthPrefixed(&s));
  out->assign(s);
  return base::Status();
}

base::Status ReadMap(Reader& r, int wire_type, const char* field, StringMap* m) {
  if (wire_type != wire::kBytes) return wire::WrongWireType(wire_type, field);
  std::string_view entry;
  WIRE_RETURN_IF_ERROR(r.LengthPrefixed(&entry));
  return wire::DecodeMapEntry(entry, m);
}

base::Status ReadSession(Reader& r, int wire_type, std::optional<Session>* s) {
  if (wire_type != wire::kBytes) return wire::WrongWireType(wire_type, "S");
  std::string_view body;
  WIRE_RETURN_IF_ERROR(r.LengthPrefixed(&body));
  if (!s->has_value()) s->emplace();
  return (*s)->Unmarshal(body);
}

base::Status ReadItem(Reader& r, int wire_type, DataList* list) {
  if (wire_type != wire::kBytes) return wire::WrongWireType(wire_type, "Data");
  std::string_view body;
  WIRE_RETURN_IF_ERROR(r.LengthPrefixed(&body));
  list->push_back(std::make_shared<DataMeta>());
  return list->back()->Unmarshal(body);
}

size_t TextSize(const std::string& s) { return s.empty() ? 0 : wire::BytesFieldSize(s.size()); }

uint8_t* PutText(uint8_t* p, uint8_t tag, const std::string& s) {
  return s.empty() ? p : wire::PutBytesField(p, tag, s);
}

size_t SessionFieldSize(const std::optional<Session>& s) {
  return s ? wire::BytesFieldSize(s->Size()) : 0;
}

uint8_t* PutSession(uint8_t* p, uint8_t tag, const std::optional<Session>& s) {
  if (!s) return p;
  *p++ = tag;
  p = wire::PutVarint(p, s->Size());
  auto n = s->MarshalTo(p);
  return p + *n;  // a Session always encodes
}

size_t ItemsSize(const DataList& list) {
  size_t n = 0;
  for (const auto& item : list) n += wire::BytesFieldSize(item ? item->Size() : 0);
  return n;
}

bool ItemsPresent(const DataList& list) {
  for (const auto& item : list) {
    if (!item) return false;
  }
  return true;
}

uint8_t* PutItems(uint8_t* p, uint8_t tag, const DataList& list) {
  for (const auto& item : list) {
    *p++ = tag;
    p = wire::PutVarint(p, item->Size());
    auto n = item->MarshalTo(p);
    p += *n;
  }
  return p;
}

template <typename M>
base::Result<std::string> MarshalMessage(const M& m) {
  std::string out(m.Size(), '\0');
  auto n = m.MarshalTo(reinterpret_cast<uint8_t*>(out.data()));
  if (!n.ok()) return n.status();
  return out;
}

}  // namespace

bool DataListEqual(const DataList& a, const DataList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    if (!a[i] || !b[i] || !(*a[i] == *b[i])) return false;
  }
  return true;
}

// ---- Session ----
size_t Session::Size() const { return TextSize(T) + TextSize(H) + wire::MapFieldSize(Sess); }

base::Result<size_t> Session::MarshalTo(uint8_t* buf) const {
  uint8_t* p = buf;
  p = PutText(p, 0x0A, T);
  p = PutText(p, 0x12, H);
  p = wire::PutMapField(p, 0x1A, Sess);
  return static_cast<size_t>(p - buf);
}

base::Result<std::string> Session::Marshal() const { return MarshalMessage(*this); }

base::Status Session::Unmarshal(std::string_view bytes) {
  Reader r(bytes);
  while (!r.done()) {
    int32_t field;
    int wt;
    WIRE_RETURN_IF_ERROR(ReadTag(r, "Session", &field, &wt));
    switch (field) {
      case 1: WIRE_RETURN_IF_ERROR(ReadText(r, wt, "T", &T)); break;
      case 2: WIRE_RETURN_IF_ERROR(ReadText(r, wt, "H", &H)); break;
      case 3: WIRE_RETURN_IF_ERROR(ReadMap(r, wt, "Sess", &Sess)); break;
      default: WIRE_RETURN_IF_ERROR(r.Skip(wt));
    }
  }
  return base::Status();
}

// ---- DataMeta ----
size_t DataMeta::Size() const { return TextSize(Data) + wire::MapFieldSize(Desc); }

base::Result<size_t> DataMeta::MarshalTo(uint8_t* buf) const {
  uint8_t* p = buf;
  p = PutText(p, 0x0A, Data);
  p = wire::PutMapField(p, 0x1A, Desc);
  return static_cast<size_t>(p - buf);
}

base::Result<std::string> DataMeta::Marshal() const { return MarshalMessage(*this); }

base::Status DataMeta::Unmarshal(std::string_view bytes) {
  Reader r(bytes);
  while (!r.done()) {
    int32_t field;
    int wt;
    WIRE_RETURN_IF_ERROR(ReadTag(r, "DataMeta", &field, &wt));
    switch (field) {
      case 1: WIRE_RETURN_IF_ERROR(ReadText(r, wt, "Data", &Data)); break;
      case 3: WIRE_RETURN_IF_ERROR(ReadMap(r, wt, "Desc", &Desc)); break;
      default: WIRE_RETURN_IF_ERROR(r.Skip(wt));
    }
  }
  return base::Status();
}

// ---- ReqData ----
size_t ReqData::Size() const {
  return TextSize(Op) + SessionFieldSize(S) + wire::MapFieldSize(Param) + ItemsSize(Data);
}

base::Result<size_t> ReqData::MarshalTo(uint8_t* buf) const {
  if (!ItemsPresent(Data)) return base::Status(kErrNilItem);
  uint8_t* p = buf;
  p = PutText(p, 0x0A, Op);
  p = PutSession(p, 0x12, S);
  p = wire::PutMapField(p, 0x1A, Param);
  p = PutItems(p, 0x22, Data);
  return static_cast<size_t>(p - buf);
}

base::Result<std::string> ReqData::Marshal() const { return MarshalMessage(*this); }

base::Status ReqData::Unmarshal(std::string_view bytes) {
  Reader r(bytes);
  while (!r.done()) {
    int32_t field;
    int wt;
    WIRE_RETURN_IF_ERROR(ReadTag(r, "ReqData", &field, &wt));
    switch (field) {
      case 1: WIRE_RETURN_IF_ERROR(ReadText(r, wt, "Op", &Op)); break;
      case 2: WIRE_RETURN_IF_ERROR(ReadSession(r, wt, &S)); break;
      case 3: WIRE_RETURN_IF_ERROR(ReadMap(r, wt, "Param", &Param)); break;
      case 4: WIRE_RETURN_IF_ERROR(ReadItem(r, wt, &Data)); break;
      default: WIRE_RETURN_IF_ERROR(r.Skip(wt));
    }
  }
  return base::Status();
}

ReqData ReqData::Clone() const {
  ReqData c = *this;
  for (auto& item : c.Data) {
    if (item) item = std::make_shared<DataMeta>(*item);
  }
  return c;
}

// ---- ResData ----
size_t ResData::Size() const {
  size_t n = Code != 0 ? 1 + wire::VarintSize(static_cast<uint64_t>(static_cast<int64_t>(Code))) : 0;
  return n + TextSize(ErrorInfo) + SessionFieldSize(S) + wire::MapFieldSize(Param) +
         ItemsSize(Data);
}

base::Result<size_t> ResData::MarshalTo(uint8_t* buf) const {
  if (!ItemsPresent(Data)) return base::Status(kErrNilItem);
  uint8_t* p = buf;
  if (Code != 0) {
    *p++ = 0x08;
    // int32 is sign-extended to 64 bits: a negative code takes ten bytes.
    p = wire::PutVarint(p, static_cast<uint64_t>(static_cast<int64_t>(Code)));
  }
  p = PutText(p, 0x12, ErrorInfo);
  p = PutSession(p, 0x1A, S);
  p = wire::PutMapField(p, 0x22, Param);
  p = PutItems(p, 0x2A, Data);
  return static_cast<size_t>(p - buf);
}

base::Result<std::string> ResData::Marshal() const { return MarshalMessage(*this); }

base::Status ResData::Unmarshal(std::string_view bytes) {
  Reader r(bytes);
  while (!r.done()) {
    int32_t field;
    int wt;
    WIRE_RETURN_IF_ERROR(ReadTag(r, "ResData", &field, &wt));
    switch (field) {
      case 1: {
        if (wt != wire::kVarint) return wire::WrongWireType(wt, "Code");
        uint64_t v;
        WIRE_RETURN_IF_ERROR(r.Varint(&v));
        Code = static_cast<int32_t>(static_cast<uint32_t>(v));  // the low 32 bits
        break;
      }
      case 2: WIRE_RETURN_IF_ERROR(ReadText(r, wt, "ErrorInfo", &ErrorInfo)); break;
      case 3: WIRE_RETURN_IF_ERROR(ReadSession(r, wt, &S)); break;
      case 4: WIRE_RETURN_IF_ERROR(ReadMap(r, wt, "Param", &Param)); break;
      case 5: WIRE_RETURN_IF_ERROR(ReadItem(r, wt, &Data)); break;
      default: WIRE_RETURN_IF_ERROR(r.Skip(wt));
    }
  }
  return base::Status();
}

ResData ResData::Clone() const {
  ResData c = *this;
  for (auto& item : c.Data) {
    if (item) item = std::make_shared<DataMeta>(*item);
  }
  return c;
}

// ---- Request ----
size_t Request::Size() const { return TextSize(Query) + TextSize(Headers) + TextSize(Body); }

base::Result<size_t> Request::MarshalTo(uint8_t* buf) const {
  uint8_t* p = buf;
  p = PutText(p, 0x0A, Query);
  p = PutText(p, 0x12, Headers);
  p = PutText(p, 0x1A, Body);
  return static_cast<size_t>(p - buf);
}

base::Result<std::string> Request::Marshal() const { return MarshalMessage(*this); }

base::Status Request::Unmarshal(std::string_view bytes) {
  Reader r(bytes);
  while (!r.done()) {
    int32_t field;
    int wt;
    WIRE_RETURN_IF_ERROR(ReadTag(r, "Request", &field, &wt));
    switch (field) {
      case 1: WIRE_RETURN_IF_ERROR(ReadText(r, wt, "Query", &Query)); break;
      case 2: WIRE_RETURN_IF_ERROR(ReadText(r, wt, "Headers", &Headers)); break;
      case 3: WIRE_RETURN_IF_ERROR(ReadText(r, wt, "Body", &Body)); break;
      default: WIRE_RETURN_IF_ERROR(r.Skip(wt));
    }
  }
  return base::Status();
}

// ---- Response ----
size_t Response::Size() const { return TextSize(Headers) + TextSize(Body); }

base::Result<size_t> Response::MarshalTo(uint8_t* buf) const {
  uint8_t* p = buf;
  p = PutText(p, 0x0A, Headers);
  p = PutText(p, 0x12, Body);
  return static_cast<size_t>(p - buf);
}

base::Result<std::string> Response::Marshal() const { return MarshalMessage(*this); }

base::Status Response::Unmarshal(std::string_view bytes) {
  Reader r(bytes);
  while (!r.done()) {
    int32_t field;
    int wt;
    WIRE_RETURN_IF_ERROR(ReadTag(r, "Response", &field, &wt));
    switch (field) {
      case 1: WIRE_RETURN_IF_ERROR(ReadText(r, wt, "Headers", &Headers)); break;
      case 2: WIRE_RETURN_IF_ERROR(ReadText(r, wt, "Body", &Body)); break;
      default: WIRE_RETURN_IF_ERROR(r.Skip(wt));
    }
  }
  return base::Status();
}

// ---- getters over absent messages ----
namespace {
const std::string& EmptyText() {
  static const std::string* empty = new std::string();
  return *empty;
}
}  // namespace

const std::string& GetT(const Session* m) { return m ? m->T : EmptyText(); }
const std::string& GetH(const Session* m) { return m ? m->H : EmptyText(); }
const std::string& GetOp(const ReqData* m) { return m ? m->Op : EmptyText(); }
const Session* GetS(const ReqData* m) { return m ? m->GetS() : nullptr; }
const Session* GetS(const ResData* m) { return m ? m->GetS() : nullptr; }
int32_t GetCode(const ResData* m) { return m ? m->Code : 0; }
const std::string& GetErrorInfo(const ResData* m) { return m ? m->ErrorInfo : EmptyText(); }

}  // namespace brask::utils
