/*
 * Holds the record codec and the text forms to exact bytes and strings, with the wire data
 * assembled by hand. The write tests send records into a recording transport that can refuse bytes
 * beyond a set budget. The read tests put bytes in a memory transport and let a record parse
 * itself from them, covering unknown fields, repeated ids, cut or oversized input and the error
 * text that each layer adds. The last tests need no transport: they cover enum names, conversion
 * to and from plain integers, and printed records.
 */
#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include "calc/internal/rmq_adapter/binary_protocol.h"
#include "calc/internal/rmq_adapter/client.h"
#include "calc/internal/rmq_adapter/records.h"
#include "test/support/wire_bytes.h"
#include "calc/internal/rmq_adapter/transport.h"

namespace calc::rmq_adapter {
namespace {

using testing::Hex;
using testing::WireBytes;

// Lets a test write a message body as text where the record holds bytes.
std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

// Collects what reaches it and counts writes and flushes; can fail once a byte budget is spent.
class RecordingTransport final : public Transport {
 public:
  bool IsOpen() const override { return true; }
  Error Open() override { return {}; }
  Error Close() override { return {}; }
  // Reports end of file at once, so a client call over this transport fails as soon as it looks
  // for its reply, after the whole call has been written.
  Error Read(uint8_t*, std::size_t, std::size_t*) override {
    return Error::Transport(kTransportEndOfFile, "EOF");
  }
  Error Write(const uint8_t* buf, std::size_t len) override {
    ++writes;
    // A write is taken whole or not at all: with a budget of 3 and 3 bytes held, one more byte
    // would make 4 and is refused. A refused write is counted in writes but leaves out as it was.
    if (budget >= 0 && static_cast<long>(out.size() + len) > budget) {
      return Error::Transport(kTransportUnknown, "broken pipe");
    }
    out.append(reinterpret_cast<const char*>(buf), len);
    return {};
  }
  Error Flush() override {
    ++flushes;
    return {};
  }
  std::string out;
  long budget = -1;  // bytes accepted before writes fail; -1: no limit
  int writes = 0;
  int flushes = 0;
};

// The produce call as it must leave: header, argument record, and all of it in one flush.
TEST(MtrProduceCallTest, BytesOnTheWire) {
  MTRMessage msg;
  msg.Topic = "t";
  msg.Body = B("b");
  msg.Protocol = MTRProtocol::PERSONALIZED;
  // The version word ends in 1, the message type of a call. The name with its length follows, then
  // sequence id 1, as each case uses a new client.
  const std::string header =
      WireBytes().I32(static_cast<int32_t>(0x80010001)).Str("produce").I32(1);
  // Field takes the type code and then the field id, so this is a bool with id 2, sent as one
  // byte. The stop byte after it ends the argument record in both cases.
  const std::string flush_and_stop = WireBytes().Field(2, 2).Byte(1).Stop();
  struct Case {
    const char* name;
    const MTRMessage* msg;
    std::string args;
  };
  // Members left at their defaults are not dropped: Key and Tag go out as strings of length 0,
  // Flag and Offset as zeros. A null message still sends field 1, as a struct made of a stop byte
  // alone, so the receiver gets an empty record and not a missing field.
  const Case cases[] = {
      {"empty members still sent", &msg,
       WireBytes()
           .Field(12, 1)
           .Field(11, 1)
           .Str("t")
           .Field(11, 2)
           .Str("b")
           .Field(8, 3)
           .I32(1)
           .Field(11, 4)
           .I32(0)
           .Field(8, 5)
           .I32(0)
           .Field(11, 6)
           .I32(0)
           .Field(10, 7)
           .I64(0)
           .Stop()},
      {"absent message", nullptr, WireBytes().Field(12, 1).Stop()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingTransport wire;
    // The buffer is larger than the call, so the encoder's small writes gather in it and reach
    // wire as a single write at the flush. A buffer smaller than the call could break the count of
    // 1 checked below.
    BufferedTransport buffered(wire, 100000);
    MTRMessageServiceClient client(buffered, BinaryProtocolFactory(false, true));
    CallResult<int64_t> r = client.Produce(c.msg, true);
    EXPECT_EQ(r.error.kind(), ErrorKind::kTransport);  // nothing answers
    // Compared as hex so that a mismatch prints readably; the bytes include zeros and control
    // values.
    EXPECT_EQ(Hex(wire.out), Hex(header + c.args + flush_and_stop));
    EXPECT_EQ(wire.writes, 1);
    EXPECT_EQ(wire.flushes, 1);
  }
}

// A failing write names the step and the field, and keeps the kind and type of the failure.
TEST(MtrRecordWriteTest, FailuresNameTheStep) {
  MTRMessageServiceProduceArgs args;
  // Topic gets five bytes and the other members stay at their defaults, which fixes the byte
  // positions used as budgets below.
  args.Msg = MTRMessage{};
  args.Msg->Topic = "topic";
  args.Flush = true;
  struct Case {
    long budget;
    const char* want;
  };
  // Each budget is the number of bytes sent before the step that must fail. A field header takes 3
  // bytes, so the msg header ends at 3 and the topic header at 6; the length and five letters of
  // topic end at 15. Body, protocol, key, flag and tag take 7 each, up to 50, and offset takes 11,
  // up to 61. The stop byte of the message makes 62, the flush header 65 and the flush value 66. A
  // new or resized field shifts the budgets after it.
  const Case cases[] = {
      {0, "MTRMessageServiceProduceArgs write field begin error 1:msg: broken pipe"},
      {3,
       "MTRMessage error writing struct: MTRMessage write field begin error 1:topic: "
       "broken pipe"},
      {6, "MTRMessage error writing struct: MTRMessage.topic (1) field write error: broken pipe"},
      {15,
       "MTRMessage error writing struct: MTRMessage write field begin error 2:body: "
       "broken pipe"},
      {61, "MTRMessage error writing struct: write field stop error: broken pipe"},
      {62, "MTRMessageServiceProduceArgs write field begin error 2:flush: broken pipe"},
      {65, "MTRMessageServiceProduceArgs.flush (2) field write error: broken pipe"},
      {66, "write field stop error: broken pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    RecordingTransport wire;
    wire.budget = c.budget;
    // The protocol writes straight to the counting transport. Behind a large buffer the refusal
    // would come at the flush, too late to be tied to a field.
    BinaryProtocol p(wire, false, true);
    Error e = args.Write(p);
    EXPECT_EQ(e.text(), c.want);
    EXPECT_EQ(e.kind(), ErrorKind::kTransport);
  }
}

// Reads one bare record, without a message header. The transport holds exactly the given bytes,
// which is what lets a declared size be checked against the bytes remaining.
template <class R>
Error Decode(const std::string& bytes, R* r) {
  MemoryTransport t(bytes);
  BinaryProtocol p(t, false, true);
  return r->Read(p);
}

TEST(MtrRecordReadTest, SkipsUnknownFieldsOfEveryWireType) {
  // One field with the undeclared id 9 for each type code, containers included. The struct holds
  // another struct, the map has one string key with an i32 value, the set two i32 values and the
  // list one string.
  const std::string unknown = WireBytes()
                                  .Field(2, 9)
                                  .Byte(1)
                                  .Field(3, 9)
                                  .Byte(7)
                                  .Field(4, 9)
                                  .I64(0)
                                  .Field(6, 9)
                                  .I16(5)
                                  .Field(8, 9)
                                  .I32(5)
                                  .Field(10, 9)
                                  .I64(5)
                                  .Field(11, 9)
                                  .Str("skip me")
                                  .Field(12, 9)
                                  .Field(12, 1)
                                  .Field(8, 1)
                                  .I32(1)
                                  .Stop()
                                  .Stop()
                                  .Field(13, 9)
                                  .Byte(11)
                                  .Byte(8)
                                  .I32(1)
                                  .Str("k")
                                  .I32(2)
                                  .Field(14, 9)
                                  .Byte(8)
                                  .I32(2)
                                  .I32(1)
                                  .I32(2)
                                  .Field(15, 9)
                                  .Byte(11)
                                  .I32(1)
                                  .Str("x");
  // The known field comes last on purpose: if a skip took one byte too many or too few, the reader
  // would be out of step here and 17 would not come out.
  MTRMessageServiceProduceResult r;
  ASSERT_TRUE(Decode(WireBytes().Raw(unknown).Field(10, 0).I64(17).Stop(), &r).ok());
  EXPECT_EQ(r.GetSuccess(), 17);
  EXPECT_FALSE(r.IsSetRpcException());
}

TEST(MtrRecordReadTest, FieldsAsTheyCome) {
  struct Case {
    const char* name;
    std::string bytes;
    MTRMessage want;
  };
  // Topic comes twice, with Flag in between, so the expected record has the second text and keeps
  // the Flag read before it.
  MTRMessage later;
  later.Topic = "second";
  later.Flag = 3;
  // Offset is declared as an i64 but arrives under type code 8, an i32. All eight bytes are still
  // taken as its value. Going by the code would take four and leave the byte 5 to be read as the
  // type of a next field.
  MTRMessage as_declared;
  as_declared.Offset = 0x0102030405060708;
  const Case cases[] = {
      {"a repeated id keeps the later value",
       WireBytes().Field(11, 1).Str("first").Field(8, 5).I32(3).Field(11, 1).Str("second").Stop(),
       later},
      // The type code that comes is not compared with the declared one.
      {"read with the declared type", WireBytes().Field(8, 7).I64(0x0102030405060708).Stop(),
       as_declared},
      {"no fields", WireBytes().Stop(), MTRMessage{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MTRMessage m;
    ASSERT_TRUE(Decode(c.bytes, &m).ok());
    EXPECT_EQ(m, c.want);
  }
}

TEST(MtrRecordReadTest, ResultsHoldWhatCame) {
  // A list that came with a count of 0 is set and empty, which differs from a list that did not
  // come.
  MTRMessageServiceFetchMonitorInfoResult empty_list;
  ASSERT_TRUE(Decode(WireBytes().Field(15, 0).Byte(12).I32(0).Stop(), &empty_list).ok());
  EXPECT_TRUE(empty_list.IsSetSuccess());
  EXPECT_TRUE(empty_list.GetSuccess().empty());

  // List elements follow the count without headers of their own, each ended by its stop byte. The
  // first gives just its group and the second just its topic, so a misplaced element boundary
  // would show.
  MTRMessageServiceFetchMonitorInfoResult two;
  ASSERT_TRUE(Decode(WireBytes()
                         .Field(15, 0)
                         .Byte(12)
                         .I32(2)
                         .Field(11, 1)
                         .Str("g1")
                         .Stop()
                         .Field(11, 4)
                         .Str("t2")
                         .Stop()
                         .Stop(),
                     &two)
                  .ok());
  ASSERT_EQ(two.GetSuccess().size(), 2u);
  EXPECT_EQ(two.GetSuccess()[0].GetGroup(), "g1");
  EXPECT_EQ(two.GetSuccess()[1].GetTopic(), "t2");

  // A result without fields reads without error. Both getters then return null, so a caller has to
  // test the pointer before using it.
  MTRMessageServiceConsumeResult none;
  ASSERT_TRUE(Decode(WireBytes().Stop(), &none).ok());
  EXPECT_FALSE(none.IsSetSuccess());
  EXPECT_EQ(none.GetSuccess(), nullptr);
  EXPECT_EQ(none.GetRpcException(), nullptr);

  // The success field did not come, so its getter falls back to 0. A caller must look at the
  // exception first, as the number alone does not tell this from a real 0.
  MTRMessageServiceProduceResult failed;
  ASSERT_TRUE(Decode(WireBytes()
                         .Field(12, 1)
                         .Field(8, 1)
                         .I32(33005)
                         .Field(11, 2)
                         .Str("m")
                         .Field(8, 3)
                         .I32(7)
                         .Stop()
                         .Stop(),
                     &failed)
                  .ok());
  ASSERT_TRUE(failed.IsSetRpcException());
  EXPECT_EQ(failed.GetRpcException()->GetID(), MTRRPCErrorCode::MTR_PRODUCE_FAILURE);
  EXPECT_EQ(failed.GetSuccess(), 0);
}

// Cut-short and malformed input: the error kind, type and the prefixed text.
TEST(MtrRecordReadTest, BadInputIsRefused) {
  struct Case {
    const char* name;
    std::string bytes;
    ErrorKind kind;
    int type;
    std::string text;
  };
  std::string deep;
  // 65 struct headers inside each other, one more than the limit of 64, with no stop bytes. The
  // depth error must come before the reader runs into the end of the input.
  for (int i = 0; i < 65; ++i) deep += WireBytes().Field(12, 9).str();
  // Failures in a known field gain a prefix from each record they pass through, while failures in
  // skipping an unknown field come back bare, as with type 99. A header cut after its type byte is
  // reported as field 0, since no id was read. Sizes are compared with the limit before the bytes
  // remaining: 16777217 with nothing behind it is a limit error, while 100 with 3 bytes behind it
  // is a remaining error.
  const Case cases[] = {
      {"required field missing", WireBytes().Field(12, 1).Field(11, 2).Str("m").Stop().Stop(),
       ErrorKind::kProtocol, kProtocolInvalidData,
       "MTRRPCException error reading struct: Required field ID is not set"},
      {"field header cut short", WireBytes().Byte(10), ErrorKind::kTransport, kTransportEndOfFile,
       "MTRMessageServiceConsumeResult field 0 read error: EOF"},
      {"value cut short", WireBytes().Field(12, 0).Field(10, 7).I32(0), ErrorKind::kTransport,
       kTransportEndOfFile, "MTRMessage error reading struct: error reading field 7: EOF"},
      {"string longer than what arrived", WireBytes().Field(12, 0).Field(11, 1).I32(100).Raw("abc"),
       ErrorKind::kProtocol, kProtocolInvalidData,
       "MTRMessage error reading struct: error reading field 1: size 100 exceeds the 3 bytes "
       "remaining"},
      {"string above the limit", WireBytes().Field(12, 0).Field(11, 2).I32((16 << 20) + 1),
       ErrorKind::kProtocol, kProtocolSizeLimit,
       "MTRMessage error reading struct: error reading field 2: size 16777217 exceeds the limit "
       "of 16777216"},
      {"negative length", WireBytes().Field(12, 0).Field(11, 4).I32(-1), ErrorKind::kProtocol,
       kProtocolNegativeSize,
       "MTRMessage error reading struct: error reading field 4: negative size -1"},
      {"unknown field of an unknown type", WireBytes().Field(99, 5).I32(0), ErrorKind::kProtocol,
       kProtocolInvalidData, "unknown type 99"},
      {"skipped list longer than what arrived", WireBytes().Field(15, 5).Byte(8).I32(1000),
       ErrorKind::kProtocol, kProtocolInvalidData, "size 1000 exceeds the 0 bytes remaining"},
      {"nested too deep", deep, ErrorKind::kProtocol, kProtocolDepthLimit,
       "depth limit of 64 exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MTRMessageServiceConsumeResult r;
    Error e = Decode(c.bytes, &r);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.type(), c.type);
    EXPECT_EQ(e.text(), c.text);
  }
}

// The count is refused although no element follows, so the limit is checked before the reader
// looks for elements.
TEST(MtrRecordReadTest, ListAboveTheLimitIsRefused) {
  MTRMessageServiceFetchMonitorInfoResult r;
  Error e = Decode(WireBytes().Field(15, 0).Byte(12).I32((16 << 20) + 1), &r);
  EXPECT_EQ(e.kind(), ErrorKind::kProtocol);
  EXPECT_EQ(e.type(), kProtocolSizeLimit);
  // Finding the text at position 0 is a test for a prefix; what follows the size is left open.
  EXPECT_EQ(e.text().rfind("error reading list begin: size 16777217", 0), 0u) << e.text();
}

// Every prefix of a whole reply fails cleanly (and the whole reply reads).
TEST(MtrRecordReadTest, EveryCutIsAnError) {
  const std::string whole = WireBytes()
                                .Field(12, 0)
                                .Field(11, 1)
                                .Str("topic")
                                .Field(11, 2)
                                .Str("body")
                                .Field(8, 3)
                                .I32(1)
                                .Field(10, 7)
                                .I64(9)
                                .Stop()
                                .Stop();
  // The cuts run from empty input to the whole without its last byte, the stop of the outer
  // record, so even a missing final stop has to be an error.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    MTRMessageServiceConsumeResult r;
    Error e = Decode(whole.substr(0, n), &r);
    EXPECT_FALSE(e.ok());
    // Which kind comes depends on the place of the cut. With 12 bytes, topic has announced 5 and 2
    // are there, a protocol error for its size; a cut inside a number is a transport end of file.
    EXPECT_TRUE(e.kind() == ErrorKind::kTransport || e.kind() == ErrorKind::kProtocol);
  }
  MTRMessageServiceConsumeResult r;
  ASSERT_TRUE(Decode(whole, &r).ok());
  ASSERT_NE(r.GetSuccess(), nullptr);
  EXPECT_EQ(r.GetSuccess()->GetOffset(), 9);
}

TEST(MtrEnumTextTest, NamesAndParsing) {
  // A number without a name, here one below 33005, prints as a marker instead of failing, so codes
  // unknown to this enum can still be shown.
  EXPECT_EQ(String(static_cast<MTRRPCErrorCode>(33003)), "<UNSET>");
  EXPECT_EQ(String(MTRRPCErrorCode::MTR_TOPIC_NOT_EXITST), "MTR_TOPIC_NOT_EXITST");
  EXPECT_EQ(String(static_cast<MTRProtocol>(2)), "<UNSET>");
  EXPECT_EQ(MarshalText(MTRProtocol::PERSONALIZED), "PERSONALIZED");

  struct Bad {
    std::string text;
    std::string want;
  };
  // Names must match exactly: lower case, a trailing space and empty text are each refused, with
  // the same message.
  for (const Bad& c : {Bad{"mtr_success", "not a valid MTRRPCErrorCode string"},
                       Bad{"MTR_SUCCESS ", "not a valid MTRRPCErrorCode string"},
                       Bad{"", "not a valid MTRRPCErrorCode string"}}) {
    SCOPED_TRACE(c.text);
    base::Result<MTRRPCErrorCode> r = MTRRPCErrorCodeFromString(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().text(), c.want);
  }
  base::Result<MTRRPCErrorCode> good = MTRRPCErrorCodeFromString("MTR_PRODUCE_UNKNOW_FAILURE");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, MTRRPCErrorCode::MTR_PRODUCE_UNKNOW_FAILURE);
  EXPECT_EQ(MTRProtocolFromString("raw").status().text(), "not a valid MTRProtocol string");

  MTRProtocol p = MTRProtocol::PERSONALIZED;
  // A valid name with more text after it is refused, and the target keeps its old value, so a
  // caller may go on using p after an error.
  EXPECT_EQ(UnmarshalText(&p, "RAWX").text(), "not a valid MTRProtocol string");
  EXPECT_EQ(p, MTRProtocol::PERSONALIZED);
  ASSERT_TRUE(UnmarshalText(&p, "RAW").ok());
  EXPECT_EQ(p, MTRProtocol::RAW);
}

TEST(MtrEnumTextTest, ScanAndValue) {
  MTRRPCErrorCode c = MTRRPCErrorCode::MTR_ERROR_BASE;
  // The type held must be exactly int64_t: the same number as text or as an int32_t is refused,
  // and so is an empty any. The target is left unchanged each time.
  for (const std::any& bad :
       {std::any(std::string("33005")), std::any(int32_t{33005}), std::any()}) {
    EXPECT_EQ(Scan(&c, bad).text(), "Scan value is not int64");
    EXPECT_EQ(c, MTRRPCErrorCode::MTR_ERROR_BASE);
  }
  ASSERT_TRUE(Scan(&c, std::any(int64_t{33005})).ok());
  EXPECT_EQ(c, MTRRPCErrorCode::MTR_PRODUCE_FAILURE);
  EXPECT_EQ(Value(&c), std::optional<int64_t>(33005));
  // A null pointer gives no value instead of being read. The cast chooses the enum type, which a
  // bare nullptr does not carry.
  EXPECT_EQ(Value(static_cast<const MTRProtocol*>(nullptr)), std::nullopt);
}

TEST(MtrRecordTextTest, Renderings) {
  MTRMessage msg;
  msg.Topic = "t";
  msg.Body = B("hi");
  msg.Protocol = MTRProtocol::PERSONALIZED;
  msg.Offset = -2;
  MTRRPCException ex;
  ex.ID = MTRRPCErrorCode::MTR_PRODUCE_FAILURE;
  ex.Msg = "m";
  ex.ErrorCode = 7;
  // Msg is left unset here, to print as <nil>, while with_msg below holds a copy of msg and leaves
  // Flush at false.
  MTRMessageServiceProduceArgs absent_msg;
  absent_msg.Flush = true;
  MTRMessageServiceProduceArgs with_msg;
  with_msg.Msg = msg;
  MTRMessageServiceFetchMonitorInfoResult list;
  // The four texts fill Group, Diff, Tps and Topic in that order.
  list.Success = std::vector<MTRMonitorInfo>{{"g", "1", "2", "t"}};
  MTRMessageServiceProduceResult failed;
  failed.RpcException = ex;

  struct Case {
    std::string got;
    std::string want;
  };
  // Body prints as decimal byte values, so hi becomes [104 105], and empty strings print as
  // nothing after the colon. Records inside others print in full with their own type name, and
  // members that are not set print as <nil>. Error() gives the same text as String(), which is
  // also the text that a service error carries in the client.
  const Case cases[] = {
      {msg.String(),
       "MTRMessage({Topic:t Body:[104 105] Protocol:PERSONALIZED Key: Flag:0 Tag: Offset:-2})"},
      {ex.String(), "MTRRPCException({ID:MTR_PRODUCE_FAILURE Msg:m ErrorCode:7})"},
      {ex.Error(), "MTRRPCException({ID:MTR_PRODUCE_FAILURE Msg:m ErrorCode:7})"},
      {String(static_cast<const MTRMessage*>(nullptr)), "<nil>"},
      {absent_msg.String(), "MTRMessageServiceProduceArgs({Msg:<nil> Flush:true})"},
      {with_msg.String(),
       "MTRMessageServiceProduceArgs({Msg:MTRMessage({Topic:t Body:[104 105] "
       "Protocol:PERSONALIZED Key: Flag:0 Tag: Offset:-2}) Flush:false})"},
      {list.String(),
       "MTRMessageServiceFetchMonitorInfoResult({Success:[MTRMonitorInfo({Group:g Diff:1 Tps:2 "
       "Topic:t})] RpcException:<nil>})"},
      {failed.String(),
       "MTRMessageServiceProduceResult({Success:<nil> RpcException:MTRRPCException({ID:"
       "MTR_PRODUCE_FAILURE Msg:m ErrorCode:7})})"},
      {MTRMessageServiceFetchMonitorInfoArgs{}.String(),
       "MTRMessageServiceFetchMonitorInfoArgs({})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace calc::rmq_adapter
