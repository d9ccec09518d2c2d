// Binary codec of the wire messages (see messages.h for the encoding choices).
#include "brask/utils/messages.h"

#include "brask/utils/wire_codec.h"

namespace brask::utils {
namespace {

using wire::Reader;
using wire::Writer;

constexpr char kErrNilItem[] = "proto: repeated field Data has nil element";

bool ReadSession(Reader& r, int wire_type, std::optional<Session>* s) {
  std::string_view body;
  if (!wire::ReadMessageBytes(r, wire_type, "S", &body)) return false;
  if (!s->has_value()) s->emplace();
  base::Status st = (*s)->Unmarshal(body);
  return st.ok() || r.Fail(std::move(st));
}

bool ReadItem(Reader& r, int wire_type, DataList* list) {
  std::string_view body;
  if (!wire::ReadMessageBytes(r, wire_type, "Data", &body)) return false;
  list->push_back(std::make_shared<DataMeta>());
  base::Status st = list->back()->Unmarshal(body);
  return st.ok() || r.Fail(std::move(st));
}

// Decodes the fields of message `name`; unknown fields are dropped.
template <typename ReadField>
base::Status DecodeFields(std::string_view bytes, std::string_view name, ReadField&& read_field) {
  return wire::DecodeFields(bytes, name, wire::kFrameworkDialect, read_field);
}

// A nested message: always written when present (even empty).
template <typename M>
void WriteMessage(Writer& w, int field, const M& m) {
  w.Tag(field, wire::kBytes);
  w.Varint(m.Size());
  // Session and DataMeta always encode.
  w.Advance(*m.MarshalTo(reinterpret_cast<uint8_t*>(w.pos())));
}

size_t SessionFieldSize(int field, const std::optional<Session>& s) {
  return s ? wire::LenFieldSize(field, s->Size()) : 0;
}

size_t ItemsSize(int field, const DataList& list) {
  size_t n = 0;
  for (const auto& item : list) n += wire::LenFieldSize(field, item ? item->Size() : 0);
  return n;
}

bool ItemsPresent(const DataList& list) {
  for (const auto& item : list) {
    if (!item) return false;
  }
  return true;
}

void WriteItems(Writer& w, int field, const DataList& list) {
  for (const auto& item : list) WriteMessage(w, field, *item);
}

size_t Written(const Writer& w, const uint8_t* buf) {
  return static_cast<size_t>(reinterpret_cast<const uint8_t*>(w.pos()) - buf);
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
size_t Session::Size() const {
  return wire::StringSize(1, T) + wire::StringSize(2, H) + wire::StringMapSize(3, Sess);
}

base::Result<size_t> Session::MarshalTo(uint8_t* buf) const {
  Writer w(buf);
  wire::WriteString(w, 1, T);
  wire::WriteString(w, 2, H);
  wire::WriteStringMap(w, 3, Sess);
  return Written(w, buf);
}

base::Result<std::string> Session::Marshal() const { return MarshalMessage(*this); }

base::Status Session::Unmarshal(std::string_view bytes) {
  static constexpr std::string_view kMsg = "Session";
  return DecodeFields(bytes, kMsg, [&](Reader& r, int32_t field, int wt) {
    switch (field) {
      case 1:
        return wire::ReadString(r, wt, "T", T);
      case 2:
        return wire::ReadString(r, wt, "H", H);
      case 3:
        return wire::ReadMapEntry(r, wt, kMsg, "Sess", Sess);
      default:
        return r.Skip();
    }
  });
}

// ---- DataMeta ----
size_t DataMeta::Size() const { return wire::StringSize(1, Data) + wire::StringMapSize(3, Desc); }

base::Result<size_t> DataMeta::MarshalTo(uint8_t* buf) const {
  Writer w(buf);
  wire::WriteString(w, 1, Data);
  wire::WriteStringMap(w, 3, Desc);
  return Written(w, buf);
}

base::Result<std::string> DataMeta::Marshal() const { return MarshalMessage(*this); }

base::Status DataMeta::Unmarshal(std::string_view bytes) {
  static constexpr std::string_view kMsg = "DataMeta";
  return DecodeFields(bytes, kMsg, [&](Reader& r, int32_t field, int wt) {
    switch (field) {
      case 1:
        return wire::ReadString(r, wt, "Data", Data);
      case 3:
        return wire::ReadMapEntry(r, wt, kMsg, "Desc", Desc);
      default:
        return r.Skip();
    }
  });
}

// ---- ReqData ----
size_t ReqData::Size() const {
  return wire::StringSize(1, Op) + SessionFieldSize(2, S) + wire::StringMapSize(3, Param) +
         ItemsSize(4, Data);
}

base::Result<size_t> ReqData::MarshalTo(uint8_t* buf) const {
  if (!ItemsPresent(Data)) return base::Status(kErrNilItem);
  Writer w(buf);
  wire::WriteString(w, 1, Op);
  if (S) WriteMessage(w, 2, *S);
  wire::WriteStringMap(w, 3, Param);
  WriteItems(w, 4, Data);
  return Written(w, buf);
}

base::Result<std::string> ReqData::Marshal() const { return MarshalMessage(*this); }

base::Status ReqData::Unmarshal(std::string_view bytes) {
  static constexpr std::string_view kMsg = "ReqData";
  return DecodeFields(bytes, kMsg, [&](Reader& r, int32_t field, int wt) {
    switch (field) {
      case 1:
        return wire::ReadString(r, wt, "Op", Op);
      case 2:
        return ReadSession(r, wt, &S);
      case 3:
        return wire::ReadMapEntry(r, wt, kMsg, "Param", Param);
      case 4:
        return ReadItem(r, wt, &Data);
      default:
        return r.Skip();
    }
  });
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
  return wire::Int32Size(1, Code) + wire::StringSize(2, ErrorInfo) + SessionFieldSize(3, S) +
         wire::StringMapSize(4, Param) + ItemsSize(5, Data);
}

base::Result<size_t> ResData::MarshalTo(uint8_t* buf) const {
  if (!ItemsPresent(Data)) return base::Status(kErrNilItem);
  Writer w(buf);
  wire::WriteInt32(w, 1, Code);  // sign-extended: a negative code takes ten bytes
  wire::WriteString(w, 2, ErrorInfo);
  if (S) WriteMessage(w, 3, *S);
  wire::WriteStringMap(w, 4, Param);
  WriteItems(w, 5, Data);
  return Written(w, buf);
}

base::Result<std::string> ResData::Marshal() const { return MarshalMessage(*this); }

base::Status ResData::Unmarshal(std::string_view bytes) {
  static constexpr std::string_view kMsg = "ResData";
  return DecodeFields(bytes, kMsg, [&](Reader& r, int32_t field, int wt) {
    switch (field) {
      case 1:
        return wire::ReadInt32(r, wt, "Code", Code);  // the low 32 bits
      case 2:
        return wire::ReadString(r, wt, "ErrorInfo", ErrorInfo);
      case 3:
        return ReadSession(r, wt, &S);
      case 4:
        return wire::ReadMapEntry(r, wt, kMsg, "Param", Param);
      case 5:
        return ReadItem(r, wt, &Data);
      default:
        return r.Skip();
    }
  });
}

ResData ResData::Clone() const {
  ResData c = *this;
  for (auto& item : c.Data) {
    if (item) item = std::make_shared<DataMeta>(*item);
  }
  return c;
}

// ---- Request ----
size_t Request::Size() const {
  return wire::StringSize(1, Query) + wire::StringSize(2, Headers) + wire::StringSize(3, Body);
}

base::Result<size_t> Request::MarshalTo(uint8_t* buf) const {
  Writer w(buf);
  wire::WriteString(w, 1, Query);
  wire::WriteString(w, 2, Headers);
  wire::WriteString(w, 3, Body);
  return Written(w, buf);
}

base::Result<std::string> Request::Marshal() const { return MarshalMessage(*this); }

base::Status Request::Unmarshal(std::string_view bytes) {
  return DecodeFields(bytes, "Request", [&](Reader& r, int32_t field, int wt) {
    switch (field) {
      case 1:
        return wire::ReadString(r, wt, "Query", Query);
      case 2:
        return wire::ReadString(r, wt, "Headers", Headers);
      case 3:
        return wire::ReadString(r, wt, "Body", Body);
      default:
        return r.Skip();
    }
  });
}

// ---- Response ----
size_t Response::Size() const { return wire::StringSize(1, Headers) + wire::StringSize(2, Body); }

base::Result<size_t> Response::MarshalTo(uint8_t* buf) const {
  Writer w(buf);
  wire::WriteString(w, 1, Headers);
  wire::WriteString(w, 2, Body);
  return Written(w, buf);
}

base::Result<std::string> Response::Marshal() const { return MarshalMessage(*this); }

base::Status Response::Unmarshal(std::string_view bytes) {
  return DecodeFields(bytes, "Response", [&](Reader& r, int32_t field, int wt) {
    switch (field) {
      case 1:
        return wire::ReadString(r, wt, "Headers", Headers);
      case 2:
        return wire::ReadString(r, wt, "Body", Body);
      default:
        return r.Skip();
    }
  });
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
