/*
 * Checks the request and response records from the outside: through their accessors, their encoded
 * bytes and the message structs beneath them. A record acts as a handle on a message, so the tests
 * write through one path and read through another to show that both reach the same object. They
 * also pin down what happens with a borrowed message, with no message at all, and when session
 * text is merged into a request that already has a session.
 */
#include "brask/utils/handler.h"

#include <gtest/gtest.h>

namespace brask::utils {
namespace {

std::string Encoded(const ReqData& m) { return *m.Marshal(); }

TEST(HandlerTest, FreshRequest) {
  Req req = NewReq();
  EXPECT_EQ(req.Handle(), "");
  EXPECT_EQ(req.TraceID(), "");
  EXPECT_EQ(req.GetPeerIp(), std::make_pair(std::string(), false));
  EXPECT_EQ(req.Size(), 2);
  // A fresh request already carries an empty session, encoded as tag 0x12 and length 0. The
  // explicit length 2 is needed because the zero byte would otherwise end the literal.
  EXPECT_EQ(Encoded(*req.GetReq()), std::string("\x12\x00", 2));
  EXPECT_TRUE(req.Data().empty());
  EXPECT_EQ(req.GetParam("x"), std::make_pair(std::string(), false));

  req.AppendSession("k", "v");
  // The entry is 0A 01 k 12 01 v, 6 bytes; its own tag and length make 8, which is the session
  // length, and the session's tag and length bring the total to 10.
  EXPECT_EQ(Encoded(*req.GetReq()), std::string("\x12\x08\x1A\x06\x0A\x01k\x12\x01v", 10));
  req.AppendSession(std::string(kPeerAddr), "10.0.0.1:80");
  EXPECT_EQ(req.GetPeerIp(), std::make_pair(std::string("10.0.0.1:80"), true));
}

TEST(HandlerTest, FreshResponse) {
  Res res = NewRes();
  EXPECT_EQ(res.Size(), 2);
  EXPECT_EQ(*res.GetRes()->Marshal(), std::string("\x1A\x00", 2));
  // Code 0 with an empty text adds no bytes, so the size stays that of the empty session.
  res.SetError(0, "");
  EXPECT_EQ(res.Size(), 2);
  res.SetError(10110, "service license not enough");
  EXPECT_EQ(res.Error(), std::make_pair(10110, std::string("service license not enough")));
  ResData back;
  ASSERT_TRUE(back.Unmarshal(*res.GetRes()->Marshal()).ok());
  EXPECT_EQ(back.Code, 10110);
  EXPECT_EQ(back.ErrorInfo, "service license not enough");
  ASSERT_NE(res.GetSess(), nullptr);
  EXPECT_TRUE(res.GetSess()->empty());
}

TEST(HandlerTest, RecordsShareTheirMessages) {
  Req req = NewReq();
  req.Append("ab", {{"k", "v"}});
  req.Append("", {});
  // The returned records point at the request's own items, which is why the append below turns the
  // stored "ab" into "abcd".
  auto items = req.Data();
  ASSERT_EQ(items.size(), 2u);
  items[0].Append("cd");
  EXPECT_EQ(req.GetReq()->Data[0]->Data, "abcd");
  EXPECT_EQ(items[0].GetParam("k"), "v");
  EXPECT_EQ(items[0].GetParam("missing"), "");
  EXPECT_TRUE(items[1].Meta()->Desc.empty());

  // AppendData puts the very item into the list.
  Data d = NewData();
  Res res = NewRes();
  res.AppendData(d);
  d.Append("later");
  d.SetParam("x", "1");
  ASSERT_EQ(res.GetData().size(), 1u);
  EXPECT_EQ(res.GetData()[0]->Data, "later");
  EXPECT_EQ(res.GetData()[0]->Desc.at("x"), "1");

  // A copy of a record refers to the same message.
  Req copy = req;
  copy.SetOp("AIIn");
  EXPECT_EQ(req.Op(), "AIIn");
  // GetAllParam gives access to the live map, so a write through it shows in the copy as well.
  req.GetAllParam()["p"] = "1";
  EXPECT_EQ(copy.GetParam("p"), std::make_pair(std::string("1"), true));
}

TEST(HandlerTest, BorrowedMessages) {
  ReqData received;  // as decoded by the transport: no session
  Req req = Req::Borrow(&received);
  EXPECT_EQ(req.Handle(), "");
  req.SetHandle("h1");  // writing makes the session
  ASSERT_TRUE(received.S.has_value());
  EXPECT_EQ(received.S->H, "h1");

  ResData decoded;
  Res res = NewRes();
  // SetRes swaps the message NewRes made for one without a session; until a setter creates it,
  // GetSess gives null and the session text is empty.
  res.SetRes(&decoded);
  EXPECT_EQ(res.GetSess(), nullptr);
  EXPECT_EQ(res.Session(), "");
  res.SetTraceID("t");
  EXPECT_EQ(decoded.S->T, "t");
  EXPECT_EQ(res.Session(), "t:\"t\"");
}

TEST(HandlerTest, RecordsWithoutMessage) {
  Req req;
  // With no message behind the record, setters drop their values, getters give empty results and
  // Size reports -1.
  req.SetReq(nullptr);
  EXPECT_EQ(req.Size(), -1);
  req.SetOp("x");
  req.SetHandle("h");
  req.Append("b");
  EXPECT_EQ(req.Op(), "");
  EXPECT_TRUE(req.Data().empty());
  Res res;
  EXPECT_EQ(res.Size(), -1);
  EXPECT_EQ(res.Handle(), "");
  EXPECT_EQ(res.GetSess(), nullptr);
  EXPECT_TRUE(res.GetData().empty());
}

// The request's current trace id decides the merge. If it is set, it survives, and so do the
// current entries when there are any; if it is empty, trace and entries come from the text. The
// handle is taken from the text either way.
TEST(HandlerTest, SessionMerge) {
  const std::string text = "t:\"new-trace\" h:\"new-handle\" sess:<key:\"tk\" value:\"tv\">";
  {
    SCOPED_TRACE("current trace kept with its entries");
    Req req = NewReq();
    req.SetTraceID("old-trace");
    req.SetHandle("old-handle");
    req.AppendSession("ok", "ov");
    ASSERT_TRUE(req.Session(text).ok());
    EXPECT_EQ(req.Handle(), "new-handle");
    EXPECT_EQ(req.TraceID(), "old-trace");
    EXPECT_EQ(req.GetReq()->S->Sess, (StringMap{{"ok", "ov"}}));
  }
  {
    SCOPED_TRACE("current trace kept, no current entries");
    Req req = NewReq();
    req.SetTraceID("old-trace");
    ASSERT_TRUE(req.Session(text).ok());
    EXPECT_EQ(req.TraceID(), "old-trace");
    EXPECT_EQ(req.GetReq()->S->Sess, (StringMap{{"tk", "tv"}}));
  }
  {
    SCOPED_TRACE("empty current trace: all from the text");
    Req req = NewReq();
    req.AppendSession("ok", "ov");
    ASSERT_TRUE(req.Session(text).ok());
    EXPECT_EQ(req.Handle(), "new-handle");
    EXPECT_EQ(req.TraceID(), "new-trace");
    EXPECT_EQ(req.GetReq()->S->Sess, (StringMap{{"tk", "tv"}}));
  }
  {
    SCOPED_TRACE("no current session");
    ReqData rd;
    Req req = Req::Borrow(&rd);
    ASSERT_TRUE(req.Session(text).ok());
    EXPECT_EQ(req.TraceID(), "new-trace");
  }
  {
    SCOPED_TRACE("bad text: error, session replaced by what was read");
    Req req = NewReq();
    req.SetHandle("old-handle");
    req.AppendSession("ok", "ov");
    // Parsing stops at the junk, but the handle read before it is kept, while the old handle and
    // entries are gone.
    base::Status st = req.Session("h:\"partial\" junk");
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(req.Handle(), "partial");
    EXPECT_TRUE(req.GetReq()->S->Sess.empty());
  }
}

TEST(HandlerTest, ResSessionTextFeedsReqSession) {
  Res res = NewRes();
  // Bytes outside printable ASCII have to survive the trip through the session's text form.
  res.SetHandle("h\x01\xff");
  res.AppendSession("PeerAddr", "1.2.3.4:9");
  Req req = NewReq();
  ASSERT_TRUE(req.Session(res.Session()).ok());
  EXPECT_EQ(req.Handle(), "h\x01\xff");
  EXPECT_EQ(req.GetPeerIp(), std::make_pair(std::string("1.2.3.4:9"), true));
}

TEST(HandlerTest, SizeFollowsContent) {
  Req req = NewReq();
  req.SetOp("ping");
  req.SetParam("a", "b");
  req.Append("xyz", {});
  EXPECT_EQ(req.Size(), static_cast<int64_t>(Encoded(*req.GetReq()).size()));
  // Op: tag, length and 4 letters make 6. Param: a 6-byte entry plus tag and length make 8. Item:
  // "xyz" with tag and length is 5, wrapped once more 7. The total is 23.
  EXPECT_EQ(req.Size(), 6 + 2 + 8 + 7);  // op, session, one param, one item
}

}  // namespace
}  // namespace brask::utils
