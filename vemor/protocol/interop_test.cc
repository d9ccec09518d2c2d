// Our codec against protobuf's own, generated from the same schemas: the same records give the
// same bytes, and each side decodes what the other wrote.
#include <random>

#include <gtest/gtest.h>
#include <google/protobuf/unknown_field_set.h>

#include "engservice.pb.h"
#include "v2.pb.h"
#include "vemor/protocol/v1.h"
#include "vemor/protocol/v2.h"

namespace vemor::protocol {
namespace {

// Sorted map entries, as our encoder writes them.
template <typename M>
std::string Stock(const M& m) {
  std::string out;
  google::protobuf::io::StringOutputStream os(&out);
  google::protobuf::io::CodedOutputStream cos(&os);
  cos.SetSerializationDeterministic(true);
  EXPECT_TRUE(m.SerializeToCodedStream(&cos));
  // The coded stream works in a buffer taken from the string stream, so `out` can be longer than
  // the message until Trim gives the unused tail back. This must happen before the return, because
  // the destructor of cos runs after the return value is formed.
  cos.Trim();
  return out;
}

// Draws random records from one engine. A call moves the shared state on, so adding, removing or
// reordering a draw changes the records that follow it.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // Four equally likely cases: zero, which is left off the wire; a small negative, which
  // sign-extends to a ten-byte varint; the lowest int32; and a positive value up to 2^30.
  int32_t I32() {
    switch (Int(0, 3)) {
      case 0:
        return 0;
      case 1:
        return -Int(1, 1000);
      case 2:
        return std::numeric_limits<int32_t>::min();
      default:
        return Int(1, 1 << 30);
    }
  }
  // Zero, the largest uint32 and a value in 1..2^30 have a chance of one third each: the first
  // draw picks zero, and the second splits the remaining two thirds in half.
  uint32_t U32() {
    return Int(0, 2) == 0 ? 0u : Int(0, 1) ? 4294967295u : static_cast<uint32_t>(Int(1, 1 << 30));
  }
  // Printable ASCII only: the stock parser refuses text fields that are not UTF-8.
  std::string Text(int max = 6) {
    std::string s(Int(0, max), ' ');
    for (char& c : s) c = static_cast<char>(Int(0x20, 0x7e));
    return s;
  }
  // The range 0..255 includes NUL and sequences that are not UTF-8, so the result is for bytes
  // fields, not text. `min` lets a caller rule out the empty string.
  std::string Bytes(int max = 40, int min = 0) {
    std::string s(Int(min, max), '\0');
    for (char& c : s) c = static_cast<char>(Int(0, 255));
    return s;
  }
  // Values of a bytes map are never empty here: an empty one is written without its value
  // field, where the stock codec writes an empty value (both read back the same; see below).
  std::map<std::string, std::string> Map(bool bytes_values) {
    std::map<std::string, std::string> m;
    // Keys of at most three characters can repeat or be empty, so the map may end up with fewer
    // than n entries.
    for (int n = Int(0, 4); n > 0; --n) m[Text(3)] = bytes_values ? Bytes(5, 1) : Text();
    return m;
  }
  MetaDesc Desc() {
    MetaDesc d;
    d.name = Text();
    d.dataType = static_cast<MetaDesc::DataType>(Int(0, 5));
    d.attribute = Map(false);
    return d;
  }
  Payload Pl() {
    Payload p;
    // Three draws in four set meta; otherwise it stays unset, so that both a present and an absent
    // nested message get encoded.
    if (Int(0, 3)) p.meta = Desc();
    p.data = Bytes();
    return p;
  }
  LoaderInput Input() {
    LoaderInput in;
    in.serviceId = Text();
    in.serviceName = Text();
    in.state = static_cast<LoaderInput::SessState>(Int(0, 2));
    in.headers = Map(false);
    in.params = Map(false);
    for (int n = Int(0, 3); n > 0; --n) in.expect.push_back(Desc());
    for (int n = Int(0, 3); n > 0; --n) in.pl.push_back(Pl());
    in.sync_id = I32();
    return in;
  }
  LoaderOutput Output() {
    LoaderOutput out;
    out.serviceId = Text();
    out.code = I32();
    out.err = Text();
    out.status = static_cast<LoaderOutput::RespStatus>(Int(0, 4));
    for (int n = Int(0, 3); n > 0; --n) out.pl.push_back(Pl());
    return out;
  }
  MetaData Item() {
    MetaData m;
    m.data_id = Text();
    m.frame_id = U32();
    // 4 is one above the largest v1 enumerator, so a number without a name goes through both
    // codecs as well.
    m.data_type = static_cast<MetaData::DataType>(Int(0, 4));
    m.status = static_cast<MetaData::DataStatus>(Int(0, 3));
    m.format = Text();
    m.encoding = Text();
    m.data = Bytes();
    m.desc = Map(true);
    return m;
  }
  EngInputData V1Input() {
    EngInputData in;
    in.eng_param = Map(false);
    for (int n = Int(0, 3); n > 0; --n) in.data_list.push_back(Item());
    in.status = static_cast<EngInputData::DataStatus>(Int(0, 3));
    in.sync_id = U32();
    return in;
  }
  EngOutputData V1Output() {
    EngOutputData out;
    out.ret = I32();
    out.err = Text();
    out.status = static_cast<EngOutputData::DataStatus>(Int(0, 3));
    for (int n = Int(0, 3); n > 0; --n) out.data_list.push_back(Item());
    return out;
  }

 private:
  // The standard fixes the output of mt19937 for a seed but not the algorithm of
  // uniform_int_distribution, so a seed repeats its records with the same standard library, not
  // necessarily with another.
  std::mt19937 rng_;
};

// Builds the stock message field by field from our record.
void Fill(const MetaDesc& d, ::protocol::MetaDesc* m) {
  m->set_name(d.name);
  m->set_datatype(static_cast<::protocol::MetaDesc_DataType>(d.dataType));
  for (const auto& [k, v] : d.attribute) (*m->mutable_attribute())[k] = v;
}
void Fill(const Payload& p, ::protocol::Payload* m) {
  // mutable_meta() marks the field as present, and a present message is written even when empty.
  // Calling it for an unset meta would add a tag and a zero length to the stock bytes.
  if (p.meta) Fill(*p.meta, m->mutable_meta());
  m->set_data(p.data);
}
void Fill(const LoaderInput& in, ::protocol::LoaderInput* m) {
  m->set_serviceid(in.serviceId);
  m->set_servicename(in.serviceName);
  m->set_state(static_cast<::protocol::LoaderInput_SessState>(in.state));
  for (const auto& [k, v] : in.headers) (*m->mutable_headers())[k] = v;
  for (const auto& [k, v] : in.params) (*m->mutable_params())[k] = v;
  for (const auto& e : in.expect) Fill(e, m->add_expect());
  for (const auto& p : in.pl) Fill(p, m->add_pl());
  m->set_sync_id(in.sync_id);
}
void Fill(const LoaderOutput& out, ::protocol::LoaderOutput* m) {
  m->set_serviceid(out.serviceId);
  m->set_code(out.code);
  m->set_err(out.err);
  m->set_status(static_cast<::protocol::LoaderOutput_RespStatus>(out.status));
  for (const auto& p : out.pl) Fill(p, m->add_pl());
}
void Fill(const MetaData& d, ::protocol::MetaData* m) {
  m->set_data_id(d.data_id);
  m->set_frame_id(d.frame_id);
  m->set_data_type(static_cast<::protocol::MetaData_DataType>(d.data_type));
  m->set_status(static_cast<::protocol::MetaData_DataStatus>(d.status));
  m->set_format(d.format);
  m->set_encoding(d.encoding);
  m->set_data(d.data);
  for (const auto& [k, v] : d.desc) (*m->mutable_desc())[k] = v;
}
void Fill(const EngInputData& in, ::protocol::EngInputData* m) {
  for (const auto& [k, v] : in.eng_param) (*m->mutable_eng_param())[k] = v;
  for (const auto& d : in.data_list) Fill(d, m->add_data_list());
  m->set_status(static_cast<::protocol::EngInputData_DataStatus>(in.status));
  m->set_sync_id(in.sync_id);
}
void Fill(const EngOutputData& out, ::protocol::EngOutputData* m) {
  m->set_ret(out.ret);
  m->set_err(out.err);
  m->set_status(static_cast<::protocol::EngOutputData_DataStatus>(out.status));
  for (const auto& d : out.data_list) Fill(d, m->add_data_list());
}

// Checks one record in both directions. Both types are spelled out by the caller, since StockMsg
// appears in no parameter and cannot be deduced. A failed ASSERT leaves this function but not the
// calling test, which goes on with its next record.
template <typename Ours, typename StockMsg>
void CheckBothWays(const Ours& ours) {
  StockMsg stock;
  Fill(ours, &stock);
  const std::string mine = ours.Encode();
  ASSERT_EQ(mine.size(), ours.ByteSize());
  // Same bytes.
  ASSERT_EQ(mine, Stock(stock)) << ours.String();
  // The stock parser reads ours and writes it back unchanged.
  StockMsg parsed;
  ASSERT_TRUE(parsed.ParseFromString(mine));
  EXPECT_EQ(Stock(parsed), mine);
  // We read the stock bytes back into the same record.
  Ours back;
  ASSERT_TRUE(back.Decode(Stock(stock)).ok());
  EXPECT_EQ(back, ours);
}

TEST(InteropTest, RandomRecordsGiveTheStockBytes) {
  Gen g(20261215);
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    CheckBothWays<LoaderInput, ::protocol::LoaderInput>(g.Input());
    CheckBothWays<LoaderOutput, ::protocol::LoaderOutput>(g.Output());
    CheckBothWays<MetaDesc, ::protocol::MetaDesc>(g.Desc());
    CheckBothWays<Payload, ::protocol::Payload>(g.Pl());
    CheckBothWays<EngInputData, ::protocol::EngInputData>(g.V1Input());
    CheckBothWays<EngOutputData, ::protocol::EngOutputData>(g.V1Output());
    CheckBothWays<MetaData, ::protocol::MetaData>(g.Item());
  }
}

TEST(InteropTest, UnknownFieldsTravelLikeTheStockCodec) {
  // A newer sender's fields: the stock codec and ours both keep them after the known fields.
  ::protocol::LoaderOutput newer;
  newer.set_code(7);
  // Reflection attaches fields that the schema lacks. The four added here use the varint,
  // length-delimited, 32-bit and 64-bit wire types, so our decoder has to find the end of an
  // unknown field in four different ways.
  google::protobuf::UnknownFieldSet* unknown = newer.GetReflection()->MutableUnknownFields(&newer);
  unknown->AddVarint(30, 5);
  unknown->AddLengthDelimited(31, "new");
  unknown->AddFixed32(32, 1);
  unknown->AddFixed64(33, 2);
  const std::string wire = Stock(newer);
  LoaderOutput ours;
  ASSERT_TRUE(ours.Decode(wire).ok());
  EXPECT_EQ(ours.code, 7);
  EXPECT_EQ(ours.Encode(), wire);
  EXPECT_EQ(ours.String(), "code:7 30:5 31:\"new\" 32:1 33:2 ");
}

TEST(InteropTest, EmptyBytesValueIsKeyOnly) {
  MetaData ours;
  ours.desc["k"] = "";
  ::protocol::MetaData stock;
  (*stock.mutable_desc())["k"] = "";
  // 0x42 is field 8 with wire type 2 (8 * 8 + 2). Our entry is three bytes, 0a 01 'k'; the stock
  // one adds 12 00, an empty field 2, and so has length 5. The string lengths are given explicitly
  // because the second literal ends in a NUL that belongs to the message.
  EXPECT_EQ(ours.Encode(), std::string("\x42\x03\x0a\x01k", 5));
  EXPECT_EQ(Stock(stock), std::string("\x42\x05\x0a\x01k\x12\x00", 7));
  ::protocol::MetaData parsed;
  ASSERT_TRUE(parsed.ParseFromString(ours.Encode()));
  EXPECT_EQ(parsed.desc().at("k"), "");
  MetaData back;
  ASSERT_TRUE(back.Decode(Stock(stock)).ok());
  EXPECT_EQ(back, ours);
}

TEST(InteropTest, TextFieldsThatAreNotUtf8) {
  LoaderInput in;
  in.serviceId = "\xff\xfe";
  // The stock parser refuses the proto3 string; ours takes it as bytes.
  ::protocol::LoaderInput stock;
  EXPECT_FALSE(stock.ParseFromString(in.Encode()));
  LoaderInput back;
  ASSERT_TRUE(back.Decode(in.Encode()).ok());
  EXPECT_EQ(back.serviceId, "\xff\xfe");
}

TEST(InteropTest, SchemaNames) {
  EXPECT_EQ(::protocol::LoaderInput::descriptor()->file()->name(), "v2.proto");
  EXPECT_EQ(::protocol::EngInputData::descriptor()->file()->name(), "engservice.proto");
  // By default protobuf derives the JSON name by dropping the underscore and capitalising the next
  // letter, so sync_id becomes syncId.
  EXPECT_EQ(::protocol::LoaderInput::descriptor()->FindFieldByName("sync_id")->json_name(),
            "syncId");
}

}  // namespace
}  // namespace vemor::protocol
