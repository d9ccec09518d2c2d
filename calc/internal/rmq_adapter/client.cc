/*
 * Sends requests to the message service over one transport and turns each reply into a value or an
 * error. A public method copies its arguments into a struct, Call writes and flushes it and reads
 * the reply into a result struct, and Finish picks the outcome. The methods share one sequence
 * number and one pair of protocols without a lock, and a reply must carry the number just sent, so
 * calls have to run one at a time.
 */
#include "calc/internal/rmq_adapter/client.h"

#include <type_traits>
#include <utility>

namespace calc::rmq_adapter {
namespace {

// The application exception of an EXCEPTION reply: field 1 the text, field 2 the type; fields of
// other ids or wire types are skipped. Returns the exception, or the error met reading it.
Error ReadApplicationException(BinaryProtocol& p) {
  // These defaults stand when the reply leaves a field out: empty text, type 0.
  std::string text;
  int32_t type = 0;
  if (Error e = p.ReadStructBegin(); !e.ok()) return e;
  for (;;) {
    TType t = kStop;
    int16_t id = 0;
    if (Error e = p.ReadFieldBegin(&t, &id); !e.ok()) return e;
    if (t == kStop) break;
    Error e;
    // Id and wire type must both match. Field 2 sent as a string is skipped, because reading it as
    // an i32 would lose the place in the stream.
    if (id == 1 && t == kString) {
      e = p.ReadString(&text);
    } else if (id == 2 && t == kI32) {
      e = p.ReadI32(&type);
    } else {
      e = p.Skip(t);
    }
    if (!e.ok()) return e;
    if (Error e2 = p.ReadFieldEnd(); !e2.ok()) return e2;
  }
  if (Error e = p.ReadStructEnd(); !e.ok()) return e;
  if (Error e = p.ReadMessageEnd(); !e.ok()) return e;
  // Reading the exception successfully still yields an error, which Call returns as the outcome of
  // the call.
  return Error::Application(type, std::move(text));
}

// The order matters: after a failed call res may be empty or half filled, so e is looked at first,
// then the exception the service declared, then the value. T appears only in the return type and
// cannot be deduced, so callers name it.
template <class Res, class T>
CallResult<T> Finish(Error e, const Res& res) {
  if (!e.ok()) return {T{}, std::move(e)};
  if (res.IsSetRpcException()) return {T{}, Error::Service(*res.RpcException)};
  // Message results hand Success on as it stands, so an empty optional comes back without an
  // error; other results go through GetSuccess.
  if constexpr (std::is_same_v<T, std::optional<MTRMessage>>) {
    return {res.Success, {}};
  } else {
    return {res.GetSuccess(), {}};
  }
}

}  // namespace

MTRMessageServiceClient::MTRMessageServiceClient(Transport& transport,
                                                 const BinaryProtocolFactory& factory)
    : transport_(transport), factory_(factory) {
  // Reading and writing get separate protocol objects with the same settings, both on the one
  // transport.
  input_ = factory_.GetProtocol(transport_);
  output_ = factory_.GetProtocol(transport_);
}

std::unique_ptr<MTRMessageServiceClient> NewMTRMessageServiceClientFactory(
    Transport& transport, const BinaryProtocolFactory& factory) {
  return std::make_unique<MTRMessageServiceClient>(transport, factory);
}

// One round trip. An ok return means *res was read from a normal reply; it may still hold an
// exception declared by the service, which is left to Finish.
template <class Args, class Res>
Error MTRMessageServiceClient::Call(std::string_view name, const Args& args, Res* res) {
  if (!output_) output_ = factory_.GetProtocol(transport_);
  // The number is used up even when the writing then fails.
  seq_id_ = static_cast<int32_t>(static_cast<uint32_t>(seq_id_) + 1);
  BinaryProtocol& out = *output_;
  if (Error e = out.WriteMessageBegin(name, kCall, seq_id_); !e.ok()) return e;
  if (Error e = args.Write(out); !e.ok()) return e;
  if (Error e = out.WriteMessageEnd(); !e.ok()) return e;
  // The transport may hold the request back until the flush, and waiting for a reply to an unsent
  // request would not end.
  if (Error e = out.Flush(); !e.ok()) return e;

  if (!input_) input_ = factory_.GetProtocol(transport_);
  BinaryProtocol& in = *input_;
  std::string reply_name;
  int type = 0;
  int32_t seq = 0;
  if (Error e = in.ReadMessageBegin(&reply_name, &type, &seq); !e.ok()) return e;
  const std::string op(name);
  // Name and number are checked before the type, so an exception that answers some other call is
  // not reported as the failure of this one.
  if (reply_name != name) {
    return Error::Application(kAppWrongMethodName, op + " failed: wrong method name");
  }
  // The number is advanced as unsigned, so 2147483647 is followed by -2147483648 without signed
  // overflow. Only equality is tested, so a wrapped number still matches.
  if (seq != seq_id_) {
    return Error::Application(kAppBadSequenceId, op + " failed: out of sequence response");
  }
  // An exception reply has its own struct layout and must not be read into *res.
  if (type == kException) return ReadApplicationException(in);
  if (type != kReply) {
    return Error::Application(kAppInvalidMessageType, op + " failed: invalid message type");
  }
  if (Error e = res->Read(in); !e.ok()) return e;
  return in.ReadMessageEnd();
}

CallResult<int64_t> MTRMessageServiceClient::Produce(const MTRMessage* msg, bool flush) {
  MTRMessageServiceProduceArgs args;
  // With a null msg the request is still sent, with Msg as the argument struct initialises it.
  if (msg != nullptr) args.Msg = *msg;
  args.Flush = flush;
  MTRMessageServiceProduceResult res;
  // This text is the method name on the wire, and Call refuses a reply that does not repeat it
  // exactly. Renaming the C++ method must not change it; the same goes for the calls below.
  Error e = Call("produce", args, &res);
  return Finish<MTRMessageServiceProduceResult, int64_t>(std::move(e), res);
}

CallResult<std::optional<MTRMessage>> MTRMessageServiceClient::Consume(std::string_view topic,
                                                                       std::string_view group) {
  // The structs are filled by position, so the order here must follow their fields; two swapped
  // strings would still compile.
  MTRMessageServiceConsumeArgs args{std::string(topic), std::string(group)};
  MTRMessageServiceConsumeResult res;
  Error e = Call("consume", args, &res);
  return Finish<MTRMessageServiceConsumeResult, std::optional<MTRMessage>>(std::move(e), res);
}

CallResult<std::optional<MTRMessage>> MTRMessageServiceClient::ConsumeWithOffset(
    std::string_view topic, int64_t offset) {
  MTRMessageServiceConsumeWithOffsetArgs args{std::string(topic), offset};
  MTRMessageServiceConsumeWithOffsetResult res;
  Error e = Call("consumeWithOffset", args, &res);
  return Finish<MTRMessageServiceConsumeWithOffsetResult, std::optional<MTRMessage>>(std::move(e),
                                                                                     res);
}

CallResult<std::optional<MTRMessage>> MTRMessageServiceClient::ReConsumeByDate(
    std::string_view topic, std::string_view begin_date, std::string_view end_date) {
  // The dates travel as the text given; neither their format nor their order is checked here.
  MTRMessageServiceReConsumeByDateArgs args{std::string(topic), std::string(begin_date),
                                            std::string(end_date)};
  MTRMessageServiceReConsumeByDateResult res;
  Error e = Call("reConsumeByDate", args, &res);
  return Finish<MTRMessageServiceReConsumeByDateResult, std::optional<MTRMessage>>(std::move(e),
                                                                                   res);
}

CallResult<std::string> MTRMessageServiceClient::ShowTopicInfo(std::string_view topic) {
  MTRMessageServiceShowTopicInfoArgs args{std::string(topic)};
  MTRMessageServiceShowTopicInfoResult res;
  Error e = Call("showTopicInfo", args, &res);
  // On failure the text is empty, so callers look at the error and not at the value.
  return Finish<MTRMessageServiceShowTopicInfoResult, std::string>(std::move(e), res);
}

CallResult<int64_t> MTRMessageServiceClient::CreateTopic(std::string_view topic) {
  MTRMessageServiceCreateTopicArgs args{std::string(topic)};
  MTRMessageServiceCreateTopicResult res;
  Error e = Call("createTopic", args, &res);
  // A failure comes with the value 0, which therefore says nothing without the error beside it.
  return Finish<MTRMessageServiceCreateTopicResult, int64_t>(std::move(e), res);
}

CallResult<int64_t> MTRMessageServiceClient::DeleteTopic(std::string_view topic) {
  MTRMessageServiceDeleteTopicArgs args{std::string(topic)};
  MTRMessageServiceDeleteTopicResult res;
  Error e = Call("deleteTopic", args, &res);
  return Finish<MTRMessageServiceDeleteTopicResult, int64_t>(std::move(e), res);
}

CallResult<int64_t> MTRMessageServiceClient::CreateGroup(std::string_view topic,
                                                         std::string_view group) {
  MTRMessageServiceCreateGroupArgs args{std::string(topic), std::string(group)};
  MTRMessageServiceCreateGroupResult res;
  Error e = Call("createGroup", args, &res);
  return Finish<MTRMessageServiceCreateGroupResult, int64_t>(std::move(e), res);
}

CallResult<int64_t> MTRMessageServiceClient::DeleteGroup(std::string_view topic,
                                                         std::string_view group) {
  MTRMessageServiceDeleteGroupArgs args{std::string(topic), std::string(group)};
  MTRMessageServiceDeleteGroupResult res;
  Error e = Call("deleteGroup", args, &res);
  return Finish<MTRMessageServiceDeleteGroupResult, int64_t>(std::move(e), res);
}

CallResult<std::vector<MTRMonitorInfo>> MTRMessageServiceClient::FetchMonitorInfo() {
  // There is nothing to fill in, but the struct is still written, since Call expects arguments it
  // can write.
  MTRMessageServiceFetchMonitorInfoArgs args;
  MTRMessageServiceFetchMonitorInfoResult res;
  Error e = Call("fetchMonitorInfo", args, &res);
  return Finish<MTRMessageServiceFetchMonitorInfoResult, std::vector<MTRMonitorInfo>>(std::move(e),
                                                                                      res);
}

}  // namespace calc::rmq_adapter
