/*
 * Pins the exact text that spans produce: trace ids, span ids, tags, annotations, JSON, the Meta
 * bytes and dump files. The fixture joins a Library to a fake clock and a recording logger, so
 * times and log lines compare literally. A test sets the identity first if it needs one, obtains
 * spans through NewSpan, FromMeta or Next, moves the clock between calls and reads the span back.
 * The dump tests add a temporary directory to the same fixture.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "korrin/vrindle/test_log.h"
#include "korrin/vrindle/vrindle.h"
#include "test/support/temp_dir.h"

namespace korrin::vrindle {
namespace {

using std::chrono::microseconds;

class SpanTest : public ::testing::Test {
 protected:
  SpanTest() : lib_(clock_) {
    log_ = std::make_shared<RecordingLog>();
    lib_.SetLogger(log_);
    // The first 13 digits, 1700000000123, are the milliseconds seen in trace ids; span ids carry
    // all 16 digits.
    SetMicros(1700000000123456);
  }
  void SetMicros(int64_t us) {
    clock_.SetWall(std::chrono::system_clock::time_point(microseconds(us)));
  }
  // Gives the address as lowercase hex without a 0x prefix, the form that opens a span id.
  static std::string Hex(const void* p) {
    char b[32];
    std::snprintf(b, sizeof b, "%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    return b;
  }

  // Declared before lib_, which is built from it and goes on reading it as tests move the time;
  // this order also makes it outlive lib_.
  base::FakeClock clock_;
  Library lib_;
  std::shared_ptr<RecordingLog> log_;
};

TEST_F(SpanTest, TraceIdLayout) {
  lib_.setGlobalConfig("bj", "dx", "10.1.2.3", "5090", "svc");
  // Uses up sequence numbers 1 to 41, so the span below gets 0042.
  for (int i = 0; i < 41; ++i) lib_.NewSpan(kServerSpan, false);
  SpanPtr sp = lib_.NewSpan(kServerSpan, false);
  // Cluster 00bj, idc 00dx, milliseconds 1700000000123, sequence 0042, the letter n and port
  // 005090: 4 + 4 + 13 + 4 + 1 + 6 = 32 characters, with short values zero-filled on the left.
  EXPECT_EQ(sp->traceId(), "00bj00dx17000000001230042n005090");
  // A true second argument turns the letter into a. The sequence simply goes on to 0043, as the
  // span type has no counter of its own.
  EXPECT_EQ(lib_.NewSpan(kClientSpan, true)->traceId(), "00bj00dx17000000001230043a005090");
}

TEST_F(SpanTest, SequenceWrapsAtTenThousand) {
  // The sequence starts at offset 4 + 4 + 13 = 21.
  EXPECT_EQ(lib_.NewSpan(kServerSpan, false)->traceId().substr(21, 4), "0001");
  // Makes 9998 spans, which with the one above is 9999, so the next is the 10000th and its four
  // digits read 0000.
  for (int i = 2; i < 10000; ++i) lib_.NewSpan(kServerSpan, false);
  EXPECT_EQ(lib_.NewSpan(kServerSpan, false)->traceId().substr(21, 4), "0000");  // 10000th
  EXPECT_EQ(lib_.NewSpan(kServerSpan, false)->traceId().substr(21, 4), "0001");
}

TEST_F(SpanTest, TraceIdBeforeIdentityIsZeroFilled) {
  SpanPtr sp = lib_.NewSpan(kServerSpan, false);
  // Cluster, idc and port come out as zeros, yet time, sequence and letter are filled, so the
  // length stays 32.
  EXPECT_EQ(sp->traceId(), "0000000017000000001230001n000000");
}

TEST_F(SpanTest, LongClusterAndIdcAreCut) {
  lib_.setGlobalConfig("abcdef", "xyz12", "", "80", "svc");
  EXPECT_EQ(lib_.onceBCluster(), "abcd");
  EXPECT_EQ(lib_.onceIDC(), "xyz1");
  EXPECT_EQ(lib_.NewSpan(kServerSpan, false)->traceId().substr(0, 8), "abcdxyz1");
  EXPECT_EQ(lib_.NewSpan(kServerSpan, false)->traceId().substr(26), "000080");
  // Two lines in total, although the cut values were read back and used in two spans: a cut is not
  // reported again per span.
  std::vector<std::string> lines = log_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "info vrindle: len(abcdef) > 4, will be cut");
  EXPECT_EQ(lines[1], "info vrindle: len(xyz12) > 4, will be cut");
}

TEST_F(SpanTest, IdentityKeepsIpAndPortWhenEmpty) {
  lib_.setGlobalConfig("bj", "dx", "10.1.2.3", "5090", "a");
  // Empty ip and port leave the earlier ones in place, while the service name does change from a
  // to b.
  lib_.setGlobalConfig("bj", "dx", "", "", "b");
  // 10 * 16777216 + 1 * 65536 + 2 * 256 + 3 = 167838211.
  EXPECT_EQ(lib_.onceIPRune(), "167838211");
  EXPECT_EQ(lib_.oncePort(), "5090");
  // Name, ip and port are joined by 0x1d. The literal breaks after the escape because \x takes in
  // all hex digits that follow it, here those of the ip.
  EXPECT_EQ(lib_.endpointString(),
            "b\x1d"
            "167838211\x1d"
            "5090");
}

// The results are those of shifting the number left by 8 bits for each part and adding the part.
// So 1.2 gives 0x0102, a fifth part pushes the first one out at the top, and x counts as 0. From
// 128 in the top byte on the int32_t is negative: 0xC0A80101 is -1062731519.
TEST(IPv4toRuneTest, Table) {
  struct Case {
    const char* ip;
    int32_t want;
  } cases[] = {
      {"10.1.2.3", 167838211},
      {"192.168.1.1", -1062731519},
      {"0.0.0.0", 0},
      {"1.x.0.1", 0x01000001},
      {"", 0},
      {"255.255.255.255", -1},
      {"1.2", 0x0102},
      {"1.2.3.4.5", 0x02030405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(IPv4toRune(c.ip), c.want);
  }
}

TEST_F(SpanTest, SpanIdIsAddressThenMicros) {
  SpanPtr sp = lib_.NewSpan(kServerSpan, false);
  EXPECT_EQ(sp->spanIdTs(), Hex(sp.get()) + "1700000000123456");
  EXPECT_EQ(sp->spanIdHierarchy(), "0");
  // Tags are one string in which 0x1e opens an entry and 0x1d parts key from value; a new span
  // already holds span_version.
  EXPECT_EQ(sp->tags(),
            "\x1espan_version\x1d"
            "1.1.0");
}

TEST_F(SpanTest, ChildrenNumberedUnderTheirParent) {
  SpanPtr root = lib_.NewSpan(kServerSpan, true);
  SpanPtr c1 = root->Next(kServerSpan);
  SpanPtr c2 = root->Next(kClientSpan);
  SpanPtr c21 = c2->Next(kServerSpan);
  EXPECT_EQ(c1->spanIdHierarchy(), "0.1");
  // Server and client children share their parent's counter, so the second child is 2 whatever its
  // type.
  EXPECT_EQ(c2->spanIdHierarchy(), "0.2");
  // A child starts a counter of its own and appends to its own path.
  EXPECT_EQ(c21->spanIdHierarchy(), "0.2.1");
  for (const SpanPtr& c : {c1, c2, c21}) EXPECT_EQ(c->traceId(), root->traceId());
  EXPECT_EQ(c2->spanType(), kClientSpan);
  // The fake clock stands still, so the micros are equal and only the addresses tell these two ids
  // apart.
  EXPECT_NE(c1->spanIdTs(), c2->spanIdTs());
}

// A sent span comes back as a later span with nothing of its past; one still held elsewhere
// is not taken.
TEST_F(SpanTest, RecycledSpanStartsFresh) {
  // Trace id, length byte 3, the span id abc and the hierarchy 0.4, so that reuse has foreign
  // values to clear. Without the break after \x03 the letters abc would join the escape.
  SpanPtr used = lib_.FromMeta(std::string(32, 'T') +
                                   "\x03"
                                   "abc"
                                   "0.4",
                               kClientSpan);
  ASSERT_TRUE(used);
  used->WithName("old").Start().WithTag("k", "v").End();
  // Moves the child counter on, which lets the 0.1 check at the end notice a counter that was not
  // reset.
  SpanPtr child = used->Next(kServerSpan);
  (void)used->Meta();
  // The address is kept as a raw pointer because a second SpanPtr would itself count as a holder
  // and prevent the reuse.
  Span* const at = used.get();
  SpanPtr held = lib_.NewSpan(kServerSpan, false);
  held->WithTag("mine", "1");
  SpanPtr held_copy = held;
  std::vector<SpanPtr> batch{used, nullptr, held};
  // After the two resets the batch alone owns the first span, while held_copy still shares the
  // other. The null entry in the batch has to be tolerated.
  used.reset();
  held.reset();
  lib_.Recycle(batch);
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(held_copy->tags(),
            "\x1espan_version\x1d"
            "1.1.0\x1emine\x1d"
            "1");

  // Moving the clock makes a time left over from the first use visible in the new span id.
  SetMicros(1700000000999999);
  SpanPtr fresh = lib_.NewSpan(kServerSpan, true);
  // Without the same address the checks below would look at a newly allocated object and say
  // nothing about recycling.
  ASSERT_EQ(fresh.get(), at);
  SpanPtr brand_new = lib_.NewSpan(kServerSpan, true);  // nothing left to reuse
  EXPECT_NE(brand_new.get(), held_copy.get());
  for (const SpanPtr& sp : {fresh, brand_new}) {
    EXPECT_EQ(sp->name(), "");
    EXPECT_EQ(sp->annos(), "");
    EXPECT_EQ(sp->tags(),
              "\x1espan_version\x1d"
              "1.1.0");
    EXPECT_EQ(sp->spanIdHierarchy(), "0");
    EXPECT_EQ(sp->spanIdTs(), Hex(sp.get()) + "1700000000999999");
    EXPECT_EQ(sp->duration(), 0);
    EXPECT_EQ(sp->spanType(), kServerSpan);
    EXPECT_EQ(sp->traceId().size(), 32u);
    EXPECT_EQ(sp->traceId()[25], 'a');
    EXPECT_EQ(sp->Next(kServerSpan)->spanIdHierarchy(), "0.1");  // its children count afresh
  }
  // Cluster, idc and milliseconds fill the first 21 characters; the sequence after them differs
  // between the two spans.
  EXPECT_EQ(fresh->traceId().substr(0, 21), brand_new->traceId().substr(0, 21));
  // Meta was also called before recycling, so a text kept from then would show here.
  EXPECT_EQ(fresh->Meta().substr(0, 32), fresh->traceId());
}

TEST_F(SpanTest, MetaRoundTrip) {
  std::string trace = "00bj00dx17000000001230042n005090";
  std::string ts(26, 'f');
  std::string meta = trace + std::string(1, char(26)) + ts + "0.1";
  // 32 + 1 + 26 + 3 = 62. The length byte covers only the 26 characters of span id; the hierarchy
  // is whatever remains.
  ASSERT_EQ(meta.size(), 62u);
  SpanPtr sp = lib_.FromMeta(meta, kServerSpan);
  ASSERT_TRUE(sp);
  EXPECT_EQ(sp->traceId(), trace);
  EXPECT_EQ(sp->spanIdTs(), ts);
  EXPECT_EQ(sp->spanIdHierarchy(), "0.1");
  EXPECT_EQ(sp->Meta(), meta);
  EXPECT_EQ(sp->tags(),
            "\x1espan_version\x1d"
            "1.1.0");

  // A span of this process travels and comes back the same.
  SpanPtr own = lib_.NewSpan(kClientSpan, false)->Next(kClientSpan);
  std::string m = own->Meta();
  // Read as unsigned, as a plain char may be signed and would turn lengths above 127 negative.
  EXPECT_EQ(static_cast<unsigned char>(m[32]), own->spanIdTs().size());
  // Decoding a client span as a server span gives the same bytes back, since Meta does not carry
  // the type.
  SpanPtr back = lib_.FromMeta(m, kServerSpan);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Meta(), m);
}

TEST_F(SpanTest, FromMetaRefusesUnusableBytes) {
  std::string trace(32, 'T');
  // The limits sit on both sides of a boundary. With 40 bytes, 7 remain after the header where the
  // length byte claims 10. Span id and hierarchy together may reach 250 + 5 = 255 bytes, but not
  // 250 + 6 = 256. Input of 33 bytes is refused without a log line, the other refusals are logged,
  // and an empty hierarchy is accepted.
  struct Case {
    const char* what;
    std::string meta;
    bool usable;
    std::string ts, hierarchy;
    bool logged;
  } cases[] = {
      {"33 bytes", trace + char(0), false, "", "", false},
      {"34 bytes, length 1", trace + char(1) + "x", true, "x", "", false},
      {"40 bytes, length 10", trace + char(10) + "abcdefg", false, "", "", true},
      {"length byte 255", trace + char(255) + std::string(255, 'z'), true, std::string(255, 'z'),
       "", false},
      {"span id of 255 bytes", trace + char(250) + std::string(250, 'z') + "0.1.2", true,
       std::string(250, 'z'), "0.1.2", false},
      {"span id of 256 bytes", trace + char(250) + std::string(250, 'z') + "0.1.23", false, "", "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = log_->Lines().size();
    SpanPtr sp = lib_.FromMeta(c.meta, kServerSpan);
    EXPECT_EQ(sp != nullptr, c.usable);
    if (sp) {
      EXPECT_EQ(sp->spanIdTs(), c.ts);
      EXPECT_EQ(sp->spanIdHierarchy(), c.hierarchy);
    }
    // Compares with the count before the call, because the log keeps growing from case to case.
    EXPECT_EQ(log_->Lines().size() > before, c.logged);
  }
  std::string bad = trace + char(10) + "abcdefg";
  lib_.FromMeta(bad, kServerSpan);
  EXPECT_EQ(log_->Lines().back(), "error vrindle: invalid spanIdTs in " + bad);
}

TEST_F(SpanTest, AnnotationKindsFollowTheType) {
  // Types 1 and 2 have their own pairs; 5 and the otherwise unlisted 3 both give ms and mr.
  struct Case {
    int32_t type;
    const char* start;
    const char* end;
  } cases[] = {{1, "cs", "cr"}, {2, "sr", "ss"}, {5, "ms", "mr"}, {3, "ms", "mr"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    SetMicros(1000);
    SpanPtr sp = lib_.NewSpan(c.type, false);
    sp->Start();
    SetMicros(1007);
    sp->End();
    EXPECT_EQ(sp->annos(), std::string("\x1e") + c.start +
                               "\x1d"
                               "1000\x1e" +
                               c.end +
                               "\x1d"
                               "1007");
    EXPECT_EQ(sp->timestamp(), 1000);
    EXPECT_EQ(sp->duration(), 7);
    SetMicros(2000);
    // Send and Recv append the same two kinds as Start and End, but compute no span between them:
    // after 2000 and 2500 the timestamp is 2500 and the duration 0, not 500.
    sp->Send();
    EXPECT_EQ(sp->duration(), 0);
    SetMicros(2500);
    sp->Recv();
    EXPECT_EQ(sp->timestamp(), 2500);
    EXPECT_EQ(sp->duration(), 0);
    EXPECT_TRUE(sp->annos().ends_with(std::string("\x1e") + c.start +
                                      "\x1d"
                                      "2000\x1e" +
                                      c.end +
                                      "\x1d"
                                      "2500"));
  }
}

TEST_F(SpanTest, FixedTagsAppendInOrder) {
  SpanPtr sp = lib_.NewSpan(kServerSpan, false);
  sp->WithRetTag("0").WithErrorTag("e").WithLocalComponent().WithRpcComponent().WithRpcCallType();
  sp->WithClientAddr().WithServerAddr().WithMessageAddr().WithTag("k", "v").WithDescf("x %d", 1);
  // The calls without arguments store true, except WithRpcCallType, which stores rpc. WithDescf
  // leaves no trace in the tags, so the text ends with k and v.
  EXPECT_EQ(sp->tags(),
            "\x1espan_version\x1d"
            "1.1.0\x1eret\x1d"
            "0\x1e"
            "error\x1d"
            "e\x1elc\x1dtrue"
            "\x1erpc\x1dtrue\x1e"
            "call.type\x1drpc\x1e"
            "ca\x1dtrue\x1esa\x1dtrue\x1ema\x1dtrue"
            "\x1ek\x1dv");
}

TEST_F(SpanTest, ToStringLayout) {
  lib_.setGlobalConfig("bj", "dx", "192.168.1.1", "5090", "s");
  SetMicros(5);
  SpanPtr sp = lib_.NewSpan(kClientSpan, false);
  sp->WithName("op").Start();
  SetMicros(12);
  sp->End();
  sp->WithTag("k", "v");
  // The endpoint is repeated inside each annotation and tag. The ip is the signed number from
  // IPv4toRune, unquoted like the port.
  std::string ep = "\"endpoint\":{\"serviceName\":\"s\", \"ip\":-1062731519, \"port\":5090}";
  // The id is the span id with the hierarchy 0 attached, and the duration is 12 - 5 = 7.
  std::string want = "{\"traceId\":\"" + sp->traceId() + "\",\"name\":\"op\",\"id\":\"" +
                     sp->spanIdTs() + "0\",\"timestamp\":5,\"duration\":7,\"annotations\":[" +
                     "{\"timestamp\":5, \"value\":\"cs\", " + ep + "}," +
                     "{\"timestamp\":12, \"value\":\"cr\", " + ep + "}],\"tags\":[" +
                     "{\"key\":\"span_version\", \"value\":\"1.1.0\", " + ep + "}," +
                     "{\"key\":\"k\", \"value\":\"v\", " + ep + "}]}";
  EXPECT_EQ(sp->ToString(), want);
}

TEST_F(SpanTest, ToStringEscapesTexts) {
  SpanPtr sp = lib_.NewSpan(kServerSpan, false);
  sp->WithName("a\"b").WithTag("h\\k", "say \"hi\"\nnow\x01");
  std::string s = sp->ToString();
  EXPECT_NE(s.find("\"name\":\"a\\\"b\""), std::string::npos) << s;
  EXPECT_NE(s.find("{\"key\":\"h\\\\k\", \"value\":\"say \\\"hi\\\"\\nnow\\u0001\""),
            std::string::npos)
      << s;
  // Nothing started: an empty annotation list; before the identity, empty ip and port.
  EXPECT_NE(s.find("\"annotations\":[],"), std::string::npos) << s;
  EXPECT_NE(s.find("\"ip\":, \"port\":}"), std::string::npos) << s;
}

TEST_F(SpanTest, TagWithoutValueSeparatorRendersEmptyValue) {
  SpanPtr sp = lib_.NewSpan(kServerSpan, false);
  sp->WithTag(
      "a\x1e"
      "b",
      "c");  // a caller broke its key: "a" alone, then "b" = "c"
  // The stored text now has one 0x1e before a and another before b, so two entries are rendered,
  // and the first has no 0x1d to end its key.
  std::string s = sp->ToString();
  EXPECT_NE(s.find("{\"key\":\"a\", \"value\":\"\""), std::string::npos) << s;
  EXPECT_NE(s.find("{\"key\":\"b\", \"value\":\"c\""), std::string::npos) << s;
}

class DumpTest : public SpanTest {
 protected:
  DumpTest() { dir_ = tmp_.path(); }
  static std::vector<std::string> ReadLines(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  test::TempDir tmp_{"vrindle_dump"};
  std::filesystem::path dir_;
};

TEST_F(DumpTest, ClientAndContinuedServerShareOneFile) {
  SpanPtr client = lib_.NewSpan(kClientSpan, false);
  client->Start().End();
  // The server span takes trace id, span id and hierarchy from the client, hence the same file
  // name; its dump must append rather than replace.
  SpanPtr server = lib_.FromMeta(client->Meta(), kServerSpan);
  server->Start().End();
  client->dump(dir_.string());
  server->dump(dir_.string());
  std::filesystem::path file =
      dir_ / (client->traceId() + "_" + client->spanIdTs() + client->spanIdHierarchy());
  std::vector<std::string> lines = ReadLines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], client->ToString());
  EXPECT_EQ(lines[1], server->ToString());
}

TEST_F(DumpTest, CallerBytesAreEscapedInFileNames) {
  // 17 characters of path plus 15 fill make the 32 that FromMeta takes as the trace id.
  std::string trace = "../../etc/passwd/" + std::string(15, 'x');
  ASSERT_EQ(trace.size(), 32u);
  SpanPtr sp = lib_.FromMeta(trace + char(3) + "a b" + "0.1", kServerSpan);
  ASSERT_TRUE(sp);
  sp->dump(dir_.string());
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    names.push_back(e.path().filename());
  // A single entry directly in dir_ shows that the slashes opened no other path.
  ASSERT_EQ(names.size(), 1u);
  // Slash becomes %2F and space %20, while dots, letters and digits stay as they are.
  EXPECT_EQ(names[0], "..%2F..%2Fetc%2Fpasswd%2Fxxxxxxxxxxxxxxx_a%20b0.1");
  EXPECT_EQ(FileNameSafe("00bj00dx17000000001230042n005090"), "00bj00dx17000000001230042n005090");
}

TEST_F(DumpTest, OpenFailureIsLogged) {
  SpanPtr sp = lib_.NewSpan(kServerSpan, false);
  // dump does not create the directory, so the open fails with ENOENT.
  std::string missing = (dir_ / "nope").string();
  sp->dump(missing);
  std::string path = missing + "/" + sp->traceId() + "_" + sp->spanIdTs() + "0";
  EXPECT_EQ(log_->Lines().back(), "error vrindle: open " + path + " failed: open " + path +
                                      ": No such file or directory\n");
  EXPECT_EQ(lib_.TakeRuntimeError(),
            "open " + path + " failed: open " + path + ": No such file or directory\n");
  // Taking the error clears it, so a second call returns an empty text.
  EXPECT_EQ(lib_.TakeRuntimeError(), "");
}

}  // namespace
}  // namespace korrin::vrindle
