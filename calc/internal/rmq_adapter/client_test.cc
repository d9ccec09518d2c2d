/*
 * Drives the message client through replies written by hand and checks the value or error it
 * returns, the calls it put on the wire and its call counter. Three tests use a real loopback
 * connection: a peer thread waits until a whole call has arrived, sends the next scripted reply
 * and keeps the received bytes for a test to decode once the connection has ended. The fourth
 * swaps the socket for an in-memory transport whose flush can fail. Replies carry fixed sequence
 * ids, so a script has to match the order in which the client numbers its calls, starting at 1.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "calc/internal/rmq_adapter/client.h"
#include "test/support/wire_bytes.h"
#include "calc/internal/rmq_adapter/transport.h"

namespace calc::rmq_adapter {
namespace {

using testing::WireBytes;

// (name, sequence id) of every whole call in bytes.
std::vector<std::pair<std::string, int32_t>> Calls(const std::string& bytes, std::size_t* used) {
  std::vector<std::pair<std::string, int32_t>> out;
  MemoryTransport t(bytes);
  // With strict reading on, a call whose header lacks the version word ends the scan instead of
  // being listed.
  BinaryProtocol p(t, true, true);
  *used = 0;
  for (;;) {
    std::string name;
    int type = 0;
    int32_t seq = 0;
    // A call that is cut short fails in one of the two reads and ends the loop. It is not added,
    // and used stays at the end of the last whole call, so a partly received call counts as not
    // there yet. Skipping the argument struct leaves the transport at the next header.
    if (!p.ReadMessageBegin(&name, &type, &seq).ok() || !p.Skip(kStruct).ok()) break;
    out.emplace_back(name, seq);
    *used = bytes.size() - t.RemainingBytes();
  }
  return out;
}

std::vector<std::pair<std::string, int32_t>> Calls(const std::string& bytes) {
  std::size_t used = 0;
  return Calls(bytes, &used);
}

// A loopback peer that answers each whole call it reads with given bytes, then reads on until
// the client closes. Waits are bounded so that a broken client fails the test, never hangs it.
class ScriptedPeer {
 public:
  // Steps are used up in order, one for each whole call, whatever the name or id of that call is.
  struct Step {
    std::string reply;
    bool close = false;  // end the connection after sending the reply
  };

  // The socket is already listening when the constructor returns, so a client can connect before
  // the thread reaches accept. If the setup fails, no thread starts and the port stays 0.
  explicit ScriptedPeer(std::vector<Step> steps) : steps_(std::move(steps)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The zeroed address asks for port 0, which lets the system pick a free one; getsockname reads
    // back which it was.
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listen_, 1) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // Joins before closing the listening socket, because Run may still be waiting on it. If no
  // client connects, the join lasts until the 10 second wait ends.
  ~ScriptedPeer() {
    if (thread_.joinable()) thread_.join();
    close(listen_);
  }

  std::string port() const { return std::to_string(port_); }

  // Every byte the peer received; waits until the client has closed its side.
  std::string Received() {
    // After the join the thread no longer runs, so received_ can be read without a lock. A second
    // call finds nothing to join and returns the same bytes.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  // False after 10000 ms without an event or when poll fails; Run then gives up.
  static bool Wait(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 10000) == 1;
  }

  void Run() {
    if (!Wait(listen_)) return;
    const int fd = accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    std::size_t step = 0;
    char buf[4096];
    for (;;) {
      // Decodes everything received so far on each turn, since a call can arrive split over
      // several reads. With step at 1, a count of 2 means that the second call is complete and its
      // reply is due.
      const std::size_t calls = Calls(received_).size();
      if (step < steps_.size() && calls > step) {
        const Step& s = steps_[step++];
        (void)send(fd, s.reply.data(), s.reply.size(), MSG_NOSIGNAL);
        if (s.close) break;
        // Looks for another whole call among the bytes already held before waiting for new ones,
        // which might not come.
        continue;
      }
      // Also reached when the script is used up: the peer goes on collecting, so extra calls still
      // show in Received().
      if (!Wait(fd)) break;
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
  }

  std::vector<Step> steps_;
  int listen_ = -1;
  int port_ = 0;
  std::string received_;
  std::thread thread_;
};

// A client over a loopback socket and a buffered transport, as the metering core connects.
struct Connection {
  // The order of the members matters: buffered is given socket and client is given buffered, so
  // each must be built after the one it uses. The factory flags accept replies without a version
  // word while calls go out with one.
  explicit Connection(const ScriptedPeer& peer)
      : socket("127.0.0.1", peer.port(), std::chrono::milliseconds(10000)),
        buffered(socket, 100000),
        client(buffered, BinaryProtocolFactory(false, true)) {
    EXPECT_TRUE(socket.Open().ok());
  }
  Socket socket;
  BufferedTransport buffered;
  MTRMessageServiceClient client;
};

// The result stands in field 0; field 1, where a service exception would be, is left out.
std::string ProduceReply(int32_t seq, int64_t success) {
  return WireBytes().Header("produce", kReply, seq).Field(kI64, 0).I64(success).Stop();
}

MTRMessage Message() {
  MTRMessage m;
  m.Topic = "meter";
  m.Body = {'{', '}'};
  m.Protocol = MTRProtocol::PERSONALIZED;
  return m;
}

TEST(MtrClientTest, SequenceIdsCountCalls) {
  ScriptedPeer peer({{ProduceReply(1, 5)}, {ProduceReply(2, 6)}});
  {
    // The inner scope ends the connection before Received() is called below, as that call waits
    // for the client's side to close.
    Connection c(peer);
    EXPECT_EQ(c.client.SeqId(), 0);
    const MTRMessage m = Message();
    CallResult<int64_t> first = c.client.Produce(&m, true);
    CallResult<int64_t> second = c.client.Produce(&m, true);
    EXPECT_TRUE(first.error.ok()) << first.error.text();
    EXPECT_TRUE(second.error.ok()) << second.error.text();
    EXPECT_EQ(first.value, 5);
    EXPECT_EQ(second.value, 6);
    EXPECT_EQ(c.client.SeqId(), 2);
  }
  using Call = std::pair<std::string, int32_t>;
  EXPECT_EQ(Calls(peer.Received()), (std::vector<Call>{{"produce", 1}, {"produce", 2}}));
}

// The second produce call of a client meets each reply; the first is answered in order.
TEST(MtrClientTest, RepliesAreCheckedInOrder) {
  // The last four members are what the second call must return. With close set, a short reply ends
  // in an end of file instead of a wait for more bytes.
  struct Case {
    const char* name;
    std::string reply;
    bool close;
    ErrorKind kind;
    int type;
    std::string text;
    int64_t value;
  };
  // Field 1 of the result holds the exception record: 33005 is the ID that prints as
  // MTR_PRODUCE_FAILURE, followed by the text and the separate ErrorCode 7.
  const std::string rpc_exception = WireBytes()
                                        .Header("produce", kReply, 2)
                                        .Field(kStruct, 1)
                                        .Field(kI32, 1)
                                        .I32(33005)
                                        .Field(kString, 2)
                                        .Str("m")
                                        .Field(kI32, 3)
                                        .I32(7)
                                        .Stop()
                                        .Stop();
  // The cases fix the order of the checks: name, sequence id, message type. A reply named Produce
  // with id 1 and type CALL is wrong in all three and is reported as a wrong name; with the name
  // right, the stale id is reported. An exception reply takes its text from a string in field 1
  // and its type from an i32 in field 2 and skips other pairings, so the i32 9 in field 1 is
  // passed over and boom and 6 remain. A reply with neither result field is a success with value
  // 0.
  const Case cases[] = {
      {"success", ProduceReply(2, 17), false, ErrorKind::kNone, 0, "", 17},
      {"neither success nor exception", WireBytes().Header("produce", kReply, 2).Stop(), false,
       ErrorKind::kNone, 0, "", 0},
      {"header without version word",
       WireBytes().OldHeader("produce", kReply, 2).Field(kI64, 0).I64(17).Stop(), false,
       ErrorKind::kNone, 0, "", 17},
      {"service exception", rpc_exception, false, ErrorKind::kService, 33005,
       "MTRRPCException({ID:MTR_PRODUCE_FAILURE Msg:m ErrorCode:7})", 0},
      {"wrong name", WireBytes().Header("Produce", kReply, 2).Stop(), false,
       ErrorKind::kApplication, kAppWrongMethodName, "produce failed: wrong method name", 0},
      {"wrong name before stale id", WireBytes().Header("Produce", kCall, 1).Stop(), false,
       ErrorKind::kApplication, kAppWrongMethodName, "produce failed: wrong method name", 0},
      {"id of the earlier call", ProduceReply(1, 17), false, ErrorKind::kApplication,
       kAppBadSequenceId, "produce failed: out of sequence response", 0},
      {"stale id before message type", WireBytes().Header("produce", kCall, 1).Stop(), false,
       ErrorKind::kApplication, kAppBadSequenceId, "produce failed: out of sequence response", 0},
      {"CALL", WireBytes().Header("produce", kCall, 2).Stop(), false, ErrorKind::kApplication,
       kAppInvalidMessageType, "produce failed: invalid message type", 0},
      {"ONEWAY", WireBytes().Header("produce", kOneway, 2).Stop(), false, ErrorKind::kApplication,
       kAppInvalidMessageType, "produce failed: invalid message type", 0},
      {"exception with only its type",
       WireBytes().Header("produce", kException, 2).Field(kI32, 2).I32(1).Stop(), false,
       ErrorKind::kApplication, 1, "", 0},
      {"exception fields of other types skipped",
       WireBytes()
           .Header("produce", kException, 2)
           .Field(kI32, 1)
           .I32(9)
           .Field(kString, 3)
           .Str("x")
           .Field(kString, 1)
           .Str("boom")
           .Field(kString, 2)
           .Str("not a type")
           .Field(kI32, 2)
           .I32(6)
           .Stop(),
       false, ErrorKind::kApplication, 6, "boom", 0},
      {"bad version word", WireBytes().I32(static_cast<int32_t>(0x80020002)).Str("produce").I32(2),
       false, ErrorKind::kProtocol, kProtocolBadVersion, "Bad version in ReadMessageBegin", 0},
      {"connection closed", "", true, ErrorKind::kTransport, kTransportEndOfFile, "EOF", 0},
      {"reply cut short", WireBytes().Header("produce", kReply, 2).Field(kI64, 0).I32(0), true,
       ErrorKind::kTransport, kTransportEndOfFile, "error reading field 0: EOF", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first reply uses up id 1, so the second call goes out as 2 and a leftover reply with id
    // 1 can be told from a good one.
    ScriptedPeer peer({{ProduceReply(1, 1)}, {c.reply, c.close}});
    Connection conn(peer);
    const MTRMessage m = Message();
    ASSERT_TRUE(conn.client.Produce(&m, true).error.ok());
    CallResult<int64_t> r = conn.client.Produce(&m, true);
    EXPECT_EQ(r.error.kind(), c.kind);
    EXPECT_EQ(r.error.type(), c.type);
    EXPECT_EQ(r.error.text(), c.text);
    EXPECT_EQ(r.value, c.value);
    if (c.kind == ErrorKind::kService) {
      ASSERT_NE(r.error.rpc_exception(), nullptr);
      EXPECT_EQ(r.error.rpc_exception()->GetErrorCode(), 7);
    }
    // Gives the peer its end of stream, so that the join in its destructor need not wait for the
    // 10 second bound.
    conn.socket.Close().ok();
  }
}

// Each operation sends and expects its own wire name.
TEST(MtrClientTest, OperationsUseTheirWireNames) {
  using Op = std::function<Error(MTRMessageServiceClient&)>;
  struct Case {
    const char* wire;
    Op call;
  };
  const Case cases[] = {
      {"produce", [](auto& c) { return c.Produce(nullptr, false).error; }},
      {"consume", [](auto& c) { return c.Consume("t", "g").error; }},
      {"consumeWithOffset", [](auto& c) { return c.ConsumeWithOffset("t", 3).error; }},
      {"reConsumeByDate", [](auto& c) { return c.ReConsumeByDate("t", "b", "e").error; }},
      {"showTopicInfo", [](auto& c) { return c.ShowTopicInfo("t").error; }},
      {"createTopic", [](auto& c) { return c.CreateTopic("t").error; }},
      {"deleteTopic", [](auto& c) { return c.DeleteTopic("t").error; }},
      {"createGroup", [](auto& c) { return c.CreateGroup("t", "g").error; }},
      {"deleteGroup", [](auto& c) { return c.DeleteGroup("t", "g").error; }},
      {"fetchMonitorInfo", [](auto& c) { return c.FetchMonitorInfo().error; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    // The reply has the right name and id but the type CALL. The client reports the type after its
    // name and id checks have passed, so this one error shows which name it expects without a
    // valid result for every operation.
    ScriptedPeer peer({{WireBytes().Header(c.wire, kCall, 1).Stop()}});
    {
      Connection conn(peer);
      Error e = c.call(conn.client);
      EXPECT_EQ(e.text(), std::string(c.wire) + " failed: invalid message type");
    }
    using Call = std::pair<std::string, int32_t>;
    EXPECT_EQ(Calls(peer.Received()), (std::vector<Call>{{c.wire, 1}}));
  }
  // The first call of a client has id 1, so a reply with id 0 is out of sequence.
  ScriptedPeer stale({{WireBytes().Header("consumeWithOffset", kReply, 0).Stop()}});
  Connection conn(stale);
  EXPECT_EQ(conn.client.ConsumeWithOffset("t", 1).error.text(),
            "consumeWithOffset failed: out of sequence response");
}

// Serves given reply bytes; the first flushes fail.
class FlakyTransport final : public Transport {
 public:
  explicit FlakyTransport(std::string replies) : in_(std::move(replies)) {}
  bool IsOpen() const override { return true; }
  Error Open() override { return {}; }
  Error Close() override { return {}; }
  Error Read(uint8_t* buf, std::size_t len, std::size_t* got) override {
    return in_.Read(buf, len, got);
  }
  Error Write(const uint8_t* buf, std::size_t len) override { return in_.Write(buf, len); }
  // A failing flush leaves the written bytes in the output, so written() also shows the call whose
  // flush failed.
  Error Flush() override {
    if (failing_flushes > 0) {
      --failing_flushes;
      return Error::Transport(kTransportTimedOut, "write timeout");
    }
    return {};
  }
  const std::string& written() const { return in_.output(); }
  int failing_flushes = 1;

 private:
  MemoryTransport in_;
};

TEST(MtrClientTest, FailedWriteUsesItsNumberAndReadsNoReply) {
  // The one reply has id 2. Had the first call read it after its failed flush, nothing would be
  // left for the second call; the value 8 below shows that it was still there.
  FlakyTransport t(ProduceReply(2, 8));
  MTRMessageServiceClient client(t, BinaryProtocolFactory(false, true));
  const MTRMessage m = Message();
  CallResult<int64_t> failed = client.Produce(&m, true);
  EXPECT_EQ(failed.error.kind(), ErrorKind::kTransport);
  EXPECT_EQ(failed.error.text(), "write timeout");
  // The number is spent although the call failed, so the next call goes out as 2 and a late reply
  // to call 1 could not pass for its answer.
  EXPECT_EQ(client.SeqId(), 1);
  CallResult<int64_t> next = client.Produce(&m, true);
  EXPECT_TRUE(next.error.ok()) << next.error.text();
  EXPECT_EQ(next.value, 8);
  using Call = std::pair<std::string, int32_t>;
  EXPECT_EQ(Calls(t.written()), (std::vector<Call>{{"produce", 1}, {"produce", 2}}));
}

}  // namespace
}  // namespace calc::rmq_adapter
