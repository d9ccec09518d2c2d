/*
 * Checks both adapters mainly through encoded bytes: a test builds a record, encodes it, runs an
 * adapter and compares the fields of what comes out, so the message codecs take part as well. Item
 * and Result build one v1 item and one v2 payload, while V1In and V1Out wrap the two v1
 * directions. Refused versions, bytes and statuses come first, then the accepted requests of both
 * versions, the v1 response mapping, the v2 response and the tables. Each test makes its own
 * records, so their order does not matter.
 */
#include "vemor/protocol/adapter.h"

#include <gtest/gtest.h>

#include "vemor/frame/errors.h"

namespace vemor::protocol {
namespace {

using Attrs = std::map<std::string, std::string>;

// The default data has three bytes, so an audio item built without data is not taken for the
// one-byte placeholder.
MetaData Item(std::string id, uint32_t frame, MetaData::DataStatus st, std::string data = "pcm",
              MetaData::DataType type = MetaData::AUDIO) {
  MetaData m;
  m.data_id = std::move(id);
  m.frame_id = frame;
  m.status = st;
  m.data = std::move(data);
  m.data_type = type;
  return m;
}

// Runs the v1 input conversion through the bytes, as the dispatcher does.
base::Status V1In(const EngInputData& in, LoaderInput& ei) {
  // Going through Encode means a value cast into an enumeration, such as status 9, must survive
  // the wire before the adapter can refuse it.
  return InputAdapter("v1", in.Encode(), ei);
}

// The input is empty, which decodes without error for a known version, so the failure can only
// come from the version text. "v1 " and "v" would pass if the comparison trimmed or matched a
// prefix.
TEST(AdapterTest, VersionMustBeExact) {
  for (const char* v : {"V1", "v3", "", "v1 ", "V2", "v"}) {
    SCOPED_TRACE(v);
    LoaderInput ei;
    base::Status s = InputAdapter(v, "", ei);
    EXPECT_EQ(s.code(), 10402);
    EXPECT_EQ(s.text(), "pb message version invalid");
    auto out = OutputAdapter(v, LoaderOutput());
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.status().code(), 10402);
    EXPECT_EQ(out.status().text(), frame::ErrorPbVersion.text());
  }
}

TEST(AdapterTest, DecodeFailureIs10401) {
  LoaderInput ei;
  // A zero byte is a tag with field number 0, which the wire format does not allow. The message
  // name in the text shows which of the two decoders ran.
  base::Status s = InputAdapter("v2", std::string(1, '\0'), ei);
  EXPECT_EQ(s.code(), 10401);
  EXPECT_EQ(s.text(), "proto: LoaderInput: illegal tag 0 (wire type 0)");
  s = InputAdapter("v1", std::string(1, '\0'), ei);
  EXPECT_EQ(s.code(), 10401);
  EXPECT_EQ(s.text(), "proto: EngInputData: illegal tag 0 (wire type 0)");
  // The tag 0x0a opens a length-delimited field 1 and 0x05 promises five bytes, but only one
  // follows. The literal is split because "\x05a" would be read as a single hex escape.
  s = InputAdapter("v2",
                   "\x0a\x05"
                   "a",
                   ei);
  EXPECT_EQ(s.text(), "unexpected EOF");
}

// A status the engine does not know never gets past the decoding: the engine reads it as its
// status enumeration.
TEST(AdapterTest, FrameStatusOutsideTheEnumerationIsRefused) {
  struct Case {
    const char* version;
    const char* status;  // v2: the attribute's text; v1: the item's number
    bool ok;
  };
  // "03" and "1 " would read as valid numbers in a lenient parse; the v2 check compares the text
  // itself. The v1 rows must hold numbers, since they go through std::stoi.
  const Case cases[] = {
      {"v2", "0", true},   {"v2", "3", true}, {"v2", "9", false},  {"v2", "-1", false},
      {"v2", "x", false},  {"v2", "", false}, {"v2", "03", false}, {"v2", "4", false},
      {"v2", "1 ", false}, {"v1", "3", true}, {"v1", "9", false},  {"v1", "-1", false},
      {"v1", "4", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.version) + " status \"" + tc.status + "\"");
    std::string bytes;
    if (std::string_view(tc.version) == "v2") {
      LoaderInput sent;
      Payload& ok = sent.pl.emplace_back();  // a good item first: every item is checked
      ok.meta = MetaDesc{"text", MetaDesc::TEXT, {{"status", "1"}}, ""};
      Payload& p = sent.pl.emplace_back();
      p.meta = MetaDesc{"audio", MetaDesc::AUDIO, {{"status", tc.status}, {"seq", "1"}}, ""};
      p.data = "pcm";
      bytes = sent.Encode();
    } else {
      EngInputData in;
      // Without "vcn" this takes the plain form; the audio-output form is tried at the end of the
      // test.
      in.eng_param = {{"ent", "e"}};
      in.data_list = {Item("text", 1, MetaData::CONTINUE),
                      Item("audio", 2, static_cast<MetaData::DataStatus>(std::stoi(tc.status)))};
      bytes = in.Encode();
    }
    LoaderInput ei;
    base::Status s = InputAdapter(tc.version, bytes, ei);
    if (tc.ok) {
      EXPECT_TRUE(s.ok()) << s.text();
      continue;
    }
    EXPECT_EQ(s.code(), frame::kInvalidData);
    // The text quotes the value as sent and names the item at fault, here the second one. Both
    // versions share the wording, so one expectation serves all refused rows.
    EXPECT_EQ(s.text(), std::string("input invalid data: frame status \"") + tc.status +
                            "\" of \"audio\" is not 0 to 3");
  }
  // A v2 item without a status attribute is a beginning one, as before.
  LoaderInput sent;
  sent.pl.emplace_back().meta = MetaDesc{"audio", MetaDesc::AUDIO, {{"seq", "1"}}, ""};
  LoaderInput ei;
  EXPECT_TRUE(InputAdapter("v2", sent.Encode(), ei).ok());
  // The v1 audio-output form checks the item's own status before it rewrites it.
  EngInputData in;
  in.eng_param = {{"vcn", "x"}, {"auf", "4"}};
  in.data_list = {Item("text", 1, static_cast<MetaData::DataStatus>(9))};
  EXPECT_EQ(V1In(in, ei).code(), frame::kInvalidData);
}

TEST(AdapterTest, V2SetsSource) {
  LoaderInput sent;
  sent.serviceId = "svc";
  sent.headers["source"] = "client";
  sent.headers["x"] = "1";
  LoaderInput ei;
  ASSERT_TRUE(InputAdapter("v2", sent.Encode(), ei).ok());
  // Only "source" is replaced; the client's other headers stay.
  EXPECT_EQ(ei.headers, (Attrs{{"source", "quendar"}, {"x", "1"}}));
  EXPECT_EQ(ei.serviceId, "svc");
  // The same record is used again: the exact comparison below shows that "x" from the first
  // request is not carried over.
  ASSERT_TRUE(InputAdapter("v2", "", ei).ok());
  EXPECT_EQ(ei.headers, (Attrs{{"source", "quendar"}}));
}

TEST(AdapterTest, V1PlainForm) {
  EngInputData in;
  in.sync_id = 7;
  // "source" is here to replace the preset header value, and "rate" to lose to the format of the
  // first item but hold for the second.
  in.eng_param = {{"ent", "sms"}, {"rate", "8000"}, {"spx_fsize", "60"}, {"source", "mine"}};
  MetaData a = Item("audio", 3, MetaData::ONCE, "x");  // one byte of audio: dropped
  a.format = "audio/L16;rate=16000";
  a.encoding = "raw";
  // "seq" must lose to the frame id 3, since the fixed keys are written after the desc entries;
  // "extra" has no rival and is passed on.
  a.desc = {{"seq", "99"}, {"extra", "e"}};
  MetaData b = Item("audio", 4, MetaData::ONCE, "pcm");
  b.format = "audio/L16;16000";                                      // no "=": keeps "rate"
  MetaData t = Item("text", 5, MetaData::END, "y", MetaData::TEXT);  // one byte of text stays
  in.data_list = {a, b, t};
  LoaderInput ei;
  ASSERT_TRUE(V1In(in, ei).ok());
  EXPECT_EQ(ei.serviceId, "sms");
  EXPECT_EQ(ei.serviceName, "sms");
  EXPECT_EQ(ei.state, LoaderInput::STREAM);  // all ONCE, still STREAM in the plain form
  EXPECT_EQ(ei.sync_id, 5);                  // frame id of the last item
  EXPECT_EQ(ei.headers.at("source"), "mine");
  // The plain form adds no defaults, so the parameters come out exactly as sent.
  EXPECT_EQ(ei.params, in.eng_param);
  EXPECT_TRUE(ei.expect.empty());
  ASSERT_EQ(ei.pl.size(), 3u);
  // Only the data is dropped: the item keeps its place in the list and its attributes.
  EXPECT_EQ(ei.pl[0].data, "");
  EXPECT_EQ(ei.pl[0].meta->name, "audio");
  EXPECT_EQ(ei.pl[0].meta->dataType, MetaDesc::AUDIO);
  EXPECT_EQ(ei.pl[0].meta->attribute, (Attrs{{"seq", "3"},
                                             {"extra", "e"},
                                             {"encoding", "raw"},
                                             {"status", "3"},
                                             {"frame_size", "60"},
                                             {"sample_rate", "16000"}}));
  EXPECT_EQ(ei.pl[1].data, "pcm");
  EXPECT_EQ(ei.pl[1].meta->attribute.at("sample_rate"), "8000");
  EXPECT_EQ(ei.pl[2].data, "y");
  EXPECT_EQ(ei.pl[2].meta->attribute.at("status"), "2");
}

// Neither "vcn" nor "ent" is required: the request is accepted in the plain form with empty
// service names.
TEST(AdapterTest, V1PlainWithoutEntOrItems) {
  EngInputData in;
  in.sync_id = 9;
  LoaderInput ei;
  ASSERT_TRUE(V1In(in, ei).ok());
  EXPECT_EQ(ei.serviceId, "");
  EXPECT_EQ(ei.serviceName, "");
  // With no item to supply a frame id, the request's own sync_id stays.
  EXPECT_EQ(ei.sync_id, 9);
  EXPECT_EQ(ei.headers, (Attrs{{"source", "olvex"}}));
  EXPECT_TRUE(ei.params.empty());
}

TEST(AdapterTest, V1AudioOutputForm) {
  EngInputData in;
  in.sync_id = 1;
  // "auf" 46 must win over the client's "rate" in the parameters, giving 24000 rather than 1.
  in.eng_param = {{"vcn", "xiaoyan"}, {"auf", "46"}, {"tte", "utf8"}, {"rate", "1"}};
  // The largest frame id shows both conversions: unsigned in the "seq" text, and -1 once cast to
  // the signed sync_id.
  in.data_list = {Item("text", 4294967295u, MetaData::CONTINUE, "hello", MetaData::TEXT)};
  LoaderInput ei;
  ASSERT_TRUE(V1In(in, ei).ok());
  EXPECT_EQ(ei.serviceId, "xiaoyan");
  EXPECT_EQ(ei.serviceName, "xiaoyan");
  EXPECT_EQ(ei.state, LoaderInput::STREAM);
  EXPECT_EQ(ei.sync_id, -1);
  EXPECT_EQ(ei.params.at("aue"), "speex-wb");
  EXPECT_EQ(ei.params.at("rate"), "24000");
  EXPECT_EQ(ei.headers.at("rate"), "1");  // headers keep what the client sent
  ASSERT_EQ(ei.pl.size(), 1u);
  EXPECT_EQ(ei.pl[0].data, "hello");
  // The encoding comes from "tte", not from the item, and the CONTINUE item reads "2" because the
  // request is a stream.
  EXPECT_EQ(ei.pl[0].meta->attribute,
            (Attrs{{"encoding", "utf8"}, {"seq", "4294967295"}, {"status", "2"}}));
  ASSERT_EQ(ei.expect.size(), 1u);
  EXPECT_EQ(ei.expect[0].name, "audio");
  EXPECT_EQ(ei.expect[0].dataType, MetaDesc::AUDIO);
  EXPECT_EQ(ei.expect[0].attribute, (Attrs{{"encoding", "speex-wb"}, {"sample_rate", "24000"}}));
}

TEST(AdapterTest, V1AudioOutputOnceAndEmpty) {
  EngInputData in;
  in.eng_param = {{"vcn", "v"}, {"auf", "3"}};
  LoaderInput ei;
  ASSERT_TRUE(V1In(in, ei).ok());
  EXPECT_EQ(ei.state, LoaderInput::ONCE);  // no items
  EXPECT_TRUE(ei.pl.empty());
  EXPECT_EQ(ei.expect.size(), 1u);
  in.data_list = {Item("t", 1, MetaData::ONCE), Item("t", 2, MetaData::ONCE)};
  // `ei` still holds the result of the first call; AdaptV1Input clears it, so index 1 below is the
  // second of the new items.
  ASSERT_TRUE(V1In(in, ei).ok());
  EXPECT_EQ(ei.state, LoaderInput::ONCE);
  // A ONCE request keeps the items' own status; in a stream this would read "2".
  EXPECT_EQ(ei.pl[1].meta->attribute.at("status"), "3");
  EXPECT_EQ(ei.sync_id, 2);
}

TEST(AdapterTest, V1AudioOutputParameterRules) {
  struct Case {
    Attrs params;
    const char* aue;
    const char* gao;  // nullptr: not set
    const char* rate;
  };
  // The rows cover a missing and an empty "aue", the level added to a bare "speex-org", and "gao",
  // which needs both "sfl" 0 and an "aue" of exactly "lame": "lame;1" does not set it.
  const Case kCases[] = {
      {{{"auf", "4"}}, "speex-wb", nullptr, "16000"},
      {{{"auf", "4"}, {"aue", ""}}, "speex-wb", nullptr, "16000"},
      {{{"auf", "3"}, {"aue", "speex-org"}}, "speex-org;8", nullptr, "8000"},
      {{{"auf", "3"}, {"aue", "speex-org;5"}}, "speex-org;5", nullptr, "8000"},
      {{{"auf", "3"}, {"aue", "raw;x"}}, "raw;x", nullptr, "8000"},
      {{{"auf", "3"}, {"aue", "lame"}, {"sfl", "0"}}, "lame", "1", "8000"},
      {{{"auf", "3"}, {"aue", "lame"}, {"sfl", "1"}}, "lame", nullptr, "8000"},
      {{{"auf", "3"}, {"aue", "lame;1"}, {"sfl", "0"}}, "lame;1", nullptr, "8000"},
  };
  for (const auto& tc : kCases) {
    EngInputData in;
    in.eng_param = tc.params;
    // Added to each row, as these rules apply only in the audio-output form.
    in.eng_param["vcn"] = "v";
    SCOPED_TRACE(EngInputData(in).String());
    LoaderInput ei;
    ASSERT_TRUE(V1In(in, ei).ok());
    EXPECT_EQ(ei.params.at("aue"), tc.aue);
    // The requested output must carry the completed encoding, such as "speex-org;8", not the one
    // the client sent.
    EXPECT_EQ(ei.expect[0].attribute.at("encoding"), tc.aue);
    if (tc.gao) {
      EXPECT_EQ(ei.params.at("gao"), tc.gao);
    } else {
      EXPECT_EQ(ei.params.count("gao"), 0u);
    }
    EXPECT_EQ(ei.params.at("rate"), tc.rate);
  }
}

TEST(AdapterTest, V1AudioOutputWithoutRateFails) {
  // An unknown code, an empty one and none at all. The list type is spelled out because nullptr
  // and the string literals would not deduce to one type.
  for (const char* auf : std::initializer_list<const char*>{"5", "", nullptr}) {
    EngInputData in;
    // A valid "rate" is sent on purpose: it does not make up for a missing "auf".
    in.eng_param = {{"vcn", "v"}, {"rate", "16000"}};
    if (auf) in.eng_param["auf"] = auf;
    LoaderInput ei;
    base::Status s = V1In(in, ei);
    EXPECT_EQ(s.code(), 10405);
    EXPECT_EQ(s.text(), "pb message adapter fail");
  }
}

// Takes the response through its bytes and back, so the tests see what a v1 client would decode.
EngOutputData V1Out(const LoaderOutput& eo) {
  auto bytes = OutputAdapter("v1", eo);
  EXPECT_TRUE(bytes.ok());
  EngOutputData out;
  EXPECT_TRUE(out.Decode(*bytes).ok());
  return out;
}

Payload Result(Attrs attrs, std::string data = "d") {
  Payload p;
  // The meta is optional and starts empty, so it has to be created before its fields are set.
  p.meta.emplace();
  p.meta->name = "audio";
  p.meta->dataType = MetaDesc::AUDIO;
  p.meta->attribute = std::move(attrs);
  p.data = std::move(data);
  return p;
}

TEST(AdapterTest, V1OutputFields) {
  LoaderOutput eo;
  eo.serviceId = "svc";
  eo.code = 10110;
  eo.err = "service license not enough";
  eo.status = LoaderOutput::CONTINUE;
  // The first payload has each attribute in good form, the second a "seq" that is no number and no
  // "status", the third a "status" that is no number.
  eo.pl = {Result({{"seq", "-1"}, {"status", "2"}, {"encoding", "raw"}}), Result({{"seq", "x"}}),
           Result({{"status", "end"}})};
  eo.pl[1].meta->dataType = MetaDesc::OTHER;
  // Kept to show that the conversion leaves its argument as it was.
  const LoaderOutput before = eo;
  EngOutputData out = V1Out(eo);
  EXPECT_EQ(eo, before);
  EXPECT_EQ(out.ret, 10110);
  EXPECT_EQ(out.err, "service license not enough");
  EXPECT_EQ(out.status, EngOutputData::CONTINUE);
  ASSERT_EQ(out.data_list.size(), 3u);
  const MetaData& a = out.data_list[0];
  EXPECT_EQ(a.data_id, "audio");
  EXPECT_EQ(a.data_type, MetaData::AUDIO);
  EXPECT_EQ(a.encoding, "raw");
  EXPECT_EQ(a.data, "d");
  EXPECT_EQ(a.frame_id, 4294967295u);  // low 32 bits of -1
  EXPECT_EQ(a.status, MetaData::END);
  EXPECT_EQ(a.desc, (Attrs{{"seq", "-1"}, {"status", "2"}, {"encoding", "raw"}}));
  // The type crosses over by its number, so OTHER arrives as 4 without a lookup by name.
  EXPECT_EQ(out.data_list[1].data_type, 4);
  EXPECT_EQ(out.data_list[1].frame_id, 0u);
  EXPECT_EQ(out.data_list[1].status, MetaData::CONTINUE);  // no "status": the response's
  EXPECT_EQ(out.data_list[2].status, MetaData::BEGIN);     // not a number: 0
}

TEST(AdapterTest, V1OutputSpeexLevels) {
  struct Case {
    const char* encoding;
    const char* level;
    const char* to;
  };
  // Levels beyond the table go to its nearest end, and "x" or an empty level reads as 0 and so
  // ends at "1". "05" is in range but no key, and "1;2" makes three parts, so both give the
  // default "8". The twenty-digit number must still end at "10".
  const Case kCases[] = {
      {"speex-org;12", "10", "106"},
      {"speex-org;0", "1", "15"},
      {"speex-org;05", "8", "70"},
      {"speex-org", "8", "70"},
      {"speex-org;3", "3", "25"},
      {"speex-org;x", "1", "15"},
      {"speex-org;", "1", "15"},
      {"speex-org;1;2", "8", "70"},
      {"speex-org;99999999999999999999", "10", "106"},
      {"speex-org;-4", "1", "15"},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.encoding);
    LoaderOutput eo;
    eo.pl = {Result({{"encoding", tc.encoding}})};
    const MetaData m = V1Out(eo).data_list.at(0);
    EXPECT_EQ(m.desc.at("speex_level"), tc.level);
    EXPECT_EQ(m.desc.at("speex_from"), "640");
    EXPECT_EQ(m.desc.at("speex_to"), tc.to);
  }
  LoaderOutput eo;
  eo.pl = {Result({{"encoding", "speex-wb"}})};
  // "speex-wb" does not contain "speex-org", so no speex entries are added.
  EXPECT_EQ(V1Out(eo).data_list.at(0).desc.count("speex_level"), 0u);
}

TEST(AdapterTest, V2OutputIsTheEncodedRecord) {
  LoaderOutput eo;
  eo.code = -1;
  eo.pl = {Result({{"k", "v"}})};
  auto bytes = OutputAdapter("v2", eo);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, eo.Encode());
  // A record holding only default values encodes to no bytes, and that is still a success.
  EXPECT_EQ(*OutputAdapter("v2", LoaderOutput()), "");
}

// The values are written out here, so a change to either table that touches them has to be
// repeated in the test.
TEST(AdapterTest, Tables) {
  EXPECT_EQ(SpeexEncRate().size(), 10u);
  EXPECT_EQ(SpeexEncRate().at("9").encFrame, "86");
  EXPECT_EQ(AufFlag().at("4"), "16000");
}

}  // namespace
}  // namespace vemor::protocol
