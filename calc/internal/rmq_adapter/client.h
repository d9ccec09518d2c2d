#pragma once
// MTRMessageServiceClient: the ten operations of the metering message service over one
// transport. A call is one write of the whole call, one flush, then one read of the reply on
// the same stream; every failure is returned (nothing is retried, logged or reconnected).
// After a failed call the stream may be left inside a message: the client does not
// resynchronise, its owner makes a new connection and a new client.
// Not thread-safe: one caller at a time. The transport is not owned and is neither opened nor
// closed here; it outlives the client.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calc/internal/rmq_adapter/binary_protocol.h"
#include "calc/internal/rmq_adapter/error.h"
#include "calc/internal/rmq_adapter/records.h"

namespace calc::rmq_adapter {

// A method's value and error; with an error the value is the zero value of its type.
template <class T>
struct CallResult {
  T value{};
  Error error;
};

class MTRMessageServiceClient {
 public:
  // Asks the factory twice for a protocol on the transport: the first reads replies, the second
  // writes calls. Touches no network.
  MTRMessageServiceClient(Transport& transport, const BinaryProtocolFactory& factory);
  MTRMessageServiceClient(const MTRMessageServiceClient&) = delete;
  MTRMessageServiceClient& operator=(const MTRMessageServiceClient&) = delete;

  // msg may be nullptr: it then goes out as a record without fields.
  CallResult<int64_t> Produce(const MTRMessage* msg, bool flush);
  CallResult<std::optional<MTRMessage>> Consume(std::string_view topic, std::string_view group);
  CallResult<std::optional<MTRMessage>> ConsumeWithOffset(std::string_view topic, int64_t offset);
  CallResult<std::optional<MTRMessage>> ReConsumeByDate(std::string_view topic,
                                                        std::string_view begin_date,
                                                        std::string_view end_date);
  CallResult<std::string> ShowTopicInfo(std::string_view topic);
  CallResult<int64_t> CreateTopic(std::string_view topic);
  CallResult<int64_t> DeleteTopic(std::string_view topic);
  CallResult<int64_t> CreateGroup(std::string_view topic, std::string_view group);
  CallResult<int64_t> DeleteGroup(std::string_view topic, std::string_view group);
  CallResult<std::vector<MTRMonitorInfo>> FetchMonitorInfo();

  // The sequence id of the last call sent; 0 in a new client. Never reset.
  int32_t SeqId() const { return seq_id_; }

 private:
  template <class Args, class Res>
  Error Call(std::string_view name, const Args& args, Res* res);

  Transport& transport_;
  const BinaryProtocolFactory factory_;
  std::unique_ptr<BinaryProtocol> input_;
  std::unique_ptr<BinaryProtocol> output_;
  int32_t seq_id_ = 0;
};

// The client as the metering core makes it, one per connection.
std::unique_ptr<MTRMessageServiceClient> NewMTRMessageServiceClientFactory(
    Transport& transport, const BinaryProtocolFactory& factory);

}  // namespace calc::rmq_adapter
