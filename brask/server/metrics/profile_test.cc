/*
 * Checks the profile converters on small hand-made inputs and the recording functions on the
 * running process. Results are read back through a decoder written here, apart from the builder
 * under test: Gunzip unpacks, Parse splits a message into fields, and Decode resolves string
 * indexes and ids into a Profile that the tests compare. Decode also checks consistency itself,
 * such as each referenced location existing, so a broken reference fails the test that decodes it.
 * The live tests depend on the profiler of the process, and the heap one skips when sampling is
 * off.
 */
#include "brask/server/metrics/profile.h"
#include "brask/server/metrics/profile_testing.h"

#include "base/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <zlib.h>

namespace brask::server {
namespace {

using namespace std::chrono_literals;

// The bytes a gzip reader gets back from a profile (RFC 1952).
base::Result<std::string> Gunzip(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return base::Status("gunzip: cannot start");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  // Each round fills at most one 64 KiB buffer. Cut-off input ends in an error code from inflate
  // rather than Z_OK, so the loop cannot run forever.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Status("gunzip: bad data");
  return out;
}

// A small reader of the protobuf wire form: field number -> raw values (varints as numbers,
// length-delimited fields as bytes).
struct Fields {
  std::multimap<int, uint64_t> ints;
  // Equal keys keep their order of insertion in a multimap, so repeated fields come back in
  // message order; the string table indexes rely on it.
  std::multimap<int, std::string> bytes;
};

// Takes the bytes it reads off the front of s. False means that s ended inside a number or that no
// end came within ten bytes.
bool ReadVarint(std::string_view& s, uint64_t* v) {
  *v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (s.empty()) return false;
    const uint8_t b = static_cast<uint8_t>(s[0]);
    s.remove_prefix(1);
    *v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// Accepts wire types 0 (varint) and 2 (length-delimited); others fail the parse, since the builder
// writes none.
bool Parse(std::string_view s, Fields* f) {
  while (!s.empty()) {
    uint64_t tag, v;
    if (!ReadVarint(s, &tag)) return false;
    const int field = static_cast<int>(tag >> 3);
    if ((tag & 7) == 0) {
      if (!ReadVarint(s, &v)) return false;
      f->ints.emplace(field, v);
    } else if ((tag & 7) == 2) {
      // The length is compared with what is left first, since substr would silently shorten it and
      // remove_prefix must not pass the end.
      if (!ReadVarint(s, &v) || v > s.size()) return false;
      f->bytes.emplace(field, std::string(s.substr(0, v)));
      s.remove_prefix(v);
    } else {
      return false;
    }
  }
  return true;
}

std::vector<uint64_t> Packed(const std::string& b) {
  std::vector<uint64_t> out;
  std::string_view s(b);
  uint64_t v;
  while (!s.empty() && ReadVarint(s, &v)) out.push_back(v);
  return out;
}

// An absent field reads as 0, which matches the builder leaving zeros out.
uint64_t Int(const Fields& f, int field) {
  auto it = f.ints.find(field);
  return it == f.ints.end() ? 0 : it->second;
}

// The parts of a profile the tests look at.
struct Profile {
  std::vector<std::string> strings;
  std::vector<std::pair<std::string, std::string>> sample_types;
  std::vector<std::pair<std::vector<uint64_t>, std::vector<int64_t>>>
      samples;                                    // (addresses, values)
  std::map<uint64_t, uint64_t> location_mapping;  // location id -> mapping id
  std::vector<std::string> mapping_files;
  std::string period_type;
  int64_t period = 0, duration = 0, time = 0;
  std::string default_type;
};

// Reads in dependency order: strings first, then mappings and locations, then the samples that
// refer to them by id. Failed checks are recorded and decoding goes on, except without a string
// table, where nothing could be resolved.
Profile Decode(const std::string& bytes) {
  Profile p;
  Fields top;
  EXPECT_TRUE(Parse(bytes, &top));
  for (auto [it, end] = top.bytes.equal_range(6); it != end; ++it) p.strings.push_back(it->second);
  EXPECT_FALSE(p.strings.empty());
  if (p.strings.empty()) return p;
  EXPECT_EQ(p.strings[0], "");
  // A wrong index turns into a visible marker in the compared text instead of an out-of-range
  // read.
  auto str = [&](uint64_t i) { return i < p.strings.size() ? p.strings[i] : "<bad index>"; };
  for (auto [it, end] = top.bytes.equal_range(1); it != end; ++it) {
    Fields vt;
    EXPECT_TRUE(Parse(it->second, &vt));
    p.sample_types.emplace_back(str(Int(vt, 1)), str(Int(vt, 2)));
  }
  std::map<uint64_t, uint64_t> addr;
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> ranges;
  for (auto [it, end] = top.bytes.equal_range(3); it != end; ++it) {
    Fields m;
    EXPECT_TRUE(Parse(it->second, &m));
    ranges[Int(m, 1)] = {Int(m, 2), Int(m, 3)};
    p.mapping_files.push_back(str(Int(m, 5)));
  }
  for (auto [it, end] = top.bytes.equal_range(4); it != end; ++it) {
    Fields l;
    EXPECT_TRUE(Parse(it->second, &l));
    addr[Int(l, 1)] = Int(l, 3);
    p.location_mapping[Int(l, 1)] = Int(l, 2);
    // Id 0 means no mapping. Otherwise the address has to lie in the mapping's range, with the end
    // excluded.
    if (uint64_t m = Int(l, 2)) {
      EXPECT_TRUE(ranges.count(m)) << "location refers to a missing mapping";
      EXPECT_GE(Int(l, 3), ranges[m].first);
      EXPECT_LT(Int(l, 3), ranges[m].second);
    }
  }
  for (auto [it, end] = top.bytes.equal_range(2); it != end; ++it) {
    Fields s;
    EXPECT_TRUE(Parse(it->second, &s));
    std::vector<uint64_t> addrs;
    std::vector<int64_t> values;
    for (auto [a, ae] = s.bytes.equal_range(1); a != ae; ++a)
      for (uint64_t id : Packed(a->second)) {
        EXPECT_TRUE(addr.count(id)) << "sample refers to a missing location";
        addrs.push_back(addr[id]);
      }
    for (auto [a, ae] = s.bytes.equal_range(2); a != ae; ++a)
      for (uint64_t v : Packed(a->second)) values.push_back(static_cast<int64_t>(v));
    EXPECT_EQ(values.size(), p.sample_types.size());
    p.samples.emplace_back(addrs, values);
  }
  if (auto it = top.bytes.find(11); it != top.bytes.end()) {
    Fields vt;
    EXPECT_TRUE(Parse(it->second, &vt));
    p.period_type = str(Int(vt, 1)) + "/" + str(Int(vt, 2));
  }
  p.period = static_cast<int64_t>(Int(top, 12));
  p.time = static_cast<int64_t>(Int(top, 9));
  p.duration = static_cast<int64_t>(Int(top, 10));
  p.default_type = str(Int(top, 14));
  return p;
}

// Only the first and third regions are executable and file-backed, so two mappings are expected
// from these four lines.
const char kMaps[] =
    "00400000-00500000 r-xp 00000000 08:01 123 /usr/bin/svc\n"
    "00500000-00600000 rw-p 00100000 08:01 123 /usr/bin/svc\n"
    "7f0000000000-7f0000100000 r-xp 00002000 08:01 456 /lib/libc.so.6\n"
    "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0 [stack]\n";

TEST(ProfileHeapTest, ConvertsTheSampleText) {
  const std::string text =
      std::string(
          "heap profile:      3:     3072 [     3:     3072] @ heap_v2/524288\n"
          "     2:     2048 [     2:     2048] @ 0x00401000 0x7f0000001000\n"
          "     1:     1024 [     1:     1024] @ 0x00402000\n"
          "\nMAPPED_LIBRARIES:\n") +
      kMaps;
  auto r = HeapTextToProfile(text, 1234);
  ASSERT_TRUE(r.ok()) << r.status().text();
  Profile p = Decode(*r);
  EXPECT_EQ(p.sample_types,
            (std::vector<std::pair<std::string, std::string>>{{"alloc_objects", "count"},
                                                              {"alloc_space", "bytes"},
                                                              {"inuse_objects", "count"},
                                                              {"inuse_space", "bytes"}}));
  EXPECT_EQ(p.default_type, "inuse_space");
  EXPECT_EQ(p.period_type, "space/bytes");
  EXPECT_EQ(p.period, 524288);
  EXPECT_EQ(p.time, 1234);
  EXPECT_EQ(p.mapping_files, (std::vector<std::string>{"/usr/bin/svc", "/lib/libc.so.6"}));
  ASSERT_EQ(p.samples.size(), 2u);
  // Return addresses step back into the call; sampled counts are scaled up (1 KiB allocations
  // sampled every 512 KiB stand for about 512 each).
  EXPECT_EQ(p.samples[0].first, (std::vector<uint64_t>{0x400fff, 0x7f0000000fff}));
  EXPECT_EQ(p.samples[0].second[0], p.samples[0].second[2]);
  // 2 sampled objects times a scale of about 512.5 give 1025, inside these bounds.
  EXPECT_GT(p.samples[0].second[0], 1000);
  EXPECT_LT(p.samples[0].second[0], 1030);
  // Bytes must be 1024 for each counted object; the remainder allows for count and bytes being
  // truncated separately after scaling.
  EXPECT_EQ(p.samples[0].second[1],
            p.samples[0].second[0] * 1024 + (p.samples[0].second[1] % 1024));
  for (const auto& [id, mapping] : p.location_mapping) EXPECT_NE(mapping, 0u);
}

TEST(ProfileHeapTest, RefusesWhatIsNoHeapProfile) {
  // In order: empty text, sampling off, a wrong header, and a sample whose address is not hex.
  const char* bad[] = {
      "",
      "%warn\n%warn This heap profile does not have any data in it\n",
      "something else\n",
      "heap profile:      1:     1 [     1:     1] @ heap_v2/1\n  1: 1 [1: 1] @ zz\n",
  };
  for (const char* t : bad) EXPECT_FALSE(HeapTextToProfile(t, 0).ok()) << t;
  // A header without samples is a valid, empty profile, not an error.
  auto empty =
      HeapTextToProfile("heap profile:      0:     0 [     0:     0] @ heap_v2/524288\n", 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(Decode(*empty).samples.empty());
}

// Writes words in the machine's byte order, which is how CpuDataToProfile copies them back.
std::string Words(std::initializer_list<uint64_t> ws) {
  std::string out;
  for (uint64_t w : ws) out.append(reinterpret_cast<const char*>(&w), 8);
  return out;
}

TEST(ProfileCpuTest, ConvertsTheProfilerData) {
  const std::string data = Words({0, 3, 0, 10000, 0,         // header: 10 ms period
                                  5, 2, 0x401000, 0x402000,  // 5 samples, 2 frames
                                  1, 1, 0x7f0000001000,      // 1 sample, 1 frame
                                  0, 1, 0}) +                // trailer
                           kMaps;
  auto r = CpuDataToProfile(data, 77, 30000000000);
  ASSERT_TRUE(r.ok()) << r.status().text();
  Profile p = Decode(*r);
  EXPECT_EQ(p.sample_types, (std::vector<std::pair<std::string, std::string>>{
                                {"samples", "count"}, {"cpu", "nanoseconds"}}));
  EXPECT_EQ(p.period_type, "cpu/nanoseconds");
  EXPECT_EQ(p.period, 10000000);
  EXPECT_EQ(p.duration, 30000000000);
  ASSERT_EQ(p.samples.size(), 2u);
  EXPECT_EQ(p.samples[0].first, (std::vector<uint64_t>{0x401000, 0x401fff}));  // leaf kept
  // 5 ticks of 10 ms each are 50000000 ns.
  EXPECT_EQ(p.samples[0].second, (std::vector<int64_t>{5, 50000000}));
  EXPECT_EQ(p.samples[1].second, (std::vector<int64_t>{1, 10000000}));

  // Refused in order: empty data, a first word that is not 0, a record of two frames with only one
  // present, and a depth far beyond the data.
  for (const std::string& bad :
       {std::string(), Words({1, 3, 0, 1, 0}), Words({0, 3, 0, 1, 0, 5, 2, 1}),
        Words({0, 3, 0, 1, 0, 1, 1000000, 1, 0, 1, 0})})
    EXPECT_FALSE(CpuDataToProfile(bad, 0, 0).ok());
}

TEST(ProfileGzipTest, RoundTrip) {
  std::string big;
  // 100000 bytes are more than Gunzip's 64 KiB buffer, so unpacking needs more than one round.
  for (int i = 0; i < 100000; ++i) big += static_cast<char>(i * 7);
  for (const std::string& in : {std::string(), std::string("x"), big}) {
    auto z = Gzip(in);
    ASSERT_TRUE(z.ok());
    ASSERT_GE(z->size(), 2u);
    EXPECT_EQ(static_cast<uint8_t>((*z)[0]), 0x1f);  // gzip magic
    EXPECT_EQ(static_cast<uint8_t>((*z)[1]), 0x8b);
    auto back = Gunzip(*z);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, in);
  }
}

// Burns CPU until told to stop.
struct Spinner {
  // stop and sink are declared before t because the thread starts during construction and uses
  // both at once.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sink{0};
  std::thread t{[this] {
    uint64_t x = 1;
    while (!stop.load(std::memory_order_relaxed)) {
      for (int i = 0; i < 10000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      // Publishing x keeps the compiler from dropping the arithmetic.
      sink.store(x, std::memory_order_relaxed);
    }
  }};
  ~Spinner() {
    stop = true;
    // The thread uses this object's members, so it has to end before they are destroyed.
    t.join();
  }
};

TEST(ProfileCpuTest, RecordsAndRefusesAnOverlap) {
  Spinner spin;
  std::string first;
  std::thread a([&] { first = RawCpu(1500ms); });
  // Waits for the other thread to take the mark; otherwise the call below could win and record for
  // 10 s.
  base::Eventually([] { return CpuProfileRunning(); }, std::chrono::seconds(30));
  ASSERT_TRUE(CpuProfileRunning());
  EXPECT_EQ(RawCpu(10s), "");  // answers at once: one profile runs already
  a.join();
  EXPECT_FALSE(CpuProfileRunning());
  ASSERT_FALSE(first.empty());
  auto raw = Gunzip(first);
  ASSERT_TRUE(raw.ok());
  Profile p = Decode(*raw);
  EXPECT_EQ(p.period_type, "cpu/nanoseconds");
  EXPECT_GT(p.period, 0);
  EXPECT_GT(p.duration, 0);
  // The spinner keeps a core busy, and the profiler's ticks follow CPU time, so samples must
  // appear.
  EXPECT_FALSE(p.samples.empty());
  EXPECT_FALSE(p.mapping_files.empty());
}

TEST(ProfileHeapTest, LiveHeapProfile) {
#if BRASK_HEAP_PROFILE
  // Holds the blocks until the snapshots are taken, so they count as in use.
  std::vector<std::unique_ptr<char[]>> keep;
  // At a rate of 524288, 64 MiB is about 128 times the sampling distance.
  for (int i = 0; i < 1024; ++i) keep.emplace_back(new char[64 * 1024]);  // 64 MiB: many samples
  const std::string text = HeapProfileText();
  // No text while heap sampling is off.
  if (text.empty())
    GTEST_SKIP() << "heap sampling is off: set TCMALLOC_SAMPLE_PARAMETER (CTest does)";
  ASSERT_EQ(text.rfind("heap profile:", 0), 0u) << text.substr(0, 300);
  auto raw = Gunzip(RawHeap());
  ASSERT_TRUE(raw.ok());
  Profile p = Decode(*raw);
  EXPECT_EQ(p.default_type, "inuse_space");
  EXPECT_FALSE(p.samples.empty());
#else
  // No tcmalloc in the sanitizer build: no heap profile can be taken.
  EXPECT_EQ(HeapProfileText(), "");
  EXPECT_EQ(RawHeap(), "");
#endif
  EXPECT_EQ(RawTrace(), "");
}

}  // namespace
}  // namespace brask::server
