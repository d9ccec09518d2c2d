// Our codec and client against the code the Thrift compiler generates from the same IDL: every
// record written by one reads back through the other, and the client talks to the stand-in.
#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "MTRMessageService.h"
#include "calc/internal/rmq_adapter/client.h"
#include "calc/internal/rmq_adapter/records.h"
#include "test/support/temp_dir.h"
#include "test/support/wire_bytes.h"
#include "calc/internal/rmq_adapter/transport.h"
#include "tests/peers/metering_service/stand_in.h"

namespace {

namespace ours = calc::rmq_adapter;
namespace theirs = metering_peer;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;
using calc::rmq_adapter::testing::Hex;

// Writes the record into a memory transport and returns what gathered there. A failed Write marks
// the test as failed but does not stop it, so the bytes returned may then be incomplete. The
// protocol flags are the same as in OurRead.
template <class R>
std::string OurBytes(const R& r) {
  ours::MemoryTransport t;
  ours::BinaryProtocol p(t, false, true);
  ours::Error e = r.Write(p);
  EXPECT_TRUE(e.ok()) << e.text();
  return t.output();
}

// Starts from a default record and lets Read fill it from the bytes. After an error the test goes
// on with whatever was filled in so far, and the comparison in the caller may then fail as well.
template <class R>
R OurRead(const std::string& bytes) {
  ours::MemoryTransport t(bytes);
  ours::BinaryProtocol p(t, false, true);
  R r;
  ours::Error e = r.Read(p);
  EXPECT_TRUE(e.ok()) << e.text();
  return r;
}

// The generated counterpart of OurBytes: the protocol writes into a memory buffer, and the string
// holds everything written, NUL bytes included.
template <class T>
std::string TheirBytes(const T& v) {
  auto buf = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol p(buf);
  v.write(&p);
  return buf->getBufferAsString();
}

// The generated counterpart of OurRead. TMemoryBuffer takes a non-const pointer, hence the casts;
// with COPY it works on its own copy and leaves the caller's string untouched.
template <class T>
T TheirRead(const std::string& bytes) {
  auto buf =
      std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
                                      static_cast<uint32_t>(bytes.size()), TMemoryBuffer::COPY);
  TBinaryProtocol p(buf);
  T v;
  // The generated reader reports bad input by throwing. Turning that into a test failure lets the
  // remaining cases of the same test still run.
  try {
    v.read(&p);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  return v;
}

// Same bytes both ways, and each side reads the other's bytes back to the same record.
template <class Ours, class Theirs>
void Agree(const char* name, const Ours& mine, const Theirs& yours) {
  // Every case fails on the same few lines below, so the trace is what tells which record was
  // being compared.
  SCOPED_TRACE(name);
  const std::string a = OurBytes(mine);
  const std::string b = TheirBytes(yours);
  EXPECT_EQ(Hex(a), Hex(b));
  // Our bytes go through the generated reader and back out of its writer, so a field lost or
  // changed in reading shows up as a difference in hex.
  EXPECT_EQ(Hex(TheirBytes(TheirRead<Theirs>(a))), Hex(b));
  // The other direction compares records instead of bytes, which needs operator== on our type.
  EXPECT_EQ(OurRead<Ours>(b), mine);
}

// Must stay equal to TheirMessage field by field, or each case built on the pair fails. The values
// are picked to be awkward: a body with a NUL and a 0xff byte, a negative flag, and an offset of 1
// << 40 (1099511627776), which does not fit in 32 bits.
ours::MTRMessage OurMessage() {
  ours::MTRMessage m;
  m.Topic = "meter";
  m.Body = {0x7b, 0x00, 0xff, 0x7d};
  m.Protocol = ours::MTRProtocol::PERSONALIZED;
  m.Key = "k";
  m.Flag = -3;
  m.Tag = "tag";
  m.Offset = int64_t{1} << 40;
  return m;
}

// The same message as OurMessage, built with the generated setters; change both together.
theirs::MTRMessage TheirMessage() {
  theirs::MTRMessage m;
  m.__set_topic("meter");
  // The length is given because the text has a NUL as its second byte; without it the body would
  // end after 0x7b.
  m.__set_body(std::string("\x7b\x00\xff\x7d", 4));
  m.__set_protocol(theirs::MTRProtocol::PERSONALIZED);
  m.__set_key("k");
  m.__set_flag(-3);
  m.__set_tag("tag");
  m.__set_offset(int64_t{1} << 40);
  return m;
}

// Builds each record twice, once per side, and hands the pair to Agree. The monitor info and
// exception pairs made first are used again further down inside the result records.
TEST(MtrInteropTest, RecordsReadBackBothWays) {
  ours::MTRMonitorInfo info{"g", "12", "3.5", "t"};
  theirs::MTRMonitorInfo their_info;
  their_info.__set_group("g");
  their_info.__set_diff("12");
  their_info.__set_tps("3.5");
  their_info.__set_topic("t");
  ours::MTRRPCException ex;
  ex.ID = ours::MTRRPCErrorCode::MTR_PRODUCE_FAILURE;
  ex.Msg = "m";
  ex.ErrorCode = 7;
  theirs::MTRRPCException their_ex;
  their_ex.__set_id(theirs::MTRRPCErrorCode::MTR_PRODUCE_FAILURE);
  their_ex.__set_msg("m");
  their_ex.__set_errorCode(7);
  ours::MTRRPCException unnamed;
  // A code outside the named values: Thrift sends an enum as a 32-bit integer, so the number
  // itself has to survive in both directions.
  unnamed.ID = static_cast<ours::MTRRPCErrorCode>(33003);
  theirs::MTRRPCException their_unnamed;
  their_unnamed.__set_id(static_cast<theirs::MTRRPCErrorCode::type>(33003));

  Agree("message", OurMessage(), TheirMessage());
  Agree("empty message", ours::MTRMessage{}, theirs::MTRMessage{});
  Agree("monitor info", info, their_info);
  Agree("exception", ex, their_ex);
  Agree("exception with an unnamed code", unnamed, their_unnamed);

  {
    ours::MTRMessageServiceProduceArgs a;
    a.Msg = OurMessage();
    a.Flush = true;
    theirs::MTRMessageService_produce_args b;
    b.msg = TheirMessage();
    // Assigning a generated member directly does not touch its __isset flag, so the blocks here
    // set the flag by hand next to each value.
    b.__isset.msg = true;
    b.flush = true;
    b.__isset.flush = true;
    Agree("produce args", a, b);
  }
  {
    theirs::MTRMessageService_consume_args b;
    b.topic = "t";
    b.__isset.topic = true;
    b.group = "g";
    b.__isset.group = true;
    Agree("consume args", ours::MTRMessageServiceConsumeArgs{"t", "g"}, b);
  }
  {
    theirs::MTRMessageService_consumeWithOffset_args b;
    b.topic = "t";
    b.__isset.topic = true;
    // A negative offset checks the sign of the 64-bit field: -1 goes out as eight 0xff bytes.
    b.offset = -1;
    b.__isset.offset = true;
    Agree("consumeWithOffset args", ours::MTRMessageServiceConsumeWithOffsetArgs{"t", -1}, b);
  }
  {
    theirs::MTRMessageService_reConsumeByDate_args b;
    b.topic = "t";
    b.__isset.topic = true;
    b.beginDate = "2024-01-01";
    b.__isset.beginDate = true;
    b.endDate = "2024-01-02";
    b.__isset.endDate = true;
    Agree("reConsumeByDate args",
          ours::MTRMessageServiceReConsumeByDateArgs{"t", "2024-01-01", "2024-01-02"}, b);
  }
  {
    theirs::MTRMessageService_showTopicInfo_args b;
    b.topic = "t";
    b.__isset.topic = true;
    Agree("showTopicInfo args", ours::MTRMessageServiceShowTopicInfoArgs{"t"}, b);
    theirs::MTRMessageService_createTopic_args c;
    c.topic = "t";
    c.__isset.topic = true;
    Agree("createTopic args", ours::MTRMessageServiceCreateTopicArgs{"t"}, c);
    theirs::MTRMessageService_deleteTopic_args d;
    d.topic = "";
    d.__isset.topic = true;
    Agree("deleteTopic args", ours::MTRMessageServiceDeleteTopicArgs{""}, d);
  }
  {
    theirs::MTRMessageService_createGroup_args b;
    b.topic = "t";
    b.__isset.topic = true;
    b.group = "g";
    b.__isset.group = true;
    Agree("createGroup args", ours::MTRMessageServiceCreateGroupArgs{"t", "g"}, b);
    theirs::MTRMessageService_deleteGroup_args c;
    c.topic = "t";
    c.__isset.topic = true;
    c.group = "g";
    c.__isset.group = true;
    Agree("deleteGroup args", ours::MTRMessageServiceDeleteGroupArgs{"t", "g"}, c);
    // Arguments without fields still form a record: a single stop byte.
    Agree("fetchMonitorInfo args", ours::MTRMessageServiceFetchMonitorInfoArgs{},
          theirs::MTRMessageService_fetchMonitorInfo_args{});
  }
  {
    ours::MTRMessageServiceProduceResult a;
    a.Success = 17;
    theirs::MTRMessageService_produce_result b;
    b.success = 17;
    // In a generated result the flag, not the value, decides whether the success field is written.
    b.__isset.success = true;
    Agree("produce success", a, b);
    ours::MTRMessageServiceProduceResult c;
    c.RpcException = ex;
    theirs::MTRMessageService_produce_result d;
    d.rpcException = their_ex;
    d.__isset.rpcException = true;
    Agree("produce exception", c, d);
    // With neither success nor exception set, each side has to write just the stop byte.
    Agree("produce with neither", ours::MTRMessageServiceProduceResult{},
          theirs::MTRMessageService_produce_result{});
  }
  {
    ours::MTRMessageServiceCreateTopicResult a;
    // Presence has to be kept apart from the value: a writer that skipped zeros would turn this
    // answer into the "neither" case above.
    a.Success = 0;
    theirs::MTRMessageService_createTopic_result b;
    b.success = 0;
    b.__isset.success = true;
    Agree("zero success is present", a, b);
    ours::MTRMessageServiceShowTopicInfoResult c;
    c.Success = "";
    theirs::MTRMessageService_showTopicInfo_result d;
    d.success = "";
    d.__isset.success = true;
    Agree("empty text success is present", c, d);
    ours::MTRMessageServiceConsumeResult e;
    e.Success = OurMessage();
    theirs::MTRMessageService_consume_result f;
    f.success = TheirMessage();
    f.__isset.success = true;
    Agree("consume success", e, f);
  }
  {
    ours::MTRMessageServiceFetchMonitorInfoResult a;
    // An empty list is a present answer, too: its element type and a count of 0 still go on the
    // wire.
    a.Success = std::vector<ours::MTRMonitorInfo>{};
    theirs::MTRMessageService_fetchMonitorInfo_result b;
    b.success = std::vector<theirs::MTRMonitorInfo>{};
    b.__isset.success = true;
    Agree("empty list", a, b);
    ours::MTRMessageServiceFetchMonitorInfoResult c;
    // The default second element checks that an element without values keeps its place in the
    // list.
    c.Success = std::vector<ours::MTRMonitorInfo>{info, ours::MTRMonitorInfo{}};
    theirs::MTRMessageService_fetchMonitorInfo_result d;
    d.success = std::vector<theirs::MTRMonitorInfo>{their_info, theirs::MTRMonitorInfo{}};
    d.__isset.success = true;
    Agree("list of two", c, d);
  }
}

// An absent message travels as a record without fields; the generated side reads it as an
// empty message, and its empty message reads back here as a present, empty one.
TEST(MtrInteropTest, AbsentMessage) {
  // Msg is left unset on purpose; only Flush is given.
  ours::MTRMessageServiceProduceArgs a;
  a.Flush = true;
  theirs::MTRMessageService_produce_args with_empty;
  with_empty.msg = theirs::MTRMessage{};
  with_empty.__isset.msg = true;
  with_empty.flush = true;
  with_empty.__isset.flush = true;
  // The generated side's reading of our bytes is written out again and compared, since the
  // question is what it understood and not whether the raw bytes match.
  EXPECT_EQ(Hex(TheirBytes(TheirRead<theirs::MTRMessageService_produce_args>(OurBytes(a)))),
            Hex(TheirBytes(with_empty)));
  ours::MTRMessageServiceProduceArgs back =
      OurRead<ours::MTRMessageServiceProduceArgs>(TheirBytes(with_empty));
  // Has to be fatal, as the next line dereferences the message.
  ASSERT_TRUE(back.IsSetMsg());
  EXPECT_EQ(*back.GetMsg(), ours::MTRMessage{});
}

// Feeds the same bytes to both readers: a string field with id 2 (11 is Thrift's type code for a
// string) and then the stop, so the exception's own ID is absent. The generated reader throws,
// while ours returns an error with a fixed text.
TEST(MtrInteropTest, GeneratedReaderDemandsTheRequiredId) {
  ours::MTRRPCException ex;
  const std::string without_id =
      calc::rmq_adapter::testing::WireBytes().Field(11, 2).Str("m").Stop();
  auto buf = std::make_shared<TMemoryBuffer>(
      reinterpret_cast<uint8_t*>(const_cast<char*>(without_id.data())),
      static_cast<uint32_t>(without_id.size()), TMemoryBuffer::COPY);
  TBinaryProtocol p(buf);
  theirs::MTRRPCException their;
  EXPECT_ANY_THROW(their.read(&p));
  ours::MemoryTransport t(without_id);
  ours::BinaryProtocol q(t, false, true);
  EXPECT_EQ(ex.Read(q).text(), "Required field ID is not set");
}

// ---- the stand-in service ----

struct Connected {
  // Builds the chain from socket to client first and opens the socket last. gtest's fatal
  // assertions cannot be used in a constructor, so a failed open is only recorded and the test's
  // calls still run.
  explicit Connected(int port)
      : socket("127.0.0.1", std::to_string(port), std::chrono::milliseconds(10000)),
        buffered(socket, 100000),
        client(buffered, ours::BinaryProtocolFactory(false, true)) {
    ours::Error e = socket.Open();
    EXPECT_TRUE(e.ok()) << e.text();
  }
  // Members are constructed in this order, whatever the initializer list says: buffered is given
  // socket, and client is given buffered, so the order must stay.
  ours::Socket socket;
  ours::BufferedTransport buffered;
  ours::MTRMessageServiceClient client;
};

// Runs as one story over a single connection, where later answers depend on the messages and
// topics left by earlier calls; moving a call changes the values expected after it.
TEST(MtrStandInTest, ServesEveryOperation) {
  const test::TempDir tmp("metering_record");
  const std::string record = tmp.path() + "/records";
  theirs::StandIn server({record, false, false});
  ASSERT_TRUE(server.Start().ok());
  Connected c(server.port());
  ours::MTRMessage second;
  second.Topic = "meter";
  second.Body = {'2'};

  const ours::MTRMessage first = OurMessage();
  ASSERT_EQ(c.client.Produce(&first, true).value, 1);
  ASSERT_EQ(c.client.Produce(&second, false).value, 2);
  // A null message is accepted and lands under the empty topic, which shows up again in the
  // monitor list and in the last recorded line.
  ASSERT_TRUE(c.client.Produce(nullptr, true).error.ok());

  // Offsets count from 0, so 1 is the second message. Reading by offset takes nothing away:
  // Consume below still gets the first.
  auto at1 = c.client.ConsumeWithOffset("meter", 1);
  ASSERT_TRUE(at1.error.ok()) << at1.error.text();
  EXPECT_EQ(at1.value, second);
  auto by_date = c.client.ReConsumeByDate("meter", "b", "e");
  EXPECT_EQ(by_date.value, first);
  // Consume does remove the message, so of the two produced to "meter" one is left, as the next
  // line expects.
  auto taken = c.client.Consume("meter", "g");
  EXPECT_EQ(taken.value, first);
  EXPECT_EQ(c.client.ShowTopicInfo("meter").value, "meter: 1");
  EXPECT_EQ(c.client.CreateTopic("other").value, 0);
  EXPECT_EQ(c.client.CreateGroup("other", "g").value, 0);
  EXPECT_EQ(c.client.DeleteGroup("other", "g").value, 0);
  auto monitor = c.client.FetchMonitorInfo();
  ASSERT_TRUE(monitor.error.ok()) << monitor.error.text();
  // Fatal because element 1 is read next. This must come before "other" is deleted, or the list
  // would be shorter.
  ASSERT_EQ(monitor.value.size(), 3u);  // "", "meter", "other"
  // The "1" is the one message still waiting in "meter" after the Consume above.
  EXPECT_EQ(monitor.value[1], (ours::MTRMonitorInfo{"stand-in", "1", "0", "meter"}));
  EXPECT_EQ(c.client.DeleteTopic("other").value, 1);

  // An exception declared by the service arrives as an error of kind kService with no value,
  // unlike a broken connection, which the next test covers.
  auto none = c.client.ConsumeWithOffset("nothing", 0);
  EXPECT_EQ(none.error.kind(), ours::ErrorKind::kService);
  EXPECT_EQ(none.error.text(),
            "MTRRPCException({ID:MTR_CONSUME_NO_MORE_DATA Msg:no more data ErrorCode:0})");
  EXPECT_FALSE(none.value.has_value());

  std::ifstream in(record);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  // Only the three Produce calls leave lines; reading, consuming and deleting add none.
  ASSERT_EQ(lines.size(), 3u);
  // Compared as parsed JSON, so the order of the keys does not matter. The flush of false is the
  // second argument of that Produce call.
  EXPECT_EQ(lines[1], nlohmann::json::parse(R"({"topic":"meter","body":"2","protocol":0,"key":"",
      "flag":0,"tag":"","offset":0,"flush":false})"));
  EXPECT_EQ(lines[0]["protocol"], 1);
  // The record keeps the offset the caller sent, not the message's place in the topic.
  EXPECT_EQ(lines[0]["offset"], int64_t{1} << 40);
  EXPECT_EQ(lines[2]["topic"], "");
  std::remove(record.c_str());
}

// Uses two servers, each with one switch on. The failing one answers with the service's exception,
// so the client reports kService; the closing one leaves the call without an answer, so the client
// reports a transport error of type end of file.
TEST(MtrStandInTest, ToldToFailOrClose) {
  theirs::StandIn failing({"", true, false});
  ASSERT_TRUE(failing.Start().ok());
  Connected c(failing.port());
  const ours::MTRMessage m = OurMessage();
  auto r = c.client.Produce(&m, true);
  EXPECT_EQ(r.error.kind(), ours::ErrorKind::kService);
  EXPECT_EQ(r.error.text(),
            "MTRRPCException({ID:MTR_PRODUCE_FAILURE Msg:stand-in failure ErrorCode:0})");

  theirs::StandIn closing({"", false, true});
  ASSERT_TRUE(closing.Start().ok());
  Connected d(closing.port());
  auto gone = d.client.Produce(&m, true);
  EXPECT_EQ(gone.error.kind(), ours::ErrorKind::kTransport);
  EXPECT_EQ(gone.error.type(), ours::kTransportEndOfFile);
}

}  // namespace
