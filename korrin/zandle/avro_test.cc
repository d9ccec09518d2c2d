/*
 * Checks the event encoding from three sides: against bytes built by hand, by round trips through
 * Serialize and Deserialize, and against avro-c, which decodes our bytes and writes bytes for us
 * to decode using kEventSchema. FullEvent supplies the shared sample with edge values, while Head
 * and the Append helpers build valid or broken input without using the encoder under test. A
 * separate test covers the hourly names taken from a sid. The error log is part of what is
 * asserted, so tests that loop over bad input reset or replace the logger for each case.
 */
#include "korrin/zandle/avro.h"

#include <avro.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "korrin/zandle/test_support.h"

namespace korrin::zandle {
namespace {

using testing::kSid;
using testing::ZandleTest;
using Bytes = std::vector<std::uint8_t>;

class ZandleAvroTest : public ZandleTest {};

// Gathers values that stress the encoding: negative numbers, the lowest 32-bit syncid, a name byte
// that is not valid UTF-8, empty strings, and texts and media long enough for a two-byte length. A
// field added to the event should get an unusual value here, since the round trip and both avro-c
// tests use this sample.
std::shared_ptr<EventData> FullEvent() {
  auto ev = newEvent(-123456, kSid);
  ev->Timestamp = -1700000000000;
  ev->WithUid("user").WithSyncId(std::numeric_limits<std::int32_t>::min()).WithSub("ast");
  ev->WithName("name\xff").WithEndpoint("10.1.2.3:5090");
  // Zigzag doubles a count, so from 64 entries on it no longer fits in 7 bits; 70 becomes 140,
  // written as 0x8c 0x01.
  for (int i = 0; i < 70; ++i) ev->Tag({"tag" + std::to_string(i), i});  // a two-byte count
  ev->Tag({"", ""});
  ev->Output("o", "1").Output("o", "2").Output("empty", "");
  ev->Desc("d1").Desc(std::string(200, 'x'));
  ev->Media("k", "audio", "rate=16000,ch=1", SharedBytes::Copy(std::string(300, '\x80')));
  ev->Media("", "", "", SharedBytes());
  return ev;
}

// Repeats the zigzag and varint steps on purpose rather than sharing the encoder's, so that an
// error there does not cancel out in the expected bytes. It also lets tests write counts and
// lengths that Serialize would not produce.
void AppendLong(Bytes& out, std::int64_t v) {
  std::uint64_t u = (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
  while (u >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(u | 0x80));
    u >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(u));
}
void AppendText(Bytes& out, std::string_view s) {
  AppendLong(out, static_cast<std::int64_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

TEST_F(ZandleAvroTest, FreshEventEncodesToTheExpectedBytes) {
  auto ev = NewEventWithNamePort(1, kSid, "svc", "8080");
  ev->Timestamp = 1700000000000;
  auto bytes = Serialize(*ev);
  ASSERT_TRUE(bytes.ok());
  // 0x02 is type 1 after zigzag, and 0x40 is 64, the doubled length of the 32-byte sid.
  Bytes want = {0x02, 0x40};
  want.insert(want.end(), kSid.begin(), kSid.end());
  // An empty uid, syncid 0 and an empty sub each take a single zero byte.
  want.insert(want.end(), {0x00, 0x00, 0x00});
  AppendLong(want, 1700000000000);
  // Empty name and endpoint, then a tag count of 2 as 0x04. The tags follow in the map's key
  // order, which puts "port" before "serviceName".
  want.insert(want.end(), {0x00, 0x00, 0x04});
  AppendText(want, "port");
  AppendText(want, "8080");
  AppendText(want, "serviceName");
  AppendText(want, "svc");
  // The end marker of the tags, then outputs, descs and media, each empty and so reduced to its
  // own end marker.
  want.insert(want.end(), {0x00, 0x00, 0x00, 0x00});
  EXPECT_EQ(*bytes, want);
}

// Probes both ends of the 32-bit range for each field: 2147483647 is accepted and 2147483648
// refused, and likewise -2147483648 and -2147483649. Accepted values must also survive the way
// back.
TEST_F(ZandleAvroTest, TypeAndSyncidMustFitThirtyTwoBits) {
  struct Case {
    std::int64_t type, syncid;
    bool ok;
  };
  const Case cases[] = {
      {2147483647, 0, true},     {-2147483648LL, 2147483647, true}, {2147483648LL, 0, false},
      {0, -2147483649LL, false}, {-2147483649LL, 0, false},         {0, 2147483648LL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.syncid));
    auto ev = newEvent(c.type, kSid);
    ev->Syncid = c.syncid;
    auto bytes = Serialize(*ev);
    ASSERT_EQ(bytes.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(bytes.status().text(), "EVENT_SCHEMA error");
    } else {
      auto back = Deserialize(*bytes);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->Type, c.type);
      EXPECT_EQ(back->Syncid, c.syncid);
    }
  }
  EXPECT_TRUE(log_->Messages("error").empty());  // callers log the failure
}

TEST_F(ZandleAvroTest, DeserializeGivesBackTheEventAndIgnoresTrailingBytes) {
  auto ev = FullEvent();
  auto bytes = Serialize(*ev);
  ASSERT_TRUE(bytes.ok());
  auto back = Deserialize(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *ev);
  EXPECT_FALSE(back->Medias[1]->Data.null() && ev->Medias[1]->Data.size() != 0);

  Bytes longer = *bytes;
  // These bytes would be an unfinished varint if anything read on. Decoding has to stop at the end
  // marker of the media.
  longer.insert(longer.end(), {0xff, 0xff, 0x01, 0x02});
  auto again = Deserialize(longer);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *ev);
  EXPECT_TRUE(log_->Messages("error").empty());
}

// Cuts the record at each possible length, from no bytes to all but the last. The longest prefix
// lacks just the final end marker, which shows that even this one missing byte is noticed.
TEST_F(ZandleAvroTest, EveryTruncationFailsWithOneLogEntry) {
  auto bytes = Serialize(*FullEvent());
  ASSERT_TRUE(bytes.ok());
  for (std::size_t n = 0; n < bytes->size(); ++n) {
    // The count of exactly one error below needs an empty log for each prefix.
    Reset();
    EXPECT_FALSE(Deserialize({bytes->data(), n})) << n;
    const auto errors = log_->Messages("error");
    ASSERT_EQ(errors.size(), 1u) << n;
    // rfind with position 0 tests for a prefix; the reason after it differs with the place of the
    // cut.
    EXPECT_EQ(errors[0].rfind("zandle - de-serialize record error : ", 0), 0u) << errors[0];
  }
}

// A record whose fields up to "tags" are valid, followed by the given tail.
Bytes Head() {
  Bytes b = {0x02};
  AppendText(b, kSid);
  // Six zero bytes stand for uid, syncid, sub, timestamp, name and endpoint, so whatever comes
  // next is read as the block count of the tags.
  b.insert(b.end(), {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  return b;
}

TEST_F(ZandleAvroTest, MalformedInputIsRefusedWithoutHugeAllocations) {
  struct Case {
    const char* name;
    Bytes tail;
    const char* reason;
  };
  Bytes huge_len, huge_count, min_count, neg_len;
  AppendLong(huge_len, 1);  // one tag whose key claims 2^62 bytes
  AppendLong(huge_len, std::int64_t{1} << 62);
  AppendLong(huge_count, std::int64_t{1} << 60);  // a block of 2^60 tags, then nothing
  // The lowest value is the one negative count that cannot be turned positive, so it has its own
  // error.
  AppendLong(min_count, std::numeric_limits<std::int64_t>::min());
  // One tag whose key has length -1; the count has to be valid for the decoder to reach the
  // length.
  AppendLong(neg_len, 1);
  AppendLong(neg_len, -1);
  // The last case has the continuation bit set in all eleven bytes, so the reader gives up after
  // the ten a 64-bit value may use, before the input runs out.
  const Case cases[] = {
      {"huge length", huge_len, "length beyond the end of input"},
      {"huge count", huge_count, "unexpected end of input"},
      {"lowest count", min_count, "block count out of range"},
      {"negative length", neg_len, "negative length"},
      {"long varint", Bytes(11, 0xff), "variable-length integer too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Bytes in = Head();
    in.insert(in.end(), c.tail.begin(), c.tail.end());
    EXPECT_FALSE(Deserialize(in));
    EXPECT_EQ(
        log_->Messages("error"),
        std::vector<std::string>{std::string("zandle - de-serialize record error : ") + c.reason});
  }
  // Ends within the five bytes allowed, so the range check refuses it and not the length limit.
  // The raw value is 2^33 - 1, which zigzag turns into -2^32. It stands first in the input and is
  // therefore read as the type.
  Bytes wide_int = {0xff, 0xff, 0xff, 0xff, 0x1f};  // 35 bits do not fit "int"
  EXPECT_FALSE(Deserialize(wide_int));
  EXPECT_EQ(RuntimeErrorInterpolation(), "zandle - de-serialize record error : int out of range");
}

TEST_F(ZandleAvroTest, BlocksOfEitherSignAndSeveralBlocksDecode) {
  Bytes in = Head();
  AppendLong(in, -1);  // a negative count carries the block's byte size
  // Two texts of one length byte and one character each make 4 bytes.
  AppendLong(in, 4);
  AppendText(in, "a");
  AppendText(in, "1");
  AppendLong(in, 1);  // a second block
  AppendText(in, "b");
  AppendText(in, "2");
  in.push_back(0x00);
  AppendLong(in, 1);  // outputs: one key whose list comes in two blocks
  AppendText(in, "o");
  AppendLong(in, -1);
  // Just "x" with its length byte. The second block of this list has a plain positive count, so
  // both forms are mixed inside one nested list.
  AppendLong(in, 2);
  AppendText(in, "x");
  AppendLong(in, 1);
  AppendText(in, "y");
  // The first zero ends the list of "o", the second ends the outputs.
  in.insert(in.end(), {0x00, 0x00});
  in.insert(in.end(), {0x00, 0x00});  // no descs, no media
  auto ev = Deserialize(in);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Tags, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(ev->Outputs.at("o"), (std::vector<std::string>{"x", "y"}));
}

// Uses no fixture but installs its own recording logger per case, because it checks the
// unformatted message as well as the final text. HourName works in local time, so the expected
// hours hold only when the process runs in UTC.
TEST(ZandleSaveNameTest, HourlyNameFromTheTimeInsideTheSid) {
  struct Case {
    std::string sid;
    const char* want;
    const char* error;  // nullptr: none
  };
  const std::string sid = kSid;
  // The second sid has upper-case digits and must give the same hour as the first. In the two bad
  // ones, "g" sits at the last digit position, 24, and "-" at the first, 14, where a general
  // number parser might take it for a sign.
  const Case cases[] = {
      {sid, "zandle-2023-11-14-22", nullptr},
      {"0123456789abcd18BCFE56800xxxxxxx", "zandle-2023-11-14-22", nullptr},
      {"0123456789abcd00000000000xxxxxxx", "zandle-1970-01-01-00", nullptr},
      {sid.substr(0, 31), "", "zandle - invalid sid : %s for parse save name"},
      {sid + "x", "", "zandle - invalid sid : %s for parse save name"},
      {"0123456789abcd18bcfe5680gxxxxxxx", "", "zandle - invalid sid : %s to parse time"},
      {"0123456789abcd-8bcfe56800xxxxxxx", "", "zandle - invalid sid : %s to parse time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid);
    auto log = std::make_shared<testing::RecordingLogger>();
    Settings s;
    s.Logger = log;
    SetSettings(s);
    EXPECT_EQ(ParseSidTs2SaveName(c.sid), c.want);
    const auto errors = log->entries();
    if (c.error == nullptr) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].format, c.error);
      EXPECT_EQ(errors[0].message, base::Sprintf(c.error, c.sid));
    }
  }
  // The settings outlive this test, so the recording logger is replaced with defaults for the
  // tests that follow.
  SetSettings({});
}

// ---- avro-c as an independent reader and writer ------------------------------------------

class AvroC {
 public:
  // Parsing kEventSchema here also proves that the text is a valid Avro schema. The value class is
  // built from the schema and the value from the class, so the order is fixed.
  AvroC() {
    EXPECT_EQ(avro_schema_from_json_length(kEventSchema, std::strlen(kEventSchema), &schema_), 0)
        << avro_strerror();
    iface_ = avro_generic_class_from_schema(schema_);
    EXPECT_EQ(avro_generic_value_new(iface_, &value_), 0);
  }
  // Releases in the reverse order of creation, the value before the class and schema it is based
  // on.
  ~AvroC() {
    avro_value_decref(&value_);
    avro_value_iface_decref(iface_);
    avro_schema_decref(schema_);
  }
  avro_value_t& value() { return value_; }

  // Reads bytes into value(); the whole input must be one record.
  bool Read(const Bytes& in) {
    // Clears what an earlier read left behind, since arrays and maps would otherwise keep their
    // old entries.
    avro_value_reset(&value_);
    avro_reader_t r = avro_reader_memory(reinterpret_cast<const char*>(in.data()),
                                         static_cast<int64_t>(in.size()));
    const int rc = avro_value_read(r, &value_);
    avro_reader_free(r);
    return rc == 0;
  }
  Bytes Write() {
    std::size_t size = 0;
    // The memory writer does not grow its buffer, so the exact encoded size is asked for first.
    EXPECT_EQ(avro_value_sizeof(&value_, &size), 0);
    Bytes out(size);
    avro_writer_t w = avro_writer_memory(reinterpret_cast<const char*>(out.data()),
                                         static_cast<int64_t>(out.size()));
    EXPECT_EQ(avro_value_write(w, &value_), 0) << avro_strerror();
    avro_writer_free(w);
    return out;
  }

 private:
  avro_schema_t schema_ = nullptr;
  avro_value_iface_t* iface_ = nullptr;
  avro_value_t value_{};
};

// The returned value refers to data inside its parent and holds no reference of its own. It must
// not be released, and it is usable only while the parent lives.
avro_value_t Field(avro_value_t& v, const char* name) {
  avro_value_t child;
  EXPECT_EQ(avro_value_get_by_name(&v, name, &child, nullptr), 0) << name;
  return child;
}
std::string Str(avro_value_t v) {
  const char* s = nullptr;
  std::size_t n = 0;
  EXPECT_EQ(avro_value_get_string(&v, &s, &n), 0);
  // The check for zero keeps n - 1 from wrapping around. Passing the length explicitly preserves
  // NUL bytes inside the text.
  return n ? std::string(s, n - 1) : std::string();  // avro-c counts the terminating NUL
}
// Unlike strings, bytes values have no terminator counted in, so n is used as it is.
std::string Blob(avro_value_t v) {
  const void* p = nullptr;
  std::size_t n = 0;
  EXPECT_EQ(avro_value_get_bytes(&v, &p, &n), 0);
  return std::string(static_cast<const char*>(p), n);
}
// is_long must match the schema's type for the field, because avro-c refuses to read an "int" as a
// "long" or the reverse.
std::int64_t Int(avro_value_t v, bool is_long) {
  if (is_long) {
    int64_t x = 0;
    EXPECT_EQ(avro_value_get_long(&v, &x), 0);
    return x;
  }
  int32_t x = 0;
  EXPECT_EQ(avro_value_get_int(&v, &x), 0);
  return x;
}
std::vector<std::string> StrList(avro_value_t v) {
  std::size_t n = 0;
  avro_value_get_size(&v, &n);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    avro_value_t item;
    avro_value_get_by_index(&v, i, &item, nullptr);
    out.push_back(Str(item));
  }
  return out;
}

// Shows that another implementation understands our bytes, which a round trip alone cannot: the
// same mistake in Serialize and Deserialize would go unnoticed there.
TEST_F(ZandleAvroTest, AvroCReadsEveryFieldWeWrite) {
  auto ev = FullEvent();
  auto bytes = Serialize(*ev);
  ASSERT_TRUE(bytes.ok());
  AvroC c;
  ASSERT_TRUE(c.Read(*bytes)) << avro_strerror();
  avro_value_t& v = c.value();
  EXPECT_EQ(Int(Field(v, "type"), false), ev->Type);
  EXPECT_EQ(Str(Field(v, "sid")), ev->Sid);
  EXPECT_EQ(Str(Field(v, "uid")), ev->Uid);
  EXPECT_EQ(Int(Field(v, "syncid"), false), ev->Syncid);
  EXPECT_EQ(Str(Field(v, "sub")), ev->Sub);
  EXPECT_EQ(Int(Field(v, "timestamp"), true), ev->Timestamp);
  EXPECT_EQ(Str(Field(v, "name")), ev->Name);
  EXPECT_EQ(Str(Field(v, "endpoint")), ev->Endpoint);

  avro_value_t tags = Field(v, "tags");
  std::size_t n = 0;
  avro_value_get_size(&tags, &n);
  std::map<std::string, std::string> got_tags;
  for (std::size_t i = 0; i < n; ++i) {
    avro_value_t item;
    const char* key = nullptr;
    // For a map, avro-c hands out the entry's key through the last argument. Collecting into a
    // std::map makes the comparison independent of entry order.
    avro_value_get_by_index(&tags, i, &item, &key);
    got_tags[key] = Str(item);
  }
  EXPECT_EQ(got_tags, ev->Tags);

  avro_value_t outputs = Field(v, "outputs");
  avro_value_get_size(&outputs, &n);
  std::map<std::string, std::vector<std::string>> got_outputs;
  for (std::size_t i = 0; i < n; ++i) {
    avro_value_t item;
    const char* key = nullptr;
    avro_value_get_by_index(&outputs, i, &item, &key);
    got_outputs[key] = StrList(item);
  }
  EXPECT_EQ(got_outputs, ev->Outputs);
  EXPECT_EQ(StrList(Field(v, "descs")), ev->Descs);

  avro_value_t media = Field(v, "media");
  avro_value_get_size(&media, &n);
  // Must stop the test on a mismatch, as the loop below indexes ev->Medias with the same i.
  ASSERT_EQ(n, ev->Medias.size());
  for (std::size_t i = 0; i < n; ++i) {
    avro_value_t m;
    avro_value_get_by_index(&media, i, &m, nullptr);
    EXPECT_EQ(Str(Field(m, "key")), ev->Medias[i]->Key);
    EXPECT_EQ(Str(Field(m, "type")), ev->Medias[i]->Type);
    EXPECT_EQ(Str(Field(m, "header")), ev->Medias[i]->Header);
    EXPECT_EQ(Blob(Field(m, "data")), ev->Medias[i]->Data.view());
  }
}

// The opposite direction: fills an avro-c value from the sample field by field, lets the library
// encode it and decodes the result with Deserialize.
TEST_F(ZandleAvroTest, WeReadWhatAvroCWrites) {
  auto ev = FullEvent();
  AvroC c;
  avro_value_t& v = c.value();
  avro_value_t f;
  f = Field(v, "type");
  avro_value_set_int(&f, static_cast<int32_t>(ev->Type));
  for (const auto& [name, text] :
       std::vector<std::pair<const char*, std::string>>{{"sid", ev->Sid},
                                                        {"uid", ev->Uid},
                                                        {"sub", ev->Sub},
                                                        {"name", ev->Name},
                                                        {"endpoint", ev->Endpoint}}) {
    f = Field(v, name);
    // The length includes the terminating NUL, matching what Str() takes off again; without the +
    // 1 the last character would be lost.
    avro_value_set_string_len(&f, text.c_str(), text.size() + 1);
  }
  f = Field(v, "syncid");
  avro_value_set_int(&f, static_cast<int32_t>(ev->Syncid));
  f = Field(v, "timestamp");
  avro_value_set_long(&f, ev->Timestamp);
  avro_value_t tags = Field(v, "tags");
  for (const auto& [k, val] : ev->Tags) {
    avro_value_t item;
    // Adds the key and yields the slot for its value, which is filled in afterwards.
    avro_value_add(&tags, k.c_str(), &item, nullptr, nullptr);
    avro_value_set_string_len(&item, val.c_str(), val.size() + 1);
  }
  avro_value_t outputs = Field(v, "outputs");
  for (const auto& [k, list] : ev->Outputs) {
    avro_value_t arr;
    avro_value_add(&outputs, k.c_str(), &arr, nullptr, nullptr);
    for (const auto& s : list) {
      avro_value_t item;
      avro_value_append(&arr, &item, nullptr);
      avro_value_set_string_len(&item, s.c_str(), s.size() + 1);
    }
  }
  avro_value_t descs = Field(v, "descs");
  for (const auto& s : ev->Descs) {
    avro_value_t item;
    avro_value_append(&descs, &item, nullptr);
    avro_value_set_string_len(&item, s.c_str(), s.size() + 1);
  }
  avro_value_t media = Field(v, "media");
  for (const auto& m : ev->Medias) {
    avro_value_t rec;
    avro_value_append(&media, &rec, nullptr);
    for (const auto& [name, text] : std::vector<std::pair<const char*, std::string>>{
             {"key", m->Key}, {"type", m->Type}, {"header", m->Header}}) {
      f = Field(rec, name);
      avro_value_set_string_len(&f, text.c_str(), text.size() + 1);
    }
    f = Field(rec, "data");
    static std::uint8_t none = 0;  // avro-c refuses a null pointer even for no bytes
    // The parameter is not const although the bytes are only read, hence the cast.
    avro_value_set_bytes(&f, m->Data.size() ? const_cast<std::uint8_t*>(m->Data.data()) : &none,
                         m->Data.size());
  }
  const Bytes written = c.Write();
  auto back = Deserialize(written);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *ev);
}

}  // namespace
}  // namespace korrin::zandle
