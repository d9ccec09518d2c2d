/*
 * Turns the message service's records into BinaryProtocol calls and back, and into text. One
 * generic codec does the work: a record's Fields() hands each member to a visitor, and the
 * member's C++ type decides at compile time how it is written, read or printed. Nested records and
 * lists recurse through the same templates, and a failure travels back up as an Error that gains a
 * prefix at many of the levels it passes. The rest is the name tables of the two enumerations, the
 * construction of Error values that need the full exception record, and the instantiations that
 * give the record types their Write, Read and String.
 */
#include "calc/internal/rmq_adapter/records.h"

#include <type_traits>
#include <utility>

namespace calc::rmq_adapter {

// The type number is the exception's ID, so a report with ID 33006 gives type() 33006 and a text
// containing MTR_TOPIC_NOT_EXITST. The record is copied once to the heap as const; copies of the
// Error share it, and the caller's e need not outlive the call.
Error Error::Service(const MTRRPCException& e) {
  Error err(ErrorKind::kService, static_cast<int>(e.ID), e.String());
  err.rpc_ = std::make_shared<const MTRRPCException>(e);
  return err;
}

// The result is built from kind, type and text only, so rpc_ is not carried over. A service error
// comes out plain, with type 0 and a null rpc_exception(); a caller that needs the exception
// record must take it before adding a prefix.
Error Error::Prepend(std::string_view prefix) const {
  // Success passes through untouched, otherwise a prefix would turn it into a failure.
  if (ok()) return *this;
  std::string text = std::string(prefix) + text_;
  switch (kind_) {
    case ErrorKind::kTransport:
    case ErrorKind::kProtocol:
    case ErrorKind::kApplication:
      return Error(kind_, type_, std::move(text));
    default:
      return Plain(std::move(text));
  }
}

namespace {

// ---- enumeration names ----

struct Named {
  // Wide enough for both enumerations, so that one pair of lookup functions serves both tables.
  int64_t value;
  std::string_view name;
};

constexpr Named kProtocolNames[] = {{0, "RAW"}, {1, "PERSONALIZED"}};

// Must list the same values as MTRRPCErrorCode in records.h. A value left out here prints as
// "<UNSET>" and cannot be parsed. The spellings, odd ones included, are the exact text that
// parsing accepts, so changing one changes which input is valid.
constexpr Named kErrorCodeNames[] = {
    {0, "MTR_SUCCESS"},
    {33000, "MTR_RPC_ERROR_BASE"},
    {33001, "MTR_RPC_ERROR_NO_MORE_DATA"},
    {33002, "MTR_RPC_MESSAGE_IS_NULL"},
    {33005, "MTR_PRODUCE_FAILURE"},
    {33006, "MTR_TOPIC_NOT_EXITST"},
    {33007, "MTR_GROUP_NOT_EXITST"},
    {33008, "MTR_TOPIC_ALREADY_EXITST"},
    {33009, "MTR_GROUP_ALREADY_EXITST"},
    {33010, "MTR_RECALL_CONSUME_FINISHED"},
    {33011, "MTR_RECALL_CONSUME_ERROR"},
    {33012, "MTR_GROUPS_NOT_EXITST"},
    {33100, "MTR_ERROR_BASE"},
    {33101, "MTR_CONSUME_NO_MORE_DATA"},
    {33102, "MTR_MESSAGE_IS_NULL"},
    {33105, "MTR_PRODUCE_UNKNOW_FAILURE"},
    {33106, "MTR_PRODUCE_CLIENT_EXCEPTION"},
    {33107, "MTR_PRODUCE_BROKER_EXCEPTION"},
    {33108, "MTR_PRODUCE_REMOTING_EXCEPTION"},
    {33109, "MTR_PRODUCE_INTERRUPTED_EXCEPTION"},
    {33110, "MTR_UNKNOW_HOST_EXCEPTION"},
    {33111, "MTR_PRODUCE_START_EXCEPTION"},
    {33112, "MTR_CONSUME_START_EXCEPTION"},
    {33113, "MTR_CONSUME_SUBSCRIBE_EXCEPTION"},
    {33114, "MTR_RPT_PRODUCE_CLIENT_EXCEPTION"},
    {33115, "MTR_RPT_CONSUME_START_EXCEPTION"},
    {33116, "MTR_RPT_CONSUME_SUBSCRIBE_EXCEPTION"},
    {33117, "MTR_RPT_PRODUCE_REMOTING_EXCEPTION"},
    {33118, "MTR_RPT_PRODUCE_BROKER_EXCEPTION"},
    {33119, "MTR_RPT_PRODUCE_INTERRUPTED_EXCEPTION"},
};

// Linear search by value. 33005 gives "MTR_PRODUCE_FAILURE"; 33003 is not in the table and gives
// "<UNSET>", a text that FromName does not turn back into a value.
template <std::size_t N>
std::string NameOf(const Named (&table)[N], int64_t v) {
  for (const Named& n : table) {
    if (n.value == v) return std::string(n.name);
  }
  return "<UNSET>";
}

// The reverse of NameOf: compares the whole text, case included, so "raw" does not match "RAW".
// The type argument only fills in the failure text.
template <class E, std::size_t N>
base::Result<E> FromName(const Named (&table)[N], std::string_view s, const char* type) {
  for (const Named& n : table) {
    if (n.name == s) return static_cast<E>(n.value);
  }
  return base::Status(std::string("not a valid ") + type + " string");
}

// Stores the number without looking it up in the name table: scanning 33003 succeeds, and the
// value then prints as "<UNSET>".
template <class E>
base::Status ScanInto(E* target, const std::any& value) {
  // The pointer form of any_cast gives nullptr on a mismatch instead of throwing. The held type
  // must be exactly int64_t, so an any made from a plain int literal such as 1 is refused on
  // platforms where int is 32 bits.
  const int64_t* v = std::any_cast<int64_t>(&value);
  if (v == nullptr) return base::Status("Scan value is not int64");
  *target = static_cast<E>(*v);
  return {};
}

// ---- generic record codec ----
// Every record lists its members through Fields(); the member's C++ type picks its wire type:
// std::string and byte lists travel as string, bool, int32_t and the enumerations (as i32),
// int64_t, records as struct, lists of records as list. A std::optional member is absent until
// set; in result records it is written only when present, elsewhere an absent record goes out
// as a record without fields.

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Having kTypeName is what makes a type a record for the codec. A new record type without it
// matches no branch in WireType and fails to compile there.
template <class T>
concept IsRecord = requires {
  T::kTypeName;
};

template <class T>
struct IsRecordList : std::false_type {};
template <IsRecord T>
struct IsRecordList<std::vector<T>> : std::true_type {};

using Bytes = std::vector<uint8_t>;

// The enumerations are stored in 64 bits but announced as i32; WritePlain and ReadPlain must agree
// with this choice. A member type that has no branch is stopped by the static_assert, not by a
// failure at run time.
template <class T>
constexpr TType WireType() {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
    return kString;
  } else if constexpr (std::is_same_v<T, bool>) {
    return kBool;
  } else if constexpr (std::is_same_v<T, int32_t> || std::is_enum_v<T>) {
    return kI32;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return kI64;
  } else if constexpr (IsRecord<T>) {
    return kStruct;
  } else {
    static_assert(IsRecordList<T>::value);
    return kList;
  }
}

// A string_view cannot be joined to a literal with +, so the type name is made a string first.
std::string Tn(std::string_view type_name) { return std::string(type_name); }

// Declared early because WriteValue and WriteRecord call each other for nested records.
template <class R>
Error WriteRecord(BinaryProtocol& p, const R* r);

template <class T>
Error WritePlain(BinaryProtocol& p, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return p.WriteString(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return p.WriteBinary(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return p.WriteBool(v);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return p.WriteI32(v);
  } else if constexpr (std::is_enum_v<T>) {
    // Narrows from the 64-bit enumeration; the listed values, at most 33119, fit in 32 bits.
    return p.WriteI32(static_cast<int32_t>(v));
  } else {
    static_assert(std::is_same_v<T, int64_t>);
    return p.WriteI64(v);
  }
}

// The value of one field of the record named owner; absent is a record without fields.
template <class T>
Error WriteValue(BinaryProtocol& p, std::string_view owner, int16_t id, std::string_view name,
                 const T* v) {
  // The one branch where v may be nullptr. It is handed on as it is, and WriteRecord then writes
  // no fields.
  if constexpr (IsRecord<T>) {
    if (Error e = WriteRecord<T>(p, v); !e.ok())
      return e.Prepend(Tn(T::kTypeName) + " error writing struct: ");
    return {};
  } else if constexpr (IsRecordList<T>::value) {
    using Elem = typename T::value_type;
    // Elements are announced as structs, with their number ahead of them. An empty list still
    // writes a header with count 0 and the list end, which keeps it distinct from an absent list.
    if (Error e = p.WriteListBegin(kStruct, static_cast<int32_t>(v->size())); !e.ok()) {
      return e.Prepend("error writing list begin: ");
    }
    for (const Elem& x : *v) {
      if (Error e = WriteRecord<Elem>(p, &x); !e.ok()) {
        return e.Prepend(Tn(Elem::kTypeName) + " error writing struct: ");
      }
    }
    if (Error e = p.WriteListEnd(); !e.ok()) return e.Prepend("error writing list end: ");
    return {};
  } else {
    // Dereferences v, so a plain value must exist. Prefixes pile up from the inside out: a failure
    // on the topic of a nested message reads "MTRMessage error writing struct: MTRMessage.topic
    // (1) field write error: " followed by the cause.
    if (Error e = WritePlain(p, *v); !e.ok()) {
      return e.Prepend(Tn(owner) + "." + std::string(name) + " (" + std::to_string(id) +
                       ") field write error: ");
    }
    return {};
  }
}

// One field: header, value, end. v is nullptr only for an absent record.
template <class R, class T>
Error WriteField(BinaryProtocol& p, int16_t id, std::string_view name, const T* v) {
  // For field 1 named topic this is "1:topic: ", the tail of both header and end failures.
  const std::string where = std::to_string(id) + ":" + std::string(name) + ": ";
  if (Error e = p.WriteFieldBegin(name, WireType<T>(), id); !e.ok()) {
    return e.Prepend(Tn(R::kTypeName) + " write field begin error " + where);
  }
  if (Error e = WriteValue<T>(p, R::kTypeName, id, name, v); !e.ok()) return e;
  if (Error e = p.WriteFieldEnd(); !e.ok()) {
    return e.Prepend(Tn(R::kTypeName) + " write field end error " + where);
  }
  return {};
}

// Unwraps std::optional, so that WriteField sees the bare type and the wire type comes from the
// value inside.
template <class R, class T>
Error WriteMember(BinaryProtocol& p, int16_t id, std::string_view name, const T& m) {
  if constexpr (IsOptional<T>::value) {
    using X = typename T::value_type;
    if (!m.has_value()) {
      if constexpr (R::kOnlyPresent) {
        // Skips the whole field, header included; the reader then never meets its id and leaves
        // its optional unset.
        return {};
      } else {
        // Only a record can be written from nullptr. An optional plain member in a record with
        // kOnlyPresent false is therefore rejected at compile time.
        static_assert(IsRecord<X>);
        // The field still goes out, as a struct holding just a stop mark. ReadMember makes a
        // default record of it, so an absent Msg in the produce arguments is read back as present
        // with default members.
        return WriteField<R, X>(p, id, name, nullptr);
      }
    }
    return WriteField<R, X>(p, id, name, &*m);
  } else {
    return WriteField<R, T>(p, id, name, &m);
  }
}

// Order matters: begin, fields, stop mark, end. A null r skips the fields but still writes the
// stop mark, which the reader needs to find the end of the record.
template <class R>
Error WriteRecord(BinaryProtocol& p, const R* r) {
  if (Error e = p.WriteStructBegin(R::kTypeName); !e.ok()) {
    return e.Prepend(Tn(R::kTypeName) + " write struct begin error: ");
  }
  if (r != nullptr) {
    Error err;
    // Fields() cannot be left early, so after the first failure the remaining visits do nothing
    // and that first error is the one kept.
    R::Fields(*r, [&](int16_t id, std::string_view name, std::string_view, const auto& m) {
      if (err.ok()) err = WriteMember<R>(p, id, name, m);
    });
    // Returns before the stop mark, so a failed write leaves a partial record behind in the
    // protocol.
    if (!err.ok()) return err;
  }
  if (Error e = p.WriteFieldStop(); !e.ok()) return e.Prepend("write field stop error: ");
  if (Error e = p.WriteStructEnd(); !e.ok()) return e.Prepend("write struct stop error: ");
  return {};
}

// ---- reading ----

template <class T>
Error ReadPlain(BinaryProtocol& p, T* v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return p.ReadString(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return p.ReadBinary(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return p.ReadBool(v);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return p.ReadI32(v);
  } else if constexpr (std::is_enum_v<T>) {
    // The enumeration is 64 bits wide, so the i32 is read into a variable of its own and then
    // converted. Numbers without a name are accepted and kept.
    int32_t x = 0;
    if (Error e = p.ReadI32(&x); !e.ok()) return e;
    *v = static_cast<T>(x);
    return {};
  } else {
    static_assert(std::is_same_v<T, int64_t>);
    return p.ReadI64(v);
  }
}

// Reads one value of the member's declared type; the wire type that came is not compared.
template <class T>
Error ReadMember(BinaryProtocol& p, int16_t id, T* m) {
  if constexpr (IsOptional<T>::value) {
    // Reads into a fresh value and assigns at the end, so a failed read leaves the optional as it
    // was and does not mark it present.
    typename T::value_type fresh{};
    if (Error e = ReadMember(p, id, &fresh); !e.ok()) return e;
    *m = std::move(fresh);
    return {};
  } else if constexpr (IsRecord<T>) {
    // Starting from a default record keeps old contents from showing through where the incoming
    // record leaves fields out. It also means that a field id that comes twice ends up with the
    // last value alone, not a merge.
    T fresh{};
    if (Error e = fresh.Read(p); !e.ok()) {
      return e.Prepend(Tn(T::kTypeName) + " error reading struct: ");
    }
    *m = std::move(fresh);
    return {};
  } else if constexpr (IsRecordList<T>::value) {
    using Elem = typename T::value_type;
    TType elem_type = kStop;
    int32_t n = 0;
    if (Error e = p.ReadListBegin(&elem_type, &n); !e.ok()) {
      return e.Prepend("error reading list begin: ");
    }
    T fresh;  // grows element by element: no room is taken for what has not arrived
    // With a count of 0 nothing is read, and the empty list is still assigned below; inside an
    // optional it therefore counts as present.
    for (int32_t i = 0; i < n; ++i) {
      Elem x{};
      if (Error e = x.Read(p); !e.ok()) {
        return e.Prepend(Tn(Elem::kTypeName) + " error reading struct: ");
      }
      fresh.push_back(std::move(x));
    }
    if (Error e = p.ReadListEnd(); !e.ok()) return e.Prepend("error reading list end: ");
    *m = std::move(fresh);
    return {};
  } else {
    if (Error e = ReadPlain(p, m); !e.ok()) {
      return e.Prepend("error reading field " + std::to_string(id) + ": ");
    }
    return {};
  }
}

// Reads the fields of r until the stop mark; *seen gets bit id for every field id 0..63 that came.
template <class R>
Error ReadRecord(BinaryProtocol& p, R& r, uint64_t* seen) {
  // Works directly on r, not on a fresh copy: fields that do not come keep what r held before, and
  // a failure part way leaves the earlier fields already replaced.
  if (Error e = p.ReadStructBegin(); !e.ok()) {
    return e.Prepend(Tn(R::kTypeName) + " read error: ");
  }
  for (;;) {
    TType type = kStop;
    // Set before the call so that the failure text has a defined number even if no id was read.
    int16_t id = 0;
    if (Error e = p.ReadFieldBegin(&type, &id); !e.ok()) {
      return e.Prepend(Tn(R::kTypeName) + " field " + std::to_string(id) + " read error: ");
    }
    // The stop mark has no value and no field end, so the loop leaves before either is read.
    if (type == kStop) break;
    bool known = false;
    Error err;
    // Finds the member by id, so fields may arrive in any order. Once one has matched, the
    // remaining visits return at once.
    R::Fields(r, [&](int16_t fid, std::string_view, std::string_view, auto& m) {
      if (known || fid != id) return;
      known = true;
      err = ReadMember(p, id, &m);
    });
    if (!err.ok()) return err;
    if (!known) {
      // An unknown field's value must still be consumed, or the next ReadFieldBegin would start in
      // the middle of it. This lets a peer send fields that this record does not list.
      if (Error e = p.Skip(type); !e.ok()) return e;
    }
    // The range test comes first because shifting a 64-bit value by a negative amount or by 64 and
    // more is undefined. Id 3 sets bit 3, which is 8. Unknown ids are marked too; ids outside the
    // range are handled as usual but not marked.
    if (seen != nullptr && id >= 0 && id < 64) *seen |= uint64_t{1} << id;
    if (Error e = p.ReadFieldEnd(); !e.ok()) return e;
  }
  if (Error e = p.ReadStructEnd(); !e.ok()) {
    return e.Prepend(Tn(R::kTypeName) + " read struct end error: ");
  }
  return {};
}

// ---- text ----

template <class T>
std::string Text(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    std::string out = "[";
    // Bytes print as decimal numbers: 72 and 105 give "[72 105]", and no bytes give "[]".
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ' ';
      out += std::to_string(v[i]);
    }
    return out + "]";
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_enum_v<T>) {
    return String(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v.has_value()) return Text(*v);
    // An absent list prints like an empty one, so the text does not tell the two apart; other
    // absent values print "<nil>".
    return IsRecordList<typename T::value_type>::value ? "[]" : "<nil>";
  } else if constexpr (IsRecord<T>) {
    return v.String();
  } else if constexpr (IsRecordList<T>::value) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ' ';
      out += v[i].String();
    }
    return out + "]";
  } else {
    return std::to_string(v);
  }
}

// Uses the member names, not the wire names, in Fields() order: consume arguments with topic a and
// group b give "MTRMessageServiceConsumeArgs({Topic:a Group:b})". Strings are neither quoted nor
// escaped, so the text is for people and cannot be parsed back reliably.
template <class R>
std::string RecordText(const R& r) {
  std::string out = Tn(R::kTypeName) + "({";
  bool first = true;
  R::Fields(r, [&](int16_t, std::string_view, std::string_view member, const auto& m) {
    if (!first) out += ' ';
    first = false;
    out += std::string(member) + ":" + Text(m);
  });
  return out + "})";
}

}  // namespace

std::string String(MTRProtocol v) { return NameOf(kProtocolNames, static_cast<int64_t>(v)); }
std::string String(MTRRPCErrorCode v) { return NameOf(kErrorCodeNames, static_cast<int64_t>(v)); }

base::Result<MTRProtocol> MTRProtocolFromString(std::string_view s) {
  return FromName<MTRProtocol>(kProtocolNames, s, "MTRProtocol");
}
base::Result<MTRRPCErrorCode> MTRRPCErrorCodeFromString(std::string_view s) {
  return FromName<MTRRPCErrorCode>(kErrorCodeNames, s, "MTRRPCErrorCode");
}

std::string MarshalText(MTRProtocol v) { return String(v); }
std::string MarshalText(MTRRPCErrorCode v) { return String(v); }

base::Status UnmarshalText(MTRProtocol* target, std::string_view text) {
  base::Result<MTRProtocol> r = MTRProtocolFromString(text);
  if (!r.ok()) return r.status();
  *target = *r;
  return {};
}
base::Status UnmarshalText(MTRRPCErrorCode* target, std::string_view text) {
  base::Result<MTRRPCErrorCode> r = MTRRPCErrorCodeFromString(text);
  if (!r.ok()) return r.status();
  *target = *r;
  return {};
}

base::Status Scan(MTRProtocol* target, const std::any& value) { return ScanInto(target, value); }
base::Status Scan(MTRRPCErrorCode* target, const std::any& value) {
  return ScanInto(target, value);
}

// Gives the number even when it has no name, so whatever Scan stored comes back unchanged.
std::optional<int64_t> Value(const MTRProtocol* v) {
  if (v == nullptr) return std::nullopt;
  return static_cast<int64_t>(*v);
}
std::optional<int64_t> Value(const MTRRPCErrorCode* v) {
  if (v == nullptr) return std::nullopt;
  return static_cast<int64_t>(*v);
}

// Defined here but declared in the header, so it links elsewhere only for the records instantiated
// through the macro below.
template <class R>
Error WriteAbsent(BinaryProtocol& p) {
  return WriteRecord<R>(p, nullptr);
}

Error MTRRPCException::Read(BinaryProtocol& p) {
  // This record has a required field, so it asks ReadRecord which ids came. Looking at ID itself
  // would not do: 0 is a valid value, MTR_SUCCESS, and also the default.
  uint64_t seen = 0;
  // The qualified name is needed because the class has a member function called Error, which hides
  // the type inside its methods.
  if (rmq_adapter::Error e = ReadRecord(p, *this, &seen); !e.ok()) return e;
  // Tests bit 1, mask 2, for field id 1. The check runs after the whole record is read, so on
  // failure Msg and ErrorCode may already have been replaced.
  if ((seen & (uint64_t{1} << 1)) == 0) {
    return rmq_adapter::Error::Protocol(kProtocolInvalidData, "Required field ID is not set");
  }
  return {};
}

// Write, String and (except for MTRRPCException) Read of every record.
#define VEMOR_RMQ_RECORD_METHODS(R)                                        \
  Error R::Write(BinaryProtocol& p) const { return WriteRecord(p, this); } \
  std::string R::String() const { return RecordText(*this); }              \
  template Error WriteAbsent<R>(BinaryProtocol&);
// Passes no mask, so none of these records has a required field; even a lone stop mark is a valid
// record and leaves the members as they were.
#define VEMOR_RMQ_RECORD_READ(R) \
  Error R::Read(BinaryProtocol& p) { return ReadRecord(p, *this, nullptr); }

// A new non-template record needs a line here for its methods and one for Read, unless it defines
// its own Read as MTRRPCException does.
VEMOR_RMQ_RECORD_METHODS(MTRMessage)
VEMOR_RMQ_RECORD_READ(MTRMessage)
VEMOR_RMQ_RECORD_METHODS(MTRMonitorInfo)
VEMOR_RMQ_RECORD_READ(MTRMonitorInfo)
VEMOR_RMQ_RECORD_METHODS(MTRRPCException)
VEMOR_RMQ_RECORD_METHODS(MTRMessageServiceProduceArgs)
VEMOR_RMQ_RECORD_READ(MTRMessageServiceProduceArgs)
VEMOR_RMQ_RECORD_METHODS(MTRMessageServiceConsumeArgs)
VEMOR_RMQ_RECORD_READ(MTRMessageServiceConsumeArgs)
VEMOR_RMQ_RECORD_METHODS(MTRMessageServiceConsumeWithOffsetArgs)
VEMOR_RMQ_RECORD_READ(MTRMessageServiceConsumeWithOffsetArgs)
VEMOR_RMQ_RECORD_METHODS(MTRMessageServiceReConsumeByDateArgs)
VEMOR_RMQ_RECORD_READ(MTRMessageServiceReConsumeByDateArgs)
VEMOR_RMQ_RECORD_METHODS(MTRMessageServiceFetchMonitorInfoArgs)
VEMOR_RMQ_RECORD_READ(MTRMessageServiceFetchMonitorInfoArgs)

template <std::string_view const& Name>
Error MTRMessageServiceTopicArgs<Name>::Write(BinaryProtocol& p) const {
  return WriteRecord(p, this);
}
template <std::string_view const& Name>
Error MTRMessageServiceTopicArgs<Name>::Read(BinaryProtocol& p) {
  return ReadRecord(p, *this, nullptr);
}
template <std::string_view const& Name>
std::string MTRMessageServiceTopicArgs<Name>::String() const {
  return RecordText(*this);
}

template <std::string_view const& Name>
Error MTRMessageServiceTopicGroupArgs<Name>::Write(BinaryProtocol& p) const {
  return WriteRecord(p, this);
}
template <std::string_view const& Name>
Error MTRMessageServiceTopicGroupArgs<Name>::Read(BinaryProtocol& p) {
  return ReadRecord(p, *this, nullptr);
}
template <std::string_view const& Name>
std::string MTRMessageServiceTopicGroupArgs<Name>::String() const {
  return RecordText(*this);
}

template <std::string_view const& Name, class T>
Error MTRMessageServiceResult<Name, T>::Write(BinaryProtocol& p) const {
  // Success and RpcException are written independently: neither set gives only the stop mark, and
  // both set gives both fields, 0 first.
  return WriteRecord(p, this);
}
template <std::string_view const& Name, class T>
Error MTRMessageServiceResult<Name, T>::Read(BinaryProtocol& p) {
  return ReadRecord(p, *this, nullptr);
}
template <std::string_view const& Name, class T>
std::string MTRMessageServiceResult<Name, T>::String() const {
  return RecordText(*this);
}

// The member bodies above are visible only in this source file, so each combination of name and
// type used elsewhere must be instantiated here, or linking fails. Name is a reference to a
// particular constant, which makes records with the same layout distinct types.
template struct MTRMessageServiceTopicArgs<kShowTopicInfoArgsName>;
template struct MTRMessageServiceTopicArgs<kCreateTopicArgsName>;
template struct MTRMessageServiceTopicArgs<kDeleteTopicArgsName>;
template struct MTRMessageServiceTopicGroupArgs<kCreateGroupArgsName>;
template struct MTRMessageServiceTopicGroupArgs<kDeleteGroupArgsName>;
template struct MTRMessageServiceResult<kProduceResultName, int64_t>;
template struct MTRMessageServiceResult<kConsumeResultName, MTRMessage>;
template struct MTRMessageServiceResult<kConsumeWithOffsetResultName, MTRMessage>;
template struct MTRMessageServiceResult<kReConsumeByDateResultName, MTRMessage>;
template struct MTRMessageServiceResult<kShowTopicInfoResultName, std::string>;
template struct MTRMessageServiceResult<kCreateTopicResultName, int64_t>;
template struct MTRMessageServiceResult<kDeleteTopicResultName, int64_t>;
template struct MTRMessageServiceResult<kCreateGroupResultName, int64_t>;
template struct MTRMessageServiceResult<kDeleteGroupResultName, int64_t>;
// The one result whose success value is a list; it goes through the list branches of WriteValue,
// ReadMember and Text.
template struct MTRMessageServiceResult<kFetchMonitorInfoResultName, std::vector<MTRMonitorInfo>>;

}  // namespace calc::rmq_adapter
