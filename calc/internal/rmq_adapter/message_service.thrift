// The metering message service: one topic-based message service reached over TCP with the
// binary protocol. The program calls only produce; the other operations complete the interface.

namespace cpp metering_peer

enum MTRProtocol {
  RAW = 0,
  PERSONALIZED = 1
}

enum MTRRPCErrorCode {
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
  MTR_RPT_PRODUCE_INTERRUPTED_EXCEPTION = 33119
}

struct MTRMessage {
  1: string topic,
  2: binary body,
  3: MTRProtocol protocol,
  4: string key,
  5: i32 flag,
  6: string tag,
  7: i64 offset
}

struct MTRMonitorInfo {
  1: string group,
  2: string diff,
  3: string tps,
  4: string topic
}

exception MTRRPCException {
  1: required MTRRPCErrorCode id,
  2: string msg,
  3: i32 errorCode
}

service MTRMessageService {
  i64 produce(1: MTRMessage msg, 2: bool flush) throws (1: MTRRPCException rpcException),
  MTRMessage consume(1: string topic, 2: string group) throws (1: MTRRPCException rpcException),
  MTRMessage consumeWithOffset(1: string topic, 2: i64 offset)
      throws (1: MTRRPCException rpcException),
  MTRMessage reConsumeByDate(1: string topic, 2: string beginDate, 3: string endDate)
      throws (1: MTRRPCException rpcException),
  string showTopicInfo(1: string topic) throws (1: MTRRPCException rpcException),
  i64 createTopic(1: string topic) throws (1: MTRRPCException rpcException),
  i64 deleteTopic(1: string topic) throws (1: MTRRPCException rpcException),
  i64 createGroup(1: string topic, 2: string group) throws (1: MTRRPCException rpcException),
  i64 deleteGroup(1: string topic, 2: string group) throws (1: MTRRPCException rpcException),
  list<MTRMonitorInfo> fetchMonitorInfo() throws (1: MTRRPCException rpcException)
}
