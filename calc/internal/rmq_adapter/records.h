#pragma once
// The records of the metering message service: the enumerations MTRProtocol and
// MTRRPCErrorCode, the records MTRMessage, MTRMonitorInfo and MTRRPCException, and one argument
// and one result record per operation. Each record has Write and Read over a BinaryProtocol and
// a String text; members are plain values (a record member is a std::optional, absent until
// set). Plain data: no locks, copy freely.
#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/status.h"
#include "calc/internal/rmq_adapter/binary_protocol.h"
#include "calc/internal/rmq_adapter/error.h"

namespace calc::rmq_adapter {

enum class MTRProtocol : int64_t {
  RAW = 0,
  PERSONALIZED = 1,
};

// 33003, 33004, 33103 and 33104 have no name.
enum class MTRRPCErrorCode : int64_t {
  MTR_SUCCESS = 0,
  MTR_RPC_ERROR_BASE = 33000,
  MTR_RPC_ERROR_NO_MORE_DATA = 33001,
  MTR_RPC_MESSAGE_IS_NULL = 33002,
  MTR_PRODUCE_FAILURE = 33005,
  MTR_TOPIC_NOT_EXITST = 33006,
  MTR_GROUP_NOT_EXITST = 33007,
  MTR_TOPIC_ALREADY_EXITST = 33008,
  MTR_GROUP_ALREADY_EXITST = 33009,
  MTR_RECALL_CONSUME_FINISHED = 33010,
  MTR_RECALL_CONSUME_ERROR = 33011,
  MTR_GROUPS_NOT_EXITST = 33012,
  MTR_ERROR_BASE = 33100,
  MTR_CONSUME_NO_MORE_DATA = 33101,
  MTR_MESSAGE_IS_NULL = 33102,
  MTR_PRODUCE_UNKNOW_FAILURE = 33105,
  MTR_PRODUCE_CLIENT_EXCEPTION = 33106,
  MTR_PRODUCE_BROKER_EXCEPTION = 33107,
  MTR_PRODUCE_REMOTING_EXCEPTION = 33108,
  MTR_PRODUCE_INTERRUPTED_EXCEPTION = 33109,
  MTR_UNKNOW_HOST_EXCEPTION = 33110,
  MTR_PRODUCE_START_EXCEPTION = 33111,
  MTR_CONSUME_START_EXCEPTION = 33112,
  MTR_CONSUME_SUBSCRIBE_EXCEPTION = 33113,
  MTR_RPT_PRODUCE_CLIENT_EXCEPTION = 33114,
  MTR_RPT_CONSUME_START_EXCEPTION = 33115,
  MTR_RPT_CONSUME_SUBSCRIBE_EXCEPTION = 33116,
  MTR_RPT_PRODUCE_REMOTING_EXCEPTION = 33117,
  MTR_RPT_PRODUCE_BROKER_EXCEPTION = 33118,
  MTR_RPT_PRODUCE_INTERRUPTED_EXCEPTION = 33119,
};

// Names of values; "<UNSET>" for a value without a name.
std::string String(MTRProtocol v);
std::string String(MTRRPCErrorCode v);
// Exactly a name, whole text and case as listed; otherwise "not a valid MTRProtocol string" /
// "not a valid MTRRPCErrorCode string".
base::Result<MTRProtocol> MTRProtocolFromString(std::string_view s);
base::Result<MTRRPCErrorCode> MTRRPCErrorCodeFromString(std::string_view s);
// The String text as bytes, and back; UnmarshalText leaves *target as it was on failure.
std::string MarshalText(MTRProtocol v);
std::string MarshalText(MTRRPCErrorCode v);
base::Status UnmarshalText(MTRProtocol* target, std::string_view text);
base::Status UnmarshalText(MTRRPCErrorCode* target, std::string_view text);
// From and to the 64-bit integer of a database row. Scan takes only an int64_t and otherwise
// fails with "Scan value is not int64", leaving *target as it was; Value of nullptr is none.
base::Status Scan(MTRProtocol* target, const std::any& value);
base::Status Scan(MTRRPCErrorCode* target, const std::any& value);
std::optional<int64_t> Value(const MTRProtocol* v);
std::optional<int64_t> Value(const MTRRPCErrorCode* v);

// Every record R below has:
//   Error Write(BinaryProtocol&) const;  Error Read(BinaryProtocol&);  std::string String() const;
// and the free WriteAbsent<R>(p) / String(const R*) cover an absent record.
// Fields(self, visit) lists the members in field-id order as
//   visit(id, wire field name, member name, member).

struct MTRMessage {
  static constexpr std::string_view kTypeName = "MTRMessage";
  static constexpr bool kOnlyPresent = false;

  std::string Topic;
  std::vector<uint8_t> Body;
  MTRProtocol Protocol = MTRProtocol::RAW;
  std::string Key;
  int32_t Flag = 0;
  std::string Tag;
  int64_t Offset = 0;

  const std::string& GetTopic() const { return Topic; }
  const std::vector<uint8_t>& GetBody() const { return Body; }
  MTRProtocol GetProtocol() const { return Protocol; }
  int64_t GetOffset() const { return Offset; }

  Error Write(BinaryProtocol& p) const;
  Error Read(BinaryProtocol& p);
  std::string String() const;
  bool operator==(const MTRMessage&) const = default;

  template <class Self, class V>
  static void Fields(Self& r, V&& v) {
    v(1, "topic", "Topic", r.Topic);
    v(2, "body", "Body", r.Body);
    v(3, "protocol", "Protocol", r.Protocol);
    v(4, "key", "Key", r.Key);
    v(5, "flag", "Flag", r.Flag);
    v(6, "tag", "Tag", r.Tag);
    v(7, "offset", "Offset", r.Offset);
  }
};

struct MTRMonitorInfo {
  static constexpr std::string_view kTypeName = "MTRMonitorInfo";
  static constexpr bool kOnlyPresent = false;

  std::string Group;
  std::string Diff;
  std::string Tps;
  std::string Topic;

  const std::string& GetGroup() const { return Group; }
  const std::string& GetTopic() const { return Topic; }

  Error Write(BinaryProtocol& p) const;
  Error Read(BinaryProtocol& p);
  std::string String() const;
  bool operator==(const MTRMonitorInfo&) const = default;

  template <class Self, class V>
  static void Fields(Self& r, V&& v) {
    v(1, "group", "Group", r.Group);
    v(2, "diff", "Diff", r.Diff);
    v(3, "tps", "Tps", r.Tps);
    v(4, "topic", "Topic", r.Topic);
  }
};

// The service's failure report. Read fails with a protocol error of type
// kProtocolInvalidData, "Required field ID is not set", when field 1 did not come.
class MTRRPCException {
 public:
  static constexpr std::string_view kTypeName = "MTRRPCException";
  static constexpr bool kOnlyPresent = false;

  MTRRPCErrorCode ID = MTRRPCErrorCode::MTR_SUCCESS;
  std::string Msg;
  int32_t ErrorCode = 0;

  MTRRPCErrorCode GetID() const { return ID; }
  const std::string& GetMsg() const { return Msg; }
  int32_t GetErrorCode() const { return ErrorCode; }

  calc::rmq_adapter::Error Write(BinaryProtocol& p) const;
  calc::rmq_adapter::Error Read(BinaryProtocol& p);
  std::string String() const;
  bool operator==(const MTRRPCException&) const = default;

  template <class Self, class V>
  static void Fields(Self& r, V&& v) {
    v(1, "id", "ID", r.ID);
    v(2, "msg", "Msg", r.Msg);
    v(3, "errorCode", "ErrorCode", r.ErrorCode);
  }

  std::string Error() const { return String(); }  // the same text as String
};

// ---- argument records ----

struct MTRMessageServiceProduceArgs {
  static constexpr std::string_view kTypeName = "MTRMessageServiceProduceArgs";
  static constexpr bool kOnlyPresent = false;
  std::optional<MTRMessage> Msg;  // an absent message goes out as a record without fields
  bool Flush = false;
  const MTRMessage* GetMsg() const { return Msg ? &*Msg : nullptr; }
  bool IsSetMsg() const { return Msg.has_value(); }
  Error Write(BinaryProtocol& p) const;
  Error Read(BinaryProtocol& p);
  std::string String() const;
  bool operator==(const MTRMessageServiceProduceArgs&) const = default;
  template <class Self, class V>
  static void Fields(Self& r, V&& v) {
    v(1, "msg", "Msg", r.Msg);
    v(2, "flush", "Flush", r.Flush);
  }
};

struct MTRMessageServiceConsumeArgs {
  static constexpr std::string_view kTypeName = "MTRMessageServiceConsumeArgs";
  static constexpr bool kOnlyPresent = false;
  std::string Topic;
  std::string Group;
  const std::string& GetTopic() const { return Topic; }
  const std::string& GetGroup() const { return Group; }
  Error Write(BinaryProtocol& p) const;
  Error Read(BinaryProtocol& p);
  std::string String() const;
  bool operator==(const MTRMessageServiceConsumeArgs&) const = default;
  template <class Self, class V>
  static void Fields(Self& r, V&& v) {
    v(1, "topic", "Topic", r.Topic);
    v(2, "group", "Group", r.Group);
  }
};

struct MTRMessageServiceConsumeWithOffsetArgs {
  static constexpr std::string_view kTypeName = "MTRMessageServiceConsumeWithOffsetArgs";
  static constexpr bool kOnlyPresent = false;
  std::string Topic;
  int64_t Offset = 0;
  const std::string& GetTopic() const { return Topic; }
  int64_t GetOffset() const { return Offset; }
  Error Write(BinaryProtocol& p) const;
  Error Read(BinaryProtocol& p);
  std::string String() const;
  bool operator==(const MTRMessageServiceConsumeWithOffsetArgs&) const = default;
  template <class Self, class V>
  static void Fields(Self& r, V&& v) {
    v(1, "topic", "Topic", r.Topic);
    v(2, "offset", "Offset", r.Offset);
  }
};

struct MTRMessageServiceReConsumeByDateArgs {
  static constexpr std::string_view kTypeName = "MTRMessageServiceReConsumeByDateArgs";
  static constexpr bool kOnlyPresent = false;
  std::string Topic;
  std::string BeginDate;
  std::string EndDate;
  const std::string& GetTopic() const { return Topic; }
  Error Write(BinaryProtocol& p) const;
  Error Read(BinaryProtocol& p);
  std::string String() const;
  bool operator==(const MTRMessageServiceReConsumeByDateArgs&) const = default;
  template <class Self, class V>
  static void Fields(Self& r, V&& v) {
    v(1, "topic", "Topic", r.Topic);
    v(2, "beginDate", "BeginDate", r.BeginDate);
    v(3, "endDate", "EndDate", r.EndDate);
  }
};

// The argument records of the operations that take a topic only, and a topic and a group.
template <std::string_view const& Name>
struct MTRMessageServiceTopicArgs {
  static constexpr std::string_view kTypeName = Name;
  static constexpr bool kOnlyPresent = false;
  std::string Topic;
  const std::string& GetTopic() const { return Topic; }
  Error Write(BinaryProtocol& p) const;
  Error Read(BinaryProtocol& p);
  std::string String() const;
  bool operator==(const MTRMessageServiceTopicArgs&) const = default;
  template <class Self, class V>
  static void Fields(Self& r, V&& v) {
    v(1, "topic", "Topic", r.Topic);
  }
};

template <std::string_view const& Name>
struct MTRMessageServiceTopicGroupArgs {
  static constexpr std::string_view kTypeName = Name;
  static constexpr bool kOnlyPresent = false;
  std::string Topic;
  std::string Group;
  const std::string& GetTopic() const { return Topic; }
  const std::string& GetGroup() const { return Group; }
  Error Write(BinaryProtocol& p) const;
  Error Read(BinaryProtocol& p);
  std::string String() const;
  bool operator==(const MTRMessageServiceTopicGroupArgs&) const = default;
  template <class Self, class V>
  static void Fields(Self& r, V&& v) {
    v(1, "topic", "Topic", r.Topic);
    v(2, "group", "Group", r.Group);
  }
};

struct MTRMessageServiceFetchMonitorInfoArgs {
  static constexpr std::string_view kTypeName = "MTRMessageServiceFetchMonitorInfoArgs";
  static constexpr bool kOnlyPresent = false;
  Error Write(BinaryProtocol& p) const;
  Error Read(BinaryProtocol& p);
  std::string String() const;
  bool operator==(const MTRMessageServiceFetchMonitorInfoArgs&) const = default;
  template <class Self, class V>
  static void Fields(Self&, V&&) {}
};

inline constexpr std::string_view kShowTopicInfoArgsName = "MTRMessageServiceShowTopicInfoArgs";
inline constexpr std::string_view kCreateTopicArgsName = "MTRMessageServiceCreateTopicArgs";
inline constexpr std::string_view kDeleteTopicArgsName = "MTRMessageServiceDeleteTopicArgs";
inline constexpr std::string_view kCreateGroupArgsName = "MTRMessageServiceCreateGroupArgs";
inline constexpr std::string_view kDeleteGroupArgsName = "MTRMessageServiceDeleteGroupArgs";
using MTRMessageServiceShowTopicInfoArgs = MTRMessageServiceTopicArgs<kShowTopicInfoArgsName>;
using MTRMessageServiceCreateTopicArgs = MTRMessageServiceTopicArgs<kCreateTopicArgsName>;
using MTRMessageServiceDeleteTopicArgs = MTRMessageServiceTopicArgs<kDeleteTopicArgsName>;
using MTRMessageServiceCreateGroupArgs = MTRMessageServiceTopicGroupArgs<kCreateGroupArgsName>;
using MTRMessageServiceDeleteGroupArgs = MTRMessageServiceTopicGroupArgs<kDeleteGroupArgsName>;

// ---- result records ----
// Field 0 "success" and field 1 "rpcException", each absent unless set and written only when
// present. GetSuccess gives the zero value when absent: 0, "", nullptr (no message), or the
// list as held; a received empty list counts as present.

template <std::string_view const& Name, class T>
struct MTRMessageServiceResult {
  static constexpr std::string_view kTypeName = Name;
  static constexpr bool kOnlyPresent = true;
  using SuccessType = T;

  std::optional<T> Success;
  std::optional<MTRRPCException> RpcException;

  decltype(auto) GetSuccess() const {
    if constexpr (std::is_same_v<T, MTRMessage>) {
      return Success ? &*Success : static_cast<const MTRMessage*>(nullptr);
    } else if constexpr (std::is_same_v<T, std::vector<MTRMonitorInfo>>) {
      return Success ? *Success : T{};
    } else {
      return Success.value_or(T{});
    }
  }
  bool IsSetSuccess() const { return Success.has_value(); }
  const MTRRPCException* GetRpcException() const { return RpcException ? &*RpcException : nullptr; }
  bool IsSetRpcException() const { return RpcException.has_value(); }

  Error Write(BinaryProtocol& p) const;
  Error Read(BinaryProtocol& p);
  std::string String() const;
  bool operator==(const MTRMessageServiceResult&) const = default;
  template <class Self, class V>
  static void Fields(Self& r, V&& v) {
    v(0, "success", "Success", r.Success);
    v(1, "rpcException", "RpcException", r.RpcException);
  }
};

inline constexpr std::string_view kProduceResultName = "MTRMessageServiceProduceResult";
inline constexpr std::string_view kConsumeResultName = "MTRMessageServiceConsumeResult";
inline constexpr std::string_view kConsumeWithOffsetResultName =
    "MTRMessageServiceConsumeWithOffsetResult";
inline constexpr std::string_view kReConsumeByDateResultName =
    "MTRMessageServiceReConsumeByDateResult";
inline constexpr std::string_view kShowTopicInfoResultName = "MTRMessageServiceShowTopicInfoResult";
inline constexpr std::string_view kCreateTopicResultName = "MTRMessageServiceCreateTopicResult";
inline constexpr std::string_view kDeleteTopicResultName = "MTRMessageServiceDeleteTopicResult";
inline constexpr std::string_view kCreateGroupResultName = "MTRMessageServiceCreateGroupResult";
inline constexpr std::string_view kDeleteGroupResultName = "MTRMessageServiceDeleteGroupResult";
inline constexpr std::string_view kFetchMonitorInfoResultName =
    "MTRMessageServiceFetchMonitorInfoResult";

using MTRMessageServiceProduceResult = MTRMessageServiceResult<kProduceResultName, int64_t>;
using MTRMessageServiceConsumeResult = MTRMessageServiceResult<kConsumeResultName, MTRMessage>;
using MTRMessageServiceConsumeWithOffsetResult =
    MTRMessageServiceResult<kConsumeWithOffsetResultName, MTRMessage>;
using MTRMessageServiceReConsumeByDateResult =
    MTRMessageServiceResult<kReConsumeByDateResultName, MTRMessage>;
using MTRMessageServiceShowTopicInfoResult =
    MTRMessageServiceResult<kShowTopicInfoResultName, std::string>;
using MTRMessageServiceCreateTopicResult = MTRMessageServiceResult<kCreateTopicResultName, int64_t>;
using MTRMessageServiceDeleteTopicResult = MTRMessageServiceResult<kDeleteTopicResultName, int64_t>;
using MTRMessageServiceCreateGroupResult = MTRMessageServiceResult<kCreateGroupResultName, int64_t>;
using MTRMessageServiceDeleteGroupResult = MTRMessageServiceResult<kDeleteGroupResultName, int64_t>;
using MTRMessageServiceFetchMonitorInfoResult =
    MTRMessageServiceResult<kFetchMonitorInfoResultName, std::vector<MTRMonitorInfo>>;

// An absent record: Write gives a record without fields (only the stop mark), String "<nil>".
template <class R>
Error WriteAbsent(BinaryProtocol& p);
template <class R>
std::string String(const R* r) {
  return r ? r->String() : std::string("<nil>");
}

}  // namespace calc::rmq_adapter
