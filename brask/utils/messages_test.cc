/*
 * These tests pin the message codec to exact bytes, exact error texts and exact text output, so a
 * change in the wire or text format shows up as a failed comparison. The encode tests fill records
 * and compare the marshalled bytes as hex. The decode tests feed hand-built byte strings to
 * Unmarshal and look at the fields or the status text, and the text tests go through String and
 * ParseSessionText. Each test builds its own messages and shares nothing but the small helpers at
 * the top.
 */
#include "brask/utils/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brask/utils/wire_codec.h"

namespace brask::utils {
namespace {

// Takes ints so that values such as 0xFF can be listed without a narrowing error. Zero bytes are
// kept, because the string grows by push_back and is never read as a C string.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

std::string Hex(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up do not give a negative index: 0xAC
  // gives kHex[10] and kHex[12], "AC".
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

template <typename M>
std::string Encode(const M& m) {
  auto r = m.Marshal();
  EXPECT_TRUE(r.ok()) << r.status().text();
  // Size() must agree with what Marshal writes, since callers such as the gRPC glue allocate
  // exactly Size() bytes before MarshalTo.
  EXPECT_EQ(r->size(), m.Size());
  return r.ok() ? *r : std::string();
}

TEST(WireEncodeTest, FixedEncodings) {
  ReqData empty_req;
  EXPECT_EQ(Hex(Encode(empty_req)), "");

  ReqData with_session;
  with_session.S.emplace();
  // A tag is the field number times 8 plus the wire type: field 2 with wire type 2 gives 0x12,
  // followed by length 0. A present but empty session therefore differs from an absent one.
  EXPECT_EQ(Hex(Encode(with_session)), "12 00");

  ResData res_session;
  res_session.S.emplace();
  EXPECT_EQ(Hex(Encode(res_session)), "1A 00");

  ResData minus_one;
  minus_one.Code = -1;
  // A negative code is sign-extended to 64 bits before it is written. That takes nine bytes of
  // seven one-bits each (63 bits) and a tenth byte for the last bit.
  EXPECT_EQ(Hex(Encode(minus_one)), "08 FF FF FF FF FF FF FF FF FF 01");

  Session one_empty_pair;
  one_empty_pair.Sess[""] = "";
  // The four bytes of the entry are an empty key (0A 00) and an empty value (12 00). Unlike plain
  // text fields, these are written even when empty.
  EXPECT_EQ(Hex(Encode(one_empty_pair)), "1A 04 0A 00 12 00");

  DataMeta empty_item;
  EXPECT_EQ(Hex(Encode(empty_item)), "");
  ReqData with_item;
  with_item.Data.push_back(std::make_shared<DataMeta>());
  // An empty item still takes a tag and a zero length, so the number of items in the list survives
  // the trip.
  EXPECT_EQ(Hex(Encode(with_item)), "22 00");
}

TEST(WireEncodeTest, FieldsInAscendingOrder) {
  ResData r;
  // 300 needs two varint bytes: the low seven bits are 44, written with the continuation bit as
  // AC, and the rest is 2, giving AC 02.
  r.Code = 300;
  r.ErrorInfo = "e";
  r.S.emplace();
  r.S->T = "t";
  r.S->H = "h";
  // One entry per map keeps the expected bytes independent of the order in which an unordered_map
  // is walked.
  r.Param["k"] = "v";
  r.Data.push_back(std::make_shared<DataMeta>());
  r.Data.back()->Data = "d";
  // The item is 10 bytes (0A) long: 3 for the payload field, 2 for the tag and length of the
  // description entry, and 5 for the entry with its empty value.
  r.Data.back()->Desc["x"] = "";
  EXPECT_EQ(Hex(Encode(r)),
            "08 AC 02 12 01 65 1A 06 0A 01 74 12 01 68 22 06 0A 01 6B 12 01 76 "
            "2A 0A 0A 01 64 1A 05 0A 01 78 12 00");

  Request q{"q", "h", "b"};
  EXPECT_EQ(Hex(Encode(q)), "0A 01 71 12 01 68 1A 01 62");
  Response p{"h", "b"};
  EXPECT_EQ(Hex(Encode(p)), "0A 01 68 12 01 62");
}

TEST(WireEncodeTest, NullItemFailsToEncode) {
  ReqData r;
  r.Data.push_back(nullptr);
  // Calls Marshal directly, because Encode expects success. A null item has to surface as an error
  // status.
  EXPECT_FALSE(r.Marshal().ok());
}

TEST(WireEncodeTest, AnyBytesSurviveTextFields) {
  const std::string bad = Bytes({0xFF, 0xFE, 0x00, 0xC3});  // not UTF-8
  ReqData r;
  r.Op = bad;
  r.Param[bad] = bad;
  r.S.emplace();
  r.S->Sess["k"] = bad;
  ReqData back;
  ASSERT_TRUE(back.Unmarshal(Encode(r)).ok());
  EXPECT_EQ(back, r);
}

// The input is a std::string rather than a char pointer because many cases contain zero bytes.
struct DecodeCase {
  const char* name;
  std::string input;
  const char* want;
};

TEST(WireDecodeTest, ErrorTable) {
  // A 64-bit varint has at most ten bytes. Ten bytes that all carry the continuation bit overflow
  // whether or not an eleventh byte follows.
  const std::string ten_ff(10, '\xFF');
  // Tags 0x48 to 0x4F are field 9, which ReqData lacks, so those rows exercise the skipping of
  // unknown fields. The rows with a lone 0x1D or 0x21 show that the wire type is checked before
  // the payload is read: they report the wrong type, not the missing bytes. In the negative length
  // row, nine FF bytes and 01 set all 64 bits, which reads as -1.
  const std::vector<DecodeCase> cases = {
      {"field number 0", Bytes({0x00}), "proto: ReqData: illegal tag 0 (wire type 0)"},
      {"field number 0 wire type 2", Bytes({0x02}), "proto: ReqData: illegal tag 0 (wire type 2)"},
      {"end group", Bytes({0x0C}), "proto: ReqData: wiretype end group for non-group"},
      {"op as varint", Bytes({0x08, 0x01}), "proto: wrong wireType = 0 for field Op"},
      {"s as varint", Bytes({0x10, 0x01}), "proto: wrong wireType = 0 for field S"},
      {"param as fixed32", Bytes({0x1D}), "proto: wrong wireType = 5 for field Param"},
      {"data as fixed64", Bytes({0x21}), "proto: wrong wireType = 1 for field Data"},
      {"length past end", Bytes({0x0A, 0x05, 0x61}), "unexpected EOF"},
      {"tag cut", Bytes({0x8A}), "unexpected EOF"},
      {"length missing", Bytes({0x0A}), "unexpected EOF"},
      {"11-byte varint", Bytes({0x48}) + ten_ff + Bytes({0x01}), "proto: integer overflow"},
      {"10 continuation bytes", Bytes({0x48}) + ten_ff, "proto: integer overflow"},
      {"over-long tag", ten_ff + Bytes({0x01}), "proto: integer overflow"},
      {"negative length", Bytes({0x0A}) + std::string(9, '\xFF') + Bytes({0x01}),
       "proto: negative length found during unmarshaling"},
      {"unknown wire type 6", Bytes({0x4E}), "proto: illegal wireType 6"},
      {"unknown wire type 7", Bytes({0x4F}), "proto: illegal wireType 7"},
      {"unknown fixed64 cut", Bytes({0x49, 1, 2, 3}), "unexpected EOF"},
      {"unknown fixed32 cut", Bytes({0x4D, 1, 2}), "unexpected EOF"},
      {"unknown bytes cut", Bytes({0x4A, 0x03, 0x00}), "unexpected EOF"},
      {"unknown varint cut", Bytes({0x48, 0x80}), "unexpected EOF"},
      {"unterminated group", Bytes({0x4B, 0x08, 0x01}), "unexpected EOF"},
      {"nested unterminated groups", Bytes({0x4B, 0x53, 0x5B, 0x5C, 0x54}), "unexpected EOF"},
      {"nested session error", Bytes({0x12, 0x01, 0x00}),
       "proto: Session: illegal tag 0 (wire type 0)"},
      {"nested session wire type", Bytes({0x12, 0x02, 0x08, 0x00}),
       "proto: wrong wireType = 0 for field T"},
      {"nested item end group", Bytes({0x22, 0x01, 0x0C}),
       "proto: DataMeta: wiretype end group for non-group"},
      {"nested item desc", Bytes({0x22, 0x01, 0x1A}), "unexpected EOF"},
      {"map key past entry", Bytes({0x1A, 0x02, 0x0A, 0x05, 0x61, 0x61, 0x61, 0x61, 0x61}),
       "unexpected EOF"},
      {"map end group without start", Bytes({0x1A, 0x01, 0x1C}), "proto: unexpected end of group"},
      {"map entry past end", Bytes({0x1A, 0x05, 0x0A}), "unexpected EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ReqData m;
    base::Status st = m.Unmarshal(tc.input);
    // ASSERT ends the whole test at the first input that is wrongly accepted, while a differing
    // text only marks its own case and lets the loop go on.
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.text(), tc.want);
  }
}

TEST(WireDecodeTest, MessageNamesInErrors) {
  struct Case {
    base::Status st;
    const char* want;
  };
  Session s;
  DataMeta d;
  ResData rs;
  Request rq;
  Response rp;
  // The statuses are computed while this array is built, in row order, and the five messages are
  // reused between rows. In the last row 0x40 is shifted by 28 bits, giving 2^34; dropping the
  // three wire type bits leaves field number 2^31, which wraps to the negative value shown.
  const Case cases[] = {
      {s.Unmarshal(Bytes({0x0C})), "proto: Session: wiretype end group for non-group"},
      {d.Unmarshal(Bytes({0x00})), "proto: DataMeta: illegal tag 0 (wire type 0)"},
      {rs.Unmarshal(Bytes({0x0C})), "proto: ResData: wiretype end group for non-group"},
      {rq.Unmarshal(Bytes({0x00})), "proto: Request: illegal tag 0 (wire type 0)"},
      {rp.Unmarshal(Bytes({0x0C})), "proto: Response: wiretype end group for non-group"},
      {s.Unmarshal(Bytes({0x10, 0x00})), "proto: wrong wireType = 0 for field H"},
      {s.Unmarshal(Bytes({0x18, 0x00})), "proto: wrong wireType = 0 for field Sess"},
      {d.Unmarshal(Bytes({0x08, 0x00})), "proto: wrong wireType = 0 for field Data"},
      {d.Unmarshal(Bytes({0x18, 0x00})), "proto: wrong wireType = 0 for field Desc"},
      {rs.Unmarshal(Bytes({0x0A, 0x00})), "proto: wrong wireType = 2 for field Code"},
      {rs.Unmarshal(Bytes({0x10, 0x00})), "proto: wrong wireType = 0 for field ErrorInfo"},
      {rs.Unmarshal(Bytes({0x28, 0x00})), "proto: wrong wireType = 0 for field Data"},
      {rs.Unmarshal(Bytes({0x20, 0x00})), "proto: wrong wireType = 0 for field Param"},
      {rq.Unmarshal(Bytes({0x08, 0x00})), "proto: wrong wireType = 0 for field Query"},
      {rq.Unmarshal(Bytes({0x10, 0x00})), "proto: wrong wireType = 0 for field Headers"},
      {rq.Unmarshal(Bytes({0x18, 0x00})), "proto: wrong wireType = 0 for field Body"},
      {rp.Unmarshal(Bytes({0x08, 0x00})), "proto: wrong wireType = 0 for field Headers"},
      {rp.Unmarshal(Bytes({0x10, 0x00})), "proto: wrong wireType = 0 for field Body"},
      // A field number that does not fit a signed 32-bit number shows as negative.
      {rq.Unmarshal(Bytes({0x80, 0x80, 0x80, 0x80, 0x40})),
       "proto: Request: illegal tag -2147483648 (wire type 0)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    ASSERT_FALSE(tc.st.ok());
    EXPECT_EQ(tc.st.text(), tc.want);
  }
}

TEST(WireDecodeTest, UnknownFieldsAreDropped) {
  const std::string known = Bytes({0x0A, 0x01, 0x78});  // op "x"
  // In the group row, 4B opens field 9 and 53 opens a nested field 10, closed by 54 and 4C in
  // reverse order. The 08 inside the group would be a wrong wire type for op at the top level, but
  // within an unknown group it is just skipped.
  const std::vector<std::pair<const char*, std::string>> unknown = {
      {"varint", Bytes({0x48, 0x96, 0x01})},
      {"fixed64", Bytes({0x49, 1, 2, 3, 4, 5, 6, 7, 8})},
      {"bytes", Bytes({0x4A, 0x02, 0x61, 0x62})},
      {"fixed32", Bytes({0x4D, 1, 2, 3, 4})},
      {"group", Bytes({0x4B, 0x08, 0x01, 0x53, 0x12, 0x00, 0x54, 0x4C})},
      {"field 2 of DataMeta", Bytes({0x22, 0x02, 0x10, 0x05})},
  };
  for (const auto& [name, field] : unknown) {
    SCOPED_TRACE(name);
    ReqData m;
    ASSERT_TRUE(m.Unmarshal(known + field).ok());
    EXPECT_EQ(m.Op, "x");
    std::string again = Encode(m);
    // Here the unknown field sits inside a data item. The item itself is known and stays, now
    // empty, so the output gains 22 00. The name is wrapped in a std::string to compare text
    // rather than pointers.
    if (std::string(name) == "field 2 of DataMeta") {
      EXPECT_EQ(Hex(again), "0A 01 78 22 00");
    } else {
      EXPECT_EQ(Hex(again), Hex(known));
    }
  }
  ReqData m;
  // An end tag with no open group is not an unknown field to skip, but an error.
  base::Status st = m.Unmarshal(known + Bytes({0x4C}));
  EXPECT_EQ(st.text(), "proto: ReqData: wiretype end group for non-group");
}

TEST(WireDecodeTest, GroupNestingIsBounded) {
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += Bytes({0x4B});
    for (int i = 0; i < depth; ++i) s += Bytes({0x4C});
    return s;
  };
  ReqData ok;
  // The limit is inclusive: exactly kMaxGroupDepth open groups pass and one more fails.
  EXPECT_TRUE(ok.Unmarshal(nested(wire::kMaxGroupDepth)).ok());
  ReqData deep;
  EXPECT_EQ(deep.Unmarshal(nested(wire::kMaxGroupDepth + 1)).text(), wire::kErrGroupTooDeep);
  // Start tags without end, far past the limit: an error, no recursion.
  ReqData endless;
  // The depth error, not "unexpected EOF", is expected: the limit has to be noticed while going
  // down, before the missing end tags matter.
  EXPECT_EQ(endless.Unmarshal(std::string(100000, '\x4B')).text(), wire::kErrGroupTooDeep);
}

TEST(WireDecodeTest, MergeRules) {
  ReqData m;
  // Two ops, two equal param keys, two sessions, two items.
  std::string in = Bytes({0x0A, 0x01, 0x61, 0x0A, 0x01, 0x62});
  in += Bytes({0x1A, 0x06, 0x0A, 0x01, 0x6B, 0x12, 0x01, 0x31});
  in += Bytes({0x1A, 0x06, 0x0A, 0x01, 0x6B, 0x12, 0x01, 0x32});
  in += Bytes({0x12, 0x03, 0x0A, 0x01, 0x74, 0x12, 0x03, 0x12, 0x01, 0x68});
  in += Bytes({0x12, 0x08, 0x1A, 0x06, 0x0A, 0x01, 0x6B, 0x12, 0x01, 0x76});
  in += Bytes({0x22, 0x00, 0x22, 0x03, 0x0A, 0x01, 0x64});
  ASSERT_TRUE(m.Unmarshal(in).ok());
  // A repeated text field or map key keeps the last value read.
  EXPECT_EQ(m.Op, "b");
  EXPECT_EQ(m.Param, (StringMap{{"k", "2"}}));
  ASSERT_TRUE(m.S.has_value());
  // Three separate session fields merge into one: the first brings T, the second H and the third
  // the map entry, and none clears what the others set.
  EXPECT_EQ(m.S->T, "t");
  EXPECT_EQ(m.S->H, "h");
  EXPECT_EQ(m.S->Sess, (StringMap{{"k", "v"}}));
  // List items append instead of merging, and 22 00 counts as an item of its own.
  ASSERT_EQ(m.Data.size(), 2u);
  EXPECT_EQ(m.Data[0]->Data, "");
  EXPECT_EQ(m.Data[1]->Data, "d");

  // Unmarshal merges into what is there.
  ASSERT_TRUE(m.Unmarshal(Bytes({0x1A, 0x06, 0x0A, 0x01, 0x6A, 0x12, 0x01, 0x33})).ok());
  // The second input adds key "j" and mentions neither "k" nor op, so both keep their values from
  // the first.
  EXPECT_EQ(m.Param, (StringMap{{"k", "2"}, {"j", "3"}}));
  EXPECT_EQ(m.Op, "b");
}

TEST(WireDecodeTest, MapEntryShapes) {
  struct Case {
    const char* name;
    std::string entry;
    // A missing key or value counts as empty, so even an entry of length 0 inserts the pair of two
    // empty strings.
    StringMap want;
  };
  const Case cases[] = {
      {"value only", Bytes({0x12, 0x01, 0x76}), {{"", "v"}}},
      {"key only", Bytes({0x0A, 0x01, 0x6B}), {{"k", ""}}},
      {"empty entry", "", {{"", ""}}},
      {"value before key", Bytes({0x12, 0x01, 0x76, 0x0A, 0x01, 0x6B}), {{"k", "v"}}},
      {"other field skipped",
       Bytes({0x0A, 0x01, 0x6B, 0x18, 0x05, 0x12, 0x01, 0x76}),
       {{"k", "v"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The entry length is written as one byte, which is a valid varint only below 128; the longest
    // entry here has 8 bytes.
    std::string in = Bytes({0x1A, static_cast<int>(tc.entry.size())}) + tc.entry;
    ReqData m;
    ASSERT_TRUE(m.Unmarshal(in).ok());
    EXPECT_EQ(m.Param, tc.want);
  }
}

TEST(WireDecodeTest, CodeTakesLow32Bits) {
  ResData r;
  // 0x1_0000_0005 as a varint.
  ASSERT_TRUE(r.Unmarshal(Bytes({0x08, 0x85, 0x80, 0x80, 0x80, 0x10})).ok());
  // 0x10 in the fifth byte is shifted by 28 bits and gives 2^32. With the 5 from the first byte
  // the value is 2^32 + 5, and the cut to 32 bits leaves 5.
  EXPECT_EQ(r.Code, 5);
  ResData neg;
  ASSERT_TRUE(
      neg.Unmarshal(Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}))
          .ok());
  EXPECT_EQ(neg.Code, -1);
}

TEST(WireTextTest, CompactForms) {
  ReqData r;
  r.Op = "op";
  r.S.emplace();
  r.S->H = "h\"1";
  // "b" is listed first but "a" is expected first in the output: map entries are written sorted by
  // key, which keeps the text stable.
  r.S->Sess = {{"b", "2"}, {"a", "1"}};
  r.Param["p"] = "\n";
  r.Data.push_back(std::make_shared<DataMeta>());
  r.Data.push_back(std::make_shared<DataMeta>());
  // Unprintable bytes come out as three octal digits, \000 and \377, so the "A" after them cannot
  // be read as part of an escape.
  r.Data.back()->Data = Bytes({0x00, 0xFF, 0x41});
  r.Data.back()->Desc["d"] = "x";
  EXPECT_EQ(r.String(),
            "op:\"op\" s:<h:\"h\\\"1\" sess:<key:\"a\" value:\"1\"> sess:<key:\"b\" value:\"2\">> "
            "param:<key:\"p\" value:\"\\n\"> data:<> data:<data:\"\\000\\377A\" "
            "desc:<key:\"d\" value:\"x\">>");
  ResData s;
  s.Code = -3;
  s.ErrorInfo = "bad";
  s.S.emplace();
  // A present but empty session is shown as s:<>, matching the wire form, where it is written too.
  EXPECT_EQ(s.String(), "code:-3 error_info:\"bad\" s:<>");
  EXPECT_EQ((Request{"q", "", "b"}).String(), "query:\"q\" body:\"b\"");
  EXPECT_EQ((Response{"h", "b"}).String(), "headers:\"h\" body:\"b\"");
  EXPECT_EQ(ReqData().String(), "");
}

TEST(WireTextTest, SessionTextRoundTrip) {
  Session s;
  s.T = Bytes({0x01, 0xFF, 0x80, '\\', '\'', '"'});
  s.H = "handle";
  // Covers an empty pair, a tab in a key and bytes that are not UTF-8; all of them have to come
  // back unchanged through the escapes.
  s.Sess = {{"PeerAddr", "1.2.3.4:5"}, {"", ""}, {"k\t", Bytes({0xC3, 0x28})}};
  Session back;
  ASSERT_TRUE(ParseSessionText(s.String(), &back).ok());
  EXPECT_EQ(back, s);
}

TEST(WireTextTest, SessionTextSyntax) {
  struct Case {
    const char* text;
    Session want;
  };
  const Case cases[] = {
      {"", {}},
      {"  # comment only\n", {}},
      {"t: 'a' \"b\" , h:\"\\x41\\101\\u00e9\"", {"ab", "AA\xC3\xA9", {}}},
      {"sess {key: \"k\" value: \"v\"}; sess: <value:\"w\">", {"", "", {{"k", "v"}, {"", "w"}}}},
      {"sess: [{key:\"a\"}, <key:\"b\" value:\"c\">]", {"", "", {{"a", ""}, {"b", "c"}}}},
      {"sess: []", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    // A fresh session per case is needed because parsing merges into its target.
    Session s;
    base::Status st = ParseSessionText(tc.text, &s);
    ASSERT_TRUE(st.ok()) << st.text();
    EXPECT_EQ(s, tc.want);
  }
}

TEST(WireTextTest, SessionTextErrors) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Positions are line and column, both counted from 1, and point to where the reader stands when
  // it gives up. For an unknown or repeated field that is just after the name: in the repeated "t"
  // case the name is at column 7 and the error says 8.
  const Case cases[] = {
      {"x:\"a\"", "line 1.2: unknown field name \"x\" in utils.Session"},
      {"t \"a\"", "line 1.3: expected ':', found \"\\\"\""},
      {"t:a", "line 1.3: expected a quoted string, found \"a\""},
      {"t:\"a", "line 1.5: unterminated string"},
      {"t:\"a\" t:\"b\"", "line 1.8: non-repeated field \"t\" was repeated"},
      {"h:\"\\q\"", "line 1.6: invalid escape \\q"},
      {"sess:<key:\"a\"", "line 1.14: expected '>', found end of input"},
      {"sess:<nokey:\"a\">", "line 1.12: unknown field name \"nokey\" in utils.Session.SessEntry"},
      {"\n\nsess:1", "line 3.6: expected '{' or '<', found \"1\""},
      {":", "line 1.1: expected a field name, found \":\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    Session s;
    base::Status st = ParseSessionText(tc.text, &s);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.text(), tc.want);
  }
  // What was read before the error stays.
  Session partial;
  // The good field has to come before the bad one, since fields are stored as they are read.
  EXPECT_FALSE(ParseSessionText("h:\"kept\" bogus:1", &partial).ok());
  EXPECT_EQ(partial.H, "kept");
}

TEST(WireMessageTest, CloneCopiesItems) {
  ReqData r;
  r.Data.push_back(std::make_shared<DataMeta>());
  // Plain copying duplicates only the shared_ptr, so the later change through r shows in shallow
  // but not in deep, which holds its own DataMeta.
  ReqData shallow = r;
  ReqData deep = r.Clone();
  r.Data[0]->Data = "changed";
  EXPECT_EQ(shallow.Data[0]->Data, "changed");
  EXPECT_EQ(deep.Data[0]->Data, "");
}

}  // namespace
}  // namespace brask::utils
