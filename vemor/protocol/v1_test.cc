/*
 * Checks the v1 codec against byte strings written out by hand, so that a mistake shared by the
 * encoder and the decoder does not cancel out. The cases cover defaults, map entries, varint
 * widths, unnamed enum numbers, error texts and the text form.
 */
#include "vemor/protocol/v1.h"

#include <gtest/gtest.h>

namespace vemor::protocol {
namespace {

// Takes ints so that values above 0x7f need no cast at the call site, and appends byte by byte so
// that zero bytes are kept.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

TEST(V1CodecTest, ZeroBytesGiveDefaults) {
  EngInputData in;
  // This entry must disappear: it shows that Decode clears the record even when there is nothing
  // to read.
  in.eng_param["x"] = "y";
  ASSERT_TRUE(in.Decode("").ok());
  EXPECT_EQ(in, EngInputData());
  EXPECT_EQ(in.status, EngInputData::BEGIN);
}

TEST(V1CodecTest, EmptyDescValueIsWrittenAsKeyOnly) {
  MetaData m;
  m.desc["k"] = "";
  m.desc["v"] = "1";
  EXPECT_EQ(m.Encode(),
            B({0x42, 0x03, 0x0a, 0x01, 'k', 0x42, 0x06, 0x0a, 0x01, 'v', 0x12, 0x01, '1'}));
  MetaData back;
  ASSERT_TRUE(back.Decode(m.Encode()).ok());
  EXPECT_EQ(back.desc, m.desc);
}

TEST(V1CodecTest, VarintWidths) {
  EngOutputData out;
  out.ret = -1;
  // -1 is sign-extended to 64 bits before encoding: nine groups of seven bits give ff, and the
  // last remaining bit gives 01. The unsigned maximum below stays at 32 bits, so four groups and
  // the last four bits (0f) are enough.
  EXPECT_EQ(out.Encode(), B({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
  MetaData m;
  m.frame_id = 4294967295u;
  EXPECT_EQ(m.Encode(), B({0x10, 0xff, 0xff, 0xff, 0xff, 0x0f}));
  MetaData back;
  ASSERT_TRUE(back.Decode(m.Encode()).ok());
  EXPECT_EQ(back.frame_id, 4294967295u);
}

TEST(V1CodecTest, DataTypeFourDecodes) {
  EngInputData in;
  // 12 02 opens a data_list item of two bytes; inside it, 18 is field 3 with wire type 0, followed
  // by the value 4.
  ASSERT_TRUE(in.Decode(B({0x12, 0x02, 0x18, 0x04})).ok());
  ASSERT_EQ(in.data_list.size(), 1u);
  EXPECT_EQ(in.data_list[0].data_type, 4);
  EXPECT_EQ(in.String(), "data_list:<data_type:4 > ");
}

TEST(V1CodecTest, DecodeErrorTexts) {
  struct Case {
    std::string bytes;
    const char* want;
  };
  // A key byte is field * 8 + wire type. In the first case, the inner 12 is field 2 with wire type
  // 2, where FrameId needs 0. 1c is wire type 4 inside a map entry, and the error names the
  // message that owns the map. 2f is wire type 7 on unknown field 5, so the skipping code reports
  // it. The last varint has not ended after ten bytes.
  const Case kCases[] = {
      {B({0x12, 0x02, 0x12, 0x00}), "proto: wrong wireType = 2 for field FrameId"},
      {B({0x00}), "proto: EngInputData: illegal tag 0 (wire type 0)"},
      {B({0x12, 0x01, 0x00}), "proto: MetaData: illegal tag 0 (wire type 0)"},
      {B({0x0a, 0x01, 0x1c}), "proto: EngInputData: wiretype end group for non-group"},
      {B({0x12, 0x03, 0x42, 0x01, 0x1c}), "proto: MetaData: wiretype end group for non-group"},
      {B({0x08, 0x00}), "proto: wrong wireType = 0 for field EngParam"},
      {B({0x10, 0x00}), "proto: wrong wireType = 0 for field DataList"},
      {B({0x1a, 0x00}), "proto: wrong wireType = 2 for field Status"},
      {B({0x22, 0x00}), "proto: wrong wireType = 2 for field SyncId"},
      {B({0x12, 0x02, 0x08, 0x00}), "proto: wrong wireType = 0 for field DataId"},
      {B({0x12, 0x02, 0x42, 0x05}), "unexpected EOF"},
      {B({0x2f}), "proto: illegal wireType 7"},
      {B({0x20, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "proto: integer overflow"},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.want);
    EngInputData in;
    base::Status s = in.Decode(tc.bytes);
    EXPECT_EQ(s.text(), tc.want);
    EXPECT_EQ(s.code(), 10401);
  }
  EngOutputData out;
  EXPECT_EQ(out.Decode(B({0x0a, 0x00})).text(), "proto: wrong wireType = 2 for field Ret");
  EXPECT_EQ(out.Decode(B({0x00})).text(), "proto: EngOutputData: illegal tag 0 (wire type 0)");
}

TEST(V1CodecTest, TextForm) {
  EngOutputData out;
  out.ret = 5;
  out.status = EngOutputData::ONCE;
  MetaData& m = out.data_list.emplace_back();
  m.data_id = "d";
  m.frame_id = 2;
  m.data_type = MetaData::AUDIO;
  m.desc["k"] = "";
  // Inside a map entry the empty value is printed, whereas an empty string field such as format is
  // left out.
  EXPECT_EQ(out.String(),
            "ret:5 status:ONCE data_list:<data_id:\"d\" frame_id:2 data_type:AUDIO "
            "desc:<key:\"k\" value:\"\" > > ");
  EXPECT_EQ(MetaData_DataStatus_value().at("END"), 2);
  EXPECT_EQ(EngOutputData_DataStatus_name().at(3), "ONCE");
}

}  // namespace
}  // namespace vemor::protocol
