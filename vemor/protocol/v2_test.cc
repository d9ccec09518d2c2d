/*
 * Checks the codec against hand-written bytes, so that the exact wire layout is fixed and not
 * merely the round trip. Malformed input is run from tables that pair bytes with the full error
 * text, mostly through LoaderInput because its fields reach maps, payloads and descriptions.
 * Further tests cover truncation, merging, the text and JSON forms, and the reading of numbers and
 * typed records from attributes.
 */
#include "vemor/protocol/v2.h"

#include <limits>

#include <gtest/gtest.h>

namespace vemor::protocol {
namespace {

// Takes ints so that values above 0x7f can be listed without a narrowing error. Appending byte by
// byte keeps embedded zeros, which a C string would cut off.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

TEST(V2CodecTest, ZeroBytesGiveDefaults) {
  LoaderInput in;
  in.serviceId = "left over";
  in.pl.emplace_back();
  // Empty input is a valid message with all defaults, so success is expected and the leftovers set
  // above must be gone.
  ASSERT_TRUE(in.Decode("").ok());
  EXPECT_EQ(in, LoaderInput());
  EXPECT_EQ(in.state, LoaderInput::STREAM);
  EXPECT_EQ(in.sync_id, 0);
}

TEST(V2CodecTest, DefaultsAreNotWritten) {
  EXPECT_EQ(LoaderOutput().Encode(), "");
  EXPECT_EQ(LoaderOutput().ByteSize(), 0u);
  LoaderOutput out;
  out.code = -1;
  const std::string b = out.Encode();
  // 0x10 is field 2 with wire type 0 (2 << 3). Sign-extended to 64 bits, -1 fills nine bytes of
  // seven bits each, and the tenth byte carries the one remaining bit.
  EXPECT_EQ(b, B({0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
  LoaderOutput back;
  ASSERT_TRUE(back.Decode(b).ok());
  EXPECT_EQ(back.code, -1);
}

TEST(V2CodecTest, FieldsInNumberOrderAndMapsWithEmptyParts) {
  LoaderInput in;
  in.sync_id = 3;
  in.serviceId = "s";
  in.headers[""] = "";
  in.pl.emplace_back();  // an empty payload is still written
  // 0x22 opens the header entry, whose empty key (0x0a 0x00) and empty value (0x12 0x00) are both
  // written out. 0x3a 0x00 is the empty payload. sync_id was set first but comes last, as field 8.
  EXPECT_EQ(in.Encode(),
            B({0x0a, 0x01, 's', 0x22, 0x04, 0x0a, 0x00, 0x12, 0x00, 0x3a, 0x00, 0x40, 0x03}));
}

TEST(V2CodecTest, UnknownFieldSurvivesAfterKnownFields) {
  // field 15 (varint 7), then serviceId, then field 20 (bytes "xy")
  const std::string wire = B({0x78, 0x07, 0x0a, 0x01, 'a', 0xa2, 0x01, 0x02, 'x', 'y'});
  LoaderInput in;
  ASSERT_TRUE(in.Decode(wire).ok());
  EXPECT_EQ(in.serviceId, "a");
  // The known field moves to the front, while fields 15 and 20 keep their relative order. The key
  // of field 20 needs two bytes, since 20 << 3 | 2 is 162 and a varint byte holds only seven bits.
  EXPECT_EQ(in.Encode(), B({0x0a, 0x01, 'a', 0x78, 0x07, 0xa2, 0x01, 0x02, 'x', 'y'}));
  EXPECT_EQ(in.String(), "serviceId:\"a\" 15:7 20:\"xy\" ");
  in.DiscardUnknown();
  EXPECT_EQ(in.Encode(), B({0x0a, 0x01, 'a'}));
}

TEST(V2CodecTest, RepeatedOccurrencesMerge) {
  // Payload with meta twice: {name "a", attribute x=1} then {dataType AUDIO, attribute y=2}.
  const std::string meta1 = B({0x0a, 0x01, 'a', 0x1a, 0x06, 0x0a, 0x01, 'x', 0x12, 0x01, '1'});
  const std::string meta2 = B({0x10, 0x01, 0x1a, 0x06, 0x0a, 0x01, 'y', 0x12, 0x01, '2'});
  // The sizes, 11 and 10, fit in one varint byte each; from 128 on, this shortcut would no longer
  // give a valid length.
  std::string wire = B({0x0a, static_cast<int>(meta1.size())}) + meta1 +
                     B({0x0a, static_cast<int>(meta2.size())}) + meta2 +
                     B({0x12, 0x01, 'p', 0x12, 0x01, 'q'});
  Payload p;
  ASSERT_TRUE(p.Decode(wire).ok());
  ASSERT_TRUE(p.meta.has_value());
  EXPECT_EQ(p.meta->name, "a");
  EXPECT_EQ(p.meta->dataType, MetaDesc::AUDIO);
  EXPECT_EQ(p.meta->attribute, (std::map<std::string, std::string>{{"x", "1"}, {"y", "2"}}));
  EXPECT_EQ(p.data, "q");  // last occurrence wins
}

TEST(V2CodecTest, MapEntries) {
  // entry without value, entry without key, a repeated key replacing the earlier value, and an
  // entry field of another number that is skipped.
  const std::string wire =
      B({0x1a, 0x03, 0x0a, 0x01, 'k', 0x1a, 0x03, 0x12, 0x01, 'v',  0x1a, 0x06, 0x0a,
         0x01, 'k',  0x12, 0x01, 'w', 0x1a, 0x05, 0x18, 0x05, 0x0a, 0x01, 'z'});
  MetaDesc d;
  ASSERT_TRUE(d.Decode(wire).ok());
  // The entry without a key lands under "", the value "w" replaces the empty one first stored for
  // "k", and "z" is still read after the skipped field 3 of its entry.
  EXPECT_EQ(d.attribute, (std::map<std::string, std::string>{{"", "v"}, {"k", "w"}, {"z", ""}}));
}

TEST(V2CodecTest, TextFieldsNeedNotBeUtf8) {
  LoaderInput in;
  in.serviceId = B({0xff, 0xfe, 0x00, 'a'});
  in.headers[B({0xc3})] = B({0x80, 0x80});
  LoaderInput back;
  ASSERT_TRUE(back.Decode(in.Encode()).ok());
  EXPECT_EQ(back, in);
  // Escapes always have three octal digits, so the zero byte followed by 'a' stays readable as
  // \000a.
  EXPECT_EQ(back.String(),
            "serviceId:\"\\377\\376\\000a\" headers:<key:\"\\303\" value:\"\\200\\200\" > ");
}

// The input is a std::string because many rows contain zero bytes, at which a plain character
// pointer would appear to end.
struct DecodeErrorCase {
  const char* name;
  std::string bytes;
  const char* want;
};

// The number printed after "illegal tag" is the key shifted right by three and cut to 32 bits, and
// the one after "wire type" is the whole key. In the negative row the key is 2^36 - 8 =
// 68719476728; shifted it is 2^33 - 1, which reads as -1 in 32 bits.
TEST(V2CodecTest, DecodeErrorTexts) {
  // In the two length rows, ten bytes encode -1, while nine bytes encode 2^63 - 1, which is
  // positive but leaves no room to add the current position. The overlong varint has eleven bytes,
  // one more than 64 bits can need.
  const DecodeErrorCase kCases[] = {
      {"length past end", B({0x0a, 0x05, 'a'}), "unexpected EOF"},
      {"truncated varint", B({0x40, 0x80}), "unexpected EOF"},
      {"truncated key", B({0x80}), "unexpected EOF"},
      {"wrong wire type", B({0x42, 0x00}), "proto: wrong wireType = 2 for field SyncId"},
      {"string as varint", B({0x08, 0x01}), "proto: wrong wireType = 0 for field ServiceId"},
      {"tag zero", B({0x00}), "proto: LoaderInput: illegal tag 0 (wire type 0)"},
      {"tag zero wire 7", B({0x07}), "proto: LoaderInput: illegal tag 0 (wire type 7)"},
      {"negative field number", B({0xf8, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "proto: LoaderInput: illegal tag -1 (wire type 68719476728)"},
      {"end group", B({0x0c}), "proto: LoaderInput: wiretype end group for non-group"},
      {"unknown wire type 7", B({0x4f}), "proto: illegal wireType 7"},
      {"unknown wire type 6", B({0x4e}), "proto: illegal wireType 6"},
      {"overlong varint",
       B({0x40, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "proto: integer overflow"},
      {"negative length", B({0x0a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "proto: negative length found during unmarshaling"},
      {"length wraps", B({0x0a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}),
       "proto: negative length found during unmarshaling"},
      {"unknown fixed64 past end", B({0x49, 0x01, 0x02}), "unexpected EOF"},
      {"unknown group unterminated", B({0x4b, 0x08, 0x01}), "unexpected EOF"},
      {"nested wrong wire type", B({0x3a, 0x02, 0x08, 0x00}),
       "proto: wrong wireType = 0 for field Meta"},
      {"nested illegal tag", B({0x3a, 0x03, 0x0a, 0x01, 0x00}),
       "proto: MetaDesc: illegal tag 0 (wire type 0)"},
      {"nested payload tag", B({0x3a, 0x01, 0x00}), "proto: Payload: illegal tag 0 (wire type 0)"},
      {"map entry end group", B({0x22, 0x01, 0x1c}),
       "proto: LoaderInput: wiretype end group for non-group"},
      {"map key past its entry", B({0x22, 0x02, 0x0a, 0x05, 'a', 'b', 'c', 'd', 'e'}),
       "unexpected EOF"},
      {"sub-message past end", B({0x3a, 0x09, 0x12}), "unexpected EOF"},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    LoaderInput in;
    base::Status s = in.Decode(tc.bytes);
    // A failed ASSERT leaves the whole test, so the rows after it do not run; the EXPECT lines
    // below let the loop continue.
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.text(), tc.want);
    EXPECT_EQ(s.code(), 10401);
  }
}

TEST(V2CodecTest, EveryTruncationIsCleanEOF) {
  LoaderInput in;
  in.serviceId = "svc";
  in.state = LoaderInput::ONCE;
  in.headers = {{"a", "1"}, {"bb", ""}};
  in.expect.push_back(MetaDesc{"audio", MetaDesc::AUDIO, {{"encoding", "raw"}}, ""});
  in.pl.emplace_back().meta.emplace().attribute["seq"] = "1";
  // 200 bytes push the length to two varint bytes, so some cuts fall inside a length and not just
  // inside data.
  in.pl.back().data = std::string(200, 'x');
  in.sync_id = -5;
  const std::string full = in.Encode();
  for (size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    LoaderInput part;
    base::Status s = part.Decode(std::string_view(full).substr(0, n));
    // A cut between two top-level fields leaves a shorter but valid message, and so does n = 0.
    // Success is therefore allowed, and only the kind of failure is checked.
    if (!s.ok()) {
      EXPECT_EQ(s.text(), "unexpected EOF");
      EXPECT_EQ(s.code(), 10401);
    }
  }
  // The loop stops one byte short of the full message, which is decoded here.
  LoaderInput back;
  ASSERT_TRUE(back.Decode(full).ok());
  EXPECT_EQ(back, in);
}

TEST(V2CodecTest, GroupsAreSkippedAsUnknown) {
  // field 9 start group { field 1 varint 5 } end group 9, then sync_id 1
  const std::string wire = B({0x4b, 0x08, 0x05, 0x4c, 0x40, 0x01});
  LoaderInput in;
  ASSERT_TRUE(in.Decode(wire).ok());
  EXPECT_EQ(in.sync_id, 1);
  // The group is kept with its start and end markers (0x4b and 0x4c), so it can be written back as
  // it came.
  EXPECT_EQ(in.unknown_fields, B({0x4b, 0x08, 0x05, 0x4c}));
  EXPECT_EQ(in.String(), "sync_id:1 9 { 1:5 } ");
}

TEST(V2CodecTest, OutputErrorFieldNames) {
  // The row for field 5 is a bare key (0x29) with nothing after it and still reports the wire
  // type, not an EOF: the type is checked before any value is read.
  const DecodeErrorCase kCases[] = {
      {"code", B({0x12, 0x00}), "proto: wrong wireType = 2 for field Code"},
      {"err", B({0x18, 0x00}), "proto: wrong wireType = 0 for field Err"},
      {"status", B({0x25, 0, 0, 0, 0}), "proto: wrong wireType = 5 for field Status"},
      {"pl", B({0x29}), "proto: wrong wireType = 1 for field Pl"},
      {"tag", B({0x00}), "proto: LoaderOutput: illegal tag 0 (wire type 0)"},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    LoaderOutput out;
    base::Status s = out.Decode(tc.bytes);
    EXPECT_EQ(s.text(), tc.want);
  }
}

TEST(V2CodecTest, TextAndJsonForms) {
  LoaderOutput out;
  out.serviceId = "svc";
  out.code = 10110;
  out.status = LoaderOutput::END;
  Payload& p = out.pl.emplace_back();
  p.meta.emplace();
  p.meta->name = "res";
  // Valid although no enumerator has this value, because the enum's underlying type is fixed as
  // int32_t. Both output forms must then show the plain number.
  p.meta->dataType = static_cast<MetaDesc::DataType>(9);
  p.meta->attribute["seq"] = "1";
  p.data = "a<b";
  EXPECT_EQ(out.String(),
            "serviceId:\"svc\" code:10110 status:END pl:<meta:<name:\"res\" dataType:9 "
            "attribute:<key:\"seq\" value:\"1\" > > data:\"a<b\" > ");
  // Status is 2 here but END in the text form, and the data "a<b" appears as Base64.
  EXPECT_EQ(out.Json(),
            "{\"serviceId\":\"svc\",\"code\":10110,\"status\":2,\"pl\":[{\"meta\":{\"name\":"
            "\"res\",\"dataType\":9,\"attribute\":{\"seq\":\"1\"}},\"data\":\"YTxi\"}]}");
  LoaderInput in;
  in.sync_id = -2;
  in.headers["h"] = std::string("<\x01\xff", 3);
  in.pl.emplace_back();
  EXPECT_EQ(in.Json(),
            "{\"headers\":{\"h\":\"\\u003c\\u0001\\ufffd\"},\"pl\":[{}],\"sync_id\":-2}");
  EXPECT_EQ(MetaDesc_DataType_value().at("OTHER"), 4);
  EXPECT_EQ(LoaderInput_SessState_name().at(1), "ONCE");
}

TEST(V2CodecTest, MergeAndGetters) {
  LoaderInput a;
  a.serviceId = "a";
  a.headers["x"] = "1";
  a.pl.emplace_back().data = "1";
  LoaderInput b;
  b.sync_id = 5;
  b.headers["x"] = "2";
  b.pl.emplace_back().data = "2";
  // Covers the rules side by side: the empty serviceId of b leaves "a" in place, the shared header
  // key takes the value from b, and the payloads are appended.
  a.Merge(b);
  EXPECT_EQ(a.serviceId, "a");
  EXPECT_EQ(a.sync_id, 5);
  EXPECT_EQ(a.headers.at("x"), "2");
  ASSERT_EQ(a.pl.size(), 2u);
  EXPECT_EQ(a.pl[0].GetMeta().name, "");  // absent description reads as empty
}

TEST(AttrTest, ParseAttrInt) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // The long rows sit on either side of the bounds: 9223372036854775807 is the largest value
  // itself, and the next number up already clamps to it. "12a" gives 0, not the leading 12.
  const Case kCases[] = {
      {"12", 12},
      {"+7", 7},
      {"-3", -3},
      {"", 0},
      {"12a", 0},
      {" 1", 0},
      {"-", 0},
      {"+", 0},
      {"0x10", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::numeric_limits<int64_t>::max()},
      {"99999999999999999999999", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-99999999999999999999999", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(ParseAttrInt(tc.text), tc.want);
  }
}

TEST(AttrTest, GetAllAttrByType) {
  MetaDesc d;
  d.name = "in";
  // Holds keys for all the types at once, so that each record has to pick out its own. The seq of
  // "12a" is not a number and reads as 0, and channels is missing on purpose to show the same
  // result.
  d.attribute = {{"seq", "12a"},           {"status", "2"},      {"encoding", "speex-wb"},
                 {"sample_rate", "16000"}, {"bit_depth", "16"},  {"frame_size", "60"},
                 {"compress", "gzip"},     {"frame_rate", "25"}, {"width", "640"},
                 {"height", "480"}};
  d.dataType = MetaDesc::AUDIO;
  EXPECT_EQ(std::get<AudioAttr>(GetAllAttr(d)),
            (AudioAttr{"speex-wb", "16000", "60", 0, 16, 0, 2}));
  d.dataType = MetaDesc::TEXT;
  EXPECT_EQ(std::get<TextAttr>(GetAllAttr(d)), (TextAttr{"speex-wb", "gzip", 0, 2}));
  d.dataType = MetaDesc::IMAGE;
  EXPECT_EQ(std::get<ImageAttr>(GetAllAttr(d)), (ImageAttr{"speex-wb", 0, 2}));
  d.dataType = MetaDesc::VIDEO;
  EXPECT_EQ(std::get<VideoAttr>(GetAllAttr(d)), (VideoAttr{"speex-wb", "25", "640", "480", 0, 2}));
  d.dataType = MetaDesc::OTHER;
  EXPECT_TRUE(std::holds_alternative<std::monostate>(GetAllAttr(d)));
  d.dataType = static_cast<MetaDesc::DataType>(17);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(GetAllAttr(d)));
  d.attribute["seq"] = "-4";
  // Type 17 has no typed record, yet the base record still carries the name, the raw type number
  // and the negative seq.
  EXPECT_EQ(GetBaseAttr(d), (BaseAttr{"in", 17, -4, 2}));
  // With no attributes at all, the result must equal a default-built record.
  EXPECT_EQ(std::get<AudioAttr>(GetAllAttr(MetaDesc{"", MetaDesc::AUDIO, {}, ""})), AudioAttr{});
}

}  // namespace
}  // namespace vemor::protocol
