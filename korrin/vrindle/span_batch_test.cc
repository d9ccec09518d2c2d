/*
 * Checks the span batch codec from three sides: against bytes written out by hand, against the
 * protobuf class generated from the same schema, and through its own round trip. Malformed inputs
 * are matched with the exact error text. The last test builds spans with a fake clock and compares
 * SerializeSpans with a SpanBatch filled from the same spans, so the direct writer and the list
 * writer are held to the same bytes.
 */
#include "korrin/vrindle/span_batch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "span_batch.pb.h"  // generated from proto/span_batch.proto: the oracle

namespace korrin::vrindle {
namespace {

using std::string;

// Three entries per list, among them empty texts, which must survive, and a 200-byte one, whose
// length takes two varint bytes. Literals are split after \x1d and \x1e where the next character
// is a hex digit, since the escape would otherwise swallow it.
SpanBatch Sample() {
  SpanBatch b;
  b.TraceIds = {"00bj00dx17000000001230042n005090", "t2", "t3"};
  b.Names = {"AIIn", "", "x"};
  b.Ids = {
      "c0001700000000123456"
      "0",
      "i2", "i3"};
  b.Timestamps = {"1700000000123456", "2", "3"};
  b.Durations = {"7", "0", "300"};
  b.Annotations = {
      "cs\x1d"
      "5\x1e"
      "cr\x1d"
      "12",
      "",
      "ms\x1d"
      "1"};
  b.Tags = {
      "span_version\x1d"
      "1.1.0",
      "span_version\x1d"
      "1.1.0\x1ek\x1dv",
      string(200, 'q')};
  b.Endpoint =
      "svc\x1d"
      "167838211\x1d"
      "5090";
  return b;
}

TEST(SpanBatchTest, WritesEveryElementInFieldOrder) {
  SpanBatch b;
  b.TraceIds = {"t"};
  b.Names = {""};
  b.Ids = {"i"};
  b.Timestamps = {"1"};
  b.Durations = {"0"};
  b.Annotations = {"a"};
  b.Tags = {"g"};
  b.Endpoint = "e";
  base::Result<string> out = b.Marshal();
  ASSERT_TRUE(out.ok());
  // Each key is the field number times 8 plus 2, from 0x0A for field 1 to 0x42 for field 8. Seven
  // records take 3 bytes and the empty name takes 2, which makes 23. The length is passed
  // explicitly because the literal contains a zero byte.
  EXPECT_EQ(*out, string("\x0a\x01t\x12\x00\x1a\x01i\x22\x01"
                         "1\x2a\x01"
                         "0\x32\x01"
                         "a\x3a\x01g\x42\x01"
                         "e",
                         23));
  EXPECT_EQ(b.Size(), 23u);
}

TEST(SpanBatchTest, EndpointOnlyWhenSet) {
  SpanBatch b;
  // A batch with nothing set encodes to no bytes at all, not to an empty endpoint record.
  EXPECT_EQ(*b.Marshal(), "");
  b.Endpoint = "e";
  EXPECT_EQ(*b.Marshal(),
            "\x42\x01"
            "e");
}

TEST(SpanBatchTest, RoundTripAndOracleAgree) {
  SpanBatch b = Sample();
  string ours = *b.Marshal();

  ::SpanBatch theirs;
  // The leading colons in ::SpanBatch select the generated class; the plain name is the
  // hand-written one in this namespace.
  ASSERT_TRUE(theirs.ParseFromString(ours));
  ASSERT_EQ(theirs.traceids_size(), 3);
  EXPECT_EQ(theirs.names(1), "");
  EXPECT_EQ(theirs.tags(2), string(200, 'q'));
  EXPECT_EQ(theirs.endpoint(), b.Endpoint);
  // Parsing alone would accept records in another order; serialising again and comparing also pins
  // the field order and the length encoding.
  EXPECT_EQ(theirs.SerializeAsString(), ours);

  SpanBatch back;
  ASSERT_TRUE(back.Unmarshal(ours).ok());
  EXPECT_EQ(back.TraceIds, b.TraceIds);
  EXPECT_EQ(back.Names, b.Names);
  EXPECT_EQ(back.Ids, b.Ids);
  EXPECT_EQ(back.Timestamps, b.Timestamps);
  EXPECT_EQ(back.Durations, b.Durations);
  EXPECT_EQ(back.Annotations, b.Annotations);
  EXPECT_EQ(back.Tags, b.Tags);
  EXPECT_EQ(back.Endpoint, b.Endpoint);
}

TEST(SpanBatchTest, DecodesOtherOrdersAndSkipsUnknownFields) {
  ::SpanBatch theirs;
  theirs.add_names("n");
  theirs.set_endpoint("first");
  string bytes = theirs.SerializeAsString();
  // Unknown fields of every wire type (varint, fixed64, bytes, group, fixed32), a second
  // endpoint that replaces the first, then a trace id after it.
  bytes += string("\x48\x96\x01", 3);
  // The keys use field numbers past 8: 0x51 is field 10 with wire type 1, so eight bytes follow.
  bytes += string(
      "\x51"
      "12345678",
      9);
  bytes += string("\x5a\x02zz", 4);
  // A group of field 12: 0x63 opens it, 08 01 is a varint record inside, 0x64 closes it. The
  // decoder has to skip the inner record as well.
  bytes += string("\x63\x08\x01\x64", 4);
  bytes += string(
      "\x6d"
      "1234",
      5);
  // These known fields come after the skipped ones, so they decode properly only if each skip
  // ended on the right byte.
  bytes += string(
      "\x42\x02"
      "e2\x0a\x01t",
      7);
  SpanBatch b;
  // The second Unmarshal runs only when the assertion fails, to fetch the error text; on success
  // the lists are filled once.
  ASSERT_TRUE(b.Unmarshal(bytes).ok()) << b.Unmarshal(bytes).text();
  EXPECT_EQ(b.Names, std::vector<string>{"n"});
  EXPECT_EQ(b.TraceIds, std::vector<string>{"t"});
  EXPECT_EQ(b.Endpoint, "e2");
}

// Each case is the shortest input for its error. Ten 0xFF bytes and one more overflow the varint,
// whereas nine followed by 0x01 are a valid 64-bit value with all bits set, which as a length
// counts as negative.
TEST(SpanBatchTest, DecodeErrors) {
  struct Case {
    const char* what;
    string bytes;
    string err;
  } cases[] = {
      {"end group", string("\x0c", 1), "proto: SpanBatch: wiretype end group for non-group"},
      {"field 0", string("\x02\x00", 2), "proto: SpanBatch: illegal tag 0 (wire type 2)"},
      {"TraceIds varint", string("\x08\x01", 2), "proto: wrong wireType = 0 for field TraceIds"},
      {"Names fixed32", string("\x15", 1), "proto: wrong wireType = 5 for field Names"},
      {"Ids", string("\x18", 1), "proto: wrong wireType = 0 for field Ids"},
      {"Timestamps", string("\x21", 1), "proto: wrong wireType = 1 for field Timestamps"},
      {"Durations", string("\x2b", 1), "proto: wrong wireType = 3 for field Durations"},
      {"Annotations", string("\x30", 1), "proto: wrong wireType = 0 for field Annotations"},
      {"Tags", string("\x38", 1), "proto: wrong wireType = 0 for field Tags"},
      {"Endpoint", string("\x45", 1), "proto: wrong wireType = 5 for field Endpoint"},
      {"long key", string(10, '\xff') + "\x01", "proto: integer overflow"},
      {"long length", "\x0a" + string(10, '\xff') + "\x01", "proto: integer overflow"},
      {"negative length", "\x0a" + string(9, '\xff') + "\x01",
       "proto: negative length found during unmarshaling"},
      {"length past the end",
       string("\x0a\x05"
              "abc",
              5),
       "unexpected EOF"},
      {"key cut", string("\x0a\x01t\x80", 4), "unexpected EOF"},
      {"length missing", string("\x0a", 1), "unexpected EOF"},
      {"unknown wire type 6", string("\x4e", 1), "proto: illegal wireType 6"},
      {"unknown group unclosed", string("\x4b\x08\x01", 3), "unexpected EOF"},
      {"stray end after a skipped group", string("\x4b\x08\x01\x54\x54", 5),
       "proto: SpanBatch: wiretype end group for non-group"},
      {"unknown fixed64 cut",
       string("\x49"
              "123",
              4),
       "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new batch for each case, since Unmarshal appends to what is already there.
    SpanBatch b;
    EXPECT_EQ(b.Unmarshal(c.bytes).text(), c.err);
  }
  SpanBatch b;
  // The loop compared texts; here the returned status itself must compare equal to the shared one,
  // which is what callers test against.
  EXPECT_TRUE(b.Unmarshal(string(10, '\xff') + "\x01") == ErrIntOverflowSpanBatch());
  EXPECT_TRUE(b.Unmarshal("\x0a" + string(9, '\xff') + "\x01") == ErrInvalidLengthSpanBatch());
}

TEST(SpanBatchTest, StringAndReset) {
  SpanBatch b;
  b.TraceIds = {"t"};
  b.Names = {""};
  b.Tags = {"k\x1dv\""};
  b.Endpoint = "e";
  // An empty list prints nothing, but an empty element prints as names:"". The separator 0x1D
  // shows as \035 and the quote is escaped.
  EXPECT_EQ(b.String(), "traceIds:\"t\" names:\"\" tags:\"k\\035v\\\"\" endpoint:\"e\"");
  b.Reset();
  EXPECT_EQ(b.Size(), 0u);
  char small[2];
  b.TraceIds = {"abc"};
  // "abc" needs five bytes, key, length and text, so a two-byte buffer must be refused.
  EXPECT_FALSE(b.MarshalTo(small, sizeof small).ok());
}

TEST(SerializeSpansTest, ListsStayParallel) {
  base::FakeClock clock;
  // With a fixed wall clock the timestamps are known in advance and can be compared as text below.
  clock.SetWall(std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456)));
  Library lib(clock);
  SpanBatch empty;
  ASSERT_TRUE(empty.Unmarshal(*SerializeSpans(lib, {})).ok());
  EXPECT_EQ(*SerializeSpans(lib, {}), "");  // no endpoint before the identity is set

  lib.setGlobalConfig("bj", "dx", "10.1.2.3", "5090", "svc");
  SpanPtr a = lib.NewSpan(kClientSpan, false);
  a->Start();
  // The children are numbered in call order, so b ends in "0.1", as checked below. c is never
  // started: it has the timestamp set by Next but no annotation.
  SpanPtr b = a->Next(kServerSpan);
  b->WithName("child").Start().End();
  SpanPtr c = a->Next(kServerSpan);
  base::Result<string> bytes = SerializeSpans(lib, {a, nullptr, b, c});  // a gap is skipped
  ASSERT_TRUE(bytes.ok());
  // The same bytes as the batch of the spans' fields marshalled as a whole.
  SpanBatch whole;
  // Builds the expected batch by hand, leaving out the null. substr(1) drops the separator in
  // front of the first entry, and the id is joined from its two halves, as the direct writer does.
  for (const SpanPtr& sp : {a, b, c}) {
    whole.TraceIds.push_back(sp->traceId());
    whole.Names.push_back(sp->name());
    whole.Ids.push_back(sp->spanIdTs() + sp->spanIdHierarchy());
    whole.Timestamps.push_back(std::to_string(sp->timestamp()));
    whole.Durations.push_back(std::to_string(sp->duration()));
    whole.Annotations.push_back(sp->annos().empty() ? "" : sp->annos().substr(1));
    whole.Tags.push_back(sp->tags().empty() ? "" : sp->tags().substr(1));
  }
  whole.Endpoint = lib.endpointString();
  EXPECT_EQ(*bytes, *whole.Marshal());
  SpanBatch got;
  ASSERT_TRUE(got.Unmarshal(*bytes).ok());
  ASSERT_EQ(got.TraceIds.size(), 3u);
  for (const auto* list :
       {&got.Names, &got.Ids, &got.Timestamps, &got.Durations, &got.Annotations, &got.Tags}) {
    EXPECT_EQ(list->size(), 3u);
  }
  // The unnamed first span still fills position 0; if its empty name were dropped, "child" would
  // move to the wrong span.
  EXPECT_EQ(got.Names[0], "");
  EXPECT_EQ(got.Names[1], "child");
  EXPECT_EQ(got.Ids[1], b->spanIdTs() + "0.1");
  EXPECT_EQ(got.Timestamps[0], "1700000000123456");
  // The annotation text without its first byte: "cs", 0x1D, 16 digits = 19 bytes.
  EXPECT_EQ(got.Annotations[0],
            "cs\x1d"
            "1700000000123456");
  EXPECT_EQ(got.Annotations[2], "");
  EXPECT_EQ(got.Tags[2],
            "span_version\x1d"
            "1.1.0");
  EXPECT_EQ(got.Endpoint,
            "svc\x1d"
            "167838211\x1d"
            "5090");
}

}  // namespace
}  // namespace korrin::vrindle
