/*
 * Checks how configuration texts, framework values, environment variables and side files combine
 * into Settings. Most tests hand a text to Loader::Run, which parses it with Cfg and calls Load
 * with a faked environment and a captured output stream, then compare fields or the exact error
 * text. Tables of cases build a fresh Loader for each entry, so nothing carries over through it.
 * The ConstructTest cases work on the process-wide settings behind Get instead, so what one of
 * them stores can still be there for the next.
 */
#include "vemor/conf/conf.h"

#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "brask/utils/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vemor/frame/errors.h"
#include "test/support/temp_dir.h"

namespace vemor::conf {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The text must parse: callers dereference the result at once. On a parse error the status text is
// recorded as a test failure and null is returned.
std::shared_ptr<brask::utils::Configure> Cfg(const std::string& text) {
  auto r = brask::utils::newBytesReader(text);
  EXPECT_TRUE(r.ok()) << r.status().text();
  return r.ok() ? *r : nullptr;
}

// A scratch directory, removed at the end of the test.
class ScratchDir {
 public:
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is returned. A file of the same name is replaced, which lets the cases of a
    // table share one name.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  ::test::TempDir dir_{"vemor_conf_test"};
  // Initialised from dir_, so it has to stay declared after it.
  std::string path_ = dir_.path();
};

// Runs Load with a fixed environment, no header-pass file unless given, and output captured.
struct Loader {
  // A name that is not in the map reads as unset (null), while one mapped to "" reads as set but
  // empty; Load is expected to tell the two apart.
  std::map<std::string, std::string> env;
  // A path that does not exist, so that no file of the host machine can change the expected lists.
  std::string header_pass_file = "/nonexistent/headerPass.wrapper";
  FrameworkValues fw;
  // Collects over repeated calls of Run, so a test that compares the whole text needs a Loader
  // that has run once.
  std::ostringstream out;

  base::Result<Settings> Run(const std::string& text) {
    auto cfg = Cfg(text);
    LoadOptions opts;
    // The pointer handed out goes into the string kept in env, so env must not change while Load
    // runs.
    opts.getenv = [this](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    };
    opts.header_pass_file = header_pass_file;
    opts.out = &out;
    return Load(*cfg, fw, opts);
  }
};

TEST(LoadTest, DefaultsWithOnlyTheCapacity) {
  Loader l;
  auto r = l.Run("[fc]\nmax = 7\n");
  ASSERT_TRUE(r.ok()) << r.status().text();
  const Settings& s = *r;
  EXPECT_EQ(s.Licence, 7);
  EXPECT_EQ(s.EngSub, "kwel");
  EXPECT_FALSE(s.WrapperAsync);
  EXPECT_EQ(s.DelSessRt, 7);  // follows "max"
  EXPECT_TRUE(s.RealTimeRead);
  EXPECT_EQ(s.HttpRetry, 3);
  EXPECT_TRUE(s.WrapperTrace);
  EXPECT_FALSE(s.Catch);
  EXPECT_FALSE(s.GrayLabel);
  EXPECT_THAT(s.HeaderPass, IsEmpty());
  EXPECT_EQ(s.WrapperDelayDetectPeriod, 60);
  EXPECT_EQ(s.UsrCfg, "");
  EXPECT_FALSE(s.PProfAble);
  EXPECT_EQ(s.PProfPort, 1234);
  EXPECT_FALSE(s.ElogRemote);
  EXPECT_FALSE(s.ElogLocal);
  EXPECT_EQ(s.ElogConsumer, 2);
  EXPECT_EQ(s.ElogSpillCnt, 0);
  EXPECT_TRUE(s.SprellOn);
  EXPECT_EQ(s.SprellCycleMs, 400);
  EXPECT_EQ(s.SprellService, "sprell-client");
  EXPECT_EQ(s.SprellVersion, "2.0.0");
  EXPECT_TRUE(s.MeterOn);
  EXPECT_EQ(s.MeterLevel, 0);
  EXPECT_EQ(s.MeterService, "calc-client");
  EXPECT_EQ(s.MeterVersion, "2.3.0");
  EXPECT_EQ(s.MeterToml, "./calc.toml");
  EXPECT_TRUE(s.ReSampleAble);
  EXPECT_EQ(s.RabbitHost, "");
  EXPECT_EQ(s.RabbitRetry, 3);
  EXPECT_TRUE(s.ResourceAble);
  EXPECT_EQ(s.ResCapLimit, 50000u);
  // 30 GiB: 30 * 1073741824 = 32212254720.
  EXPECT_EQ(s.ResMemLimit, 32212254720ull);
  EXPECT_EQ(s.ResThreshold, 500000);
  EXPECT_EQ(s.ResBaseId, 1000u);
  EXPECT_EQ(s.ResChannel, 4);
  EXPECT_THAT(s.ResTagList, IsEmpty());
  EXPECT_EQ(s.ResPerTimeout, 500);
  EXPECT_FALSE(s.UsrCfgData.has_value());
  EXPECT_EQ(l.out.str(), "header pass list: []\n");
}

// The values differ from the defaults, so a key that is not read shows up. The exception is
// meterCtrl, which stays true because the other metering keys count only while it is on; elogLocal
// and the pprof switch open up their sections likewise.
TEST(LoadTest, EveryKeyIsRead) {
  Loader l;
  l.fw.own_address = "10.0.0.9";
  auto r = l.Run(R"(
[fc]
max = 3
[vemor]
sub = "abcd"
asyncMode = true
sessDelGt = 9
realTimeRlt = false
httpRetry = 5
wrapperTrace = false
catchOn = true
gray = true
wrapperDelayDetectPeriod = 17
[pprof]
able = true
port = 4321
host = "127.0.0.1"
[elog]
elogLocal = true
elogConsumer = 6
elogHost = "fh"
elogPort = "4545"
elogSpill = "/sp"
elogSpillCnt = 8
elogS3ak = "ak"
elogS3sk = "sk"
elogS3ep = "ep"
elogZkhost = "zk"
[auth]
sprellCtrl = false
sprellRpMs = 250
meterCtrl = true
meterLevel = 2
meterList = "x,y"
meterCompanion = "http://mc"
meterPrj = "mp"
meterGrp = "mg"
meterService = "ms"
meterVersion = "mv"
meterToml = "/m.toml"
[dataProcess]
rsable = false
[downAsync]
rabHost = "rh"
rabUser = "ru"
rabPass = "rp"
rabQueue = "rq"
nrtDBUrl = "http://db"
retry = 7
[resource]
able = false
capacity = 12
memory = 2
ageing = 99
baseId = 5
host = "ats"
index = "idx"
channel = 3
tags = "t1,t2"
)");
  ASSERT_TRUE(r.ok()) << r.status().text();
  const Settings& s = *r;
  EXPECT_EQ(s.EngSub, "abcd");
  EXPECT_TRUE(s.WrapperAsync);
  EXPECT_EQ(s.DelSessRt, 9);
  EXPECT_FALSE(s.RealTimeRead);
  EXPECT_EQ(s.HttpRetry, 5);
  EXPECT_FALSE(s.WrapperTrace);
  EXPECT_TRUE(s.Catch);
  EXPECT_TRUE(s.GrayLabel);
  EXPECT_EQ(s.WrapperDelayDetectPeriod, 17);
  EXPECT_TRUE(s.PProfAble);
  EXPECT_EQ(s.PProfPort, 4321);
  EXPECT_EQ(s.PProfHost, "127.0.0.1");
  EXPECT_TRUE(s.ElogLocal);
  EXPECT_EQ(s.ElogConsumer, 6);
  EXPECT_EQ(s.ElogHost, "fh");
  EXPECT_EQ(s.ElogPort, "4545");
  EXPECT_EQ(s.ElogSpill, "/sp");
  EXPECT_EQ(s.ElogSpillCnt, 8);
  EXPECT_EQ(s.ElogS3ak, "ak");
  EXPECT_EQ(s.ElogS3sk, "sk");
  EXPECT_EQ(s.ElogS3ep, "ep");
  EXPECT_EQ(s.ElogZkhost, "zk");
  EXPECT_FALSE(s.SprellOn);
  EXPECT_EQ(s.SprellCycleMs, 250);
  EXPECT_EQ(s.MeterLevel, 2);
  EXPECT_THAT(s.MeterList, ElementsAre("x", "y"));
  EXPECT_EQ(s.MeterCompanion, "http://mc");
  EXPECT_EQ(s.MeterPrj, "mp");
  EXPECT_EQ(s.MeterGrp, "mg");
  EXPECT_EQ(s.MeterService, "ms");
  EXPECT_EQ(s.MeterVersion, "mv");
  EXPECT_EQ(s.MeterToml, "/m.toml");
  EXPECT_FALSE(s.ReSampleAble);
  EXPECT_EQ(s.RabbitHost, "rh");
  EXPECT_EQ(s.RabbitUser, "ru");
  EXPECT_EQ(s.RabbitPass, "rp");
  EXPECT_EQ(s.RabbitQueue, "rq");
  EXPECT_EQ(s.NrtDBUrl, "http://db");
  EXPECT_EQ(s.RabbitRetry, 7);
  EXPECT_FALSE(s.ResourceAble);
  // The resource keys are taken over even with able = false.
  EXPECT_EQ(s.ResCapLimit, 12u);
  // The memory key counts GiB: 2 << 30 = 2147483648 bytes.
  EXPECT_EQ(s.ResMemLimit, 2ull << 30);
  EXPECT_EQ(s.ResThreshold, 99);
  EXPECT_EQ(s.ResBaseId, 5u);
  EXPECT_EQ(s.ResAtsHost, "ats");
  EXPECT_EQ(s.ResIndexHost, "idx");
  EXPECT_EQ(s.ResChannel, 3);
  EXPECT_THAT(s.ResTagList, ElementsAre("t1", "t2"));
}

// The capacity has no default. The four texts miss it in different ways: an empty text, a section
// without max, a boolean, and fc as a plain number instead of a section.
TEST(LoadTest, MissingOrBadCapacityStopsWithTheGettersError) {
  for (const char* text : {"", "[fc]\nttl = 5\n", "[fc]\nmax = true\n", "fc = 3\n"}) {
    SCOPED_TRACE(text);
    auto cfg = Cfg(text);
    // The expected text comes from the getter itself, so Load has to pass that error on unchanged,
    // without a prefix of its own.
    auto want = cfg->GetInt("fc", "max");
    ASSERT_FALSE(want.ok());
    Loader l;
    auto r = l.Run(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().text(), want.status().text());
    EXPECT_EQ(l.out.str(), "");  // stopped before the header-pass list
  }
}

// Each case adds one fragment to a text with max = 2 and checks just the fields which that
// fragment concerns.
TEST(LoadTest, FallbacksOfSingleKeys) {
  struct Case {
    const char* text;
    std::function<void(const Settings&)> check;
  } cases[] = {
      {"[auth]\nsprellRpMs = 0\n", [](const Settings& s) { EXPECT_EQ(s.SprellCycleMs, 400); }},
      {"[vemor]\nwrapperDelayDetectPeriod = 0\n",
       [](const Settings& s) { EXPECT_EQ(s.WrapperDelayDetectPeriod, 60); }},
      {"[vemor]\nwrapperDelayDetectPeriod = -5\n",
       [](const Settings& s) { EXPECT_EQ(s.WrapperDelayDetectPeriod, 60); }},
      {"[vemor]\nwrapperDelayDetectPeriod = 1\n",
       [](const Settings& s) { EXPECT_EQ(s.WrapperDelayDetectPeriod, 1); }},
      // a wrongly typed value keeps the default
      {"[vemor]\nhttpRetry = \"many\"\nasyncMode = 1\n",
       [](const Settings& s) {
         EXPECT_EQ(s.HttpRetry, 3);
         EXPECT_FALSE(s.WrapperAsync);
       }},
      {"[resource]\nmemory = 1\n",
       [](const Settings& s) { EXPECT_EQ(s.ResMemLimit, 1073741824ull); }},
      {"[resource]\ncapacity = 0\n", [](const Settings& s) { EXPECT_EQ(s.ResCapLimit, 0u); }},
      // negative or oversized sizes keep the default instead of wrapping around
      {"[resource]\ncapacity = -1\nmemory = -2\nbaseId = -3\n",
       [](const Settings& s) {
         // Stored in an unsigned field, -1 would turn into a huge size, so negative values have to
         // be dropped before the conversion.
         EXPECT_EQ(s.ResCapLimit, 50000u);
         EXPECT_EQ(s.ResMemLimit, 32212254720ull);
         EXPECT_EQ(s.ResBaseId, 1000u);
       }},
      {"[resource]\nmemory = 17179869184\nbaseId = 4294967296\n",
       [](const Settings& s) {
         // 17179869184 is 2^34, and 2^34 GiB is 2^64 bytes, which would wrap to 0 in 64 bits.
         EXPECT_EQ(s.ResMemLimit, 32212254720ull);
         // 4294967296 is 2^32, one more than 32 bits can hold; cut down it would be 0.
         EXPECT_EQ(s.ResBaseId, 1000u);
       }},
      // elog keys are read only when one of the two switches is on
      {"[elog]\nelogConsumer = 9\nelogHost = \"h\"\nelogSpill = \"/s\"\n",
       [](const Settings& s) {
         EXPECT_EQ(s.ElogConsumer, 2);
         EXPECT_EQ(s.ElogHost, "");
         EXPECT_EQ(s.ElogSpill, "");
         EXPECT_EQ(s.ElogSpillCnt, 0);
       }},
      {"[elog]\nelogRemote = true\nelogSpill = \"/s\"\n",
       [](const Settings& s) {
         EXPECT_EQ(s.ElogSpill, "/s");
         // A spill path without a count raises the count from 0 to 4.
         EXPECT_EQ(s.ElogSpillCnt, 4);
       }},
      {"[elog]\nelogRemote = true\n", [](const Settings& s) { EXPECT_EQ(s.ElogSpillCnt, 0); }},
      // pprof host and port are read only when able; an empty host is the own address
      {"[pprof]\nport = 9\nhost = \"h\"\n",
       [](const Settings& s) {
         EXPECT_EQ(s.PProfPort, 1234);
         EXPECT_EQ(s.PProfHost, "");
       }},
      {"[pprof]\nable = true\nhost = \"\"\n",
       [](const Settings& s) {
         EXPECT_EQ(s.PProfPort, 1234);
         EXPECT_EQ(s.PProfHost, "10.1.2.3");
       }},
      {"[pprof]\nable = true\n", [](const Settings& s) { EXPECT_EQ(s.PProfHost, "10.1.2.3"); }},
      // metering identity defaults to the framework flags; nothing is read when metering is off
      {"[auth]\nmeterService = \"x\"\n",
       [](const Settings& s) {
         EXPECT_EQ(s.MeterCompanion, "http://u");
         EXPECT_EQ(s.MeterPrj, "P");
         EXPECT_EQ(s.MeterGrp, "G");
         EXPECT_EQ(s.MeterService, "x");
       }},
      {"[auth]\nmeterCtrl = false\nmeterService = \"x\"\nmeterLevel = 4\n",
       [](const Settings& s) {
         EXPECT_FALSE(s.MeterOn);
         // With metering off not even the framework values are copied in, so the URL stays empty.
         EXPECT_EQ(s.MeterCompanion, "");
         EXPECT_EQ(s.MeterService, "calc-client");
         EXPECT_EQ(s.MeterLevel, 0);
       }},
      // the getter's own conversions: an integer reads as text, a text as an integer
      {"[vemor]\nsub = 12\nsessDelGt = \"4\"\n",
       [](const Settings& s) {
         EXPECT_EQ(s.EngSub, "12");
         EXPECT_EQ(s.DelSessRt, 4);
       }},
      {"[resource]\ntags = \"\"\n",
       [](const Settings& s) { EXPECT_THAT(s.ResTagList, ElementsAre("")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Loader l;
    l.fw.own_address = "10.1.2.3";
    l.fw.companion_url = "http://u";
    l.fw.project = "P";
    l.fw.group = "G";
    // The fragment follows the [fc] section, so it has to open with a section header of its own; a
    // bare key would land in [fc].
    auto r = l.Run(std::string("[fc]\nmax = 2\n") + c.text);
    ASSERT_TRUE(r.ok()) << r.status().text();
    c.check(*r);
  }
}

// Entries come from the headerPass key, split at ';', followed by the lines of the file. A
// trailing separator counts: "c\n" gives "c" and an empty entry, so together with "a;b" the result
// has four entries.
TEST(LoadTest, HeaderPassListAndFile) {
  ScratchDir dir;
  struct Case {
    const char* key;   // nullptr: no key
    const char* file;  // nullptr: no file
    std::vector<std::string> want;
    // Entries are joined by single blanks, so an empty entry between two others shows as a double
    // blank, and a trailing one as a blank before the bracket.
    const char* line;
  } cases[] = {
      {"a;b", "c\n", {"a", "b", "c", ""}, "header pass list: [a b c ]\n"},
      {"a;;b", nullptr, {"a", "", "b"}, "header pass list: [a  b]\n"},
      {nullptr, "x\ny", {"x", "y"}, "header pass list: [x y]\n"},
      {"", nullptr, {""}, "header pass list: []\n"},
      {nullptr, nullptr, {}, "header pass list: []\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key ? c.key : "-") + " / " + (c.file ? c.file : "-"));
    Loader l;
    l.header_pass_file = c.file ? dir.Write("headerPass.wrapper", c.file) : dir.File("missing");
    std::string text = "[fc]\nmax = 1\n";
    // A null key leaves the key out and "" writes it with an empty value; the results differ, no
    // entry against one empty entry.
    if (c.key) text += std::string("[vemor]\nheaderPass = \"") + c.key + "\"\n";
    auto r = l.Run(text);
    ASSERT_TRUE(r.ok()) << r.status().text();
    // The printed line cannot tell one empty entry from no entry, as both give "[]"; this
    // comparison does.
    EXPECT_EQ(r->HeaderPass, c.want);
    EXPECT_EQ(l.out.str(), c.line);
  }
  // A directory in place of the file is skipped like a missing file.
  Loader l;
  std::filesystem::create_directory(dir.File("adir"));
  l.header_pass_file = dir.File("adir");
  auto r = l.Run("[fc]\nmax = 1\n[vemor]\nheaderPass = \"a\"\n");
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(r->HeaderPass, ElementsAre("a"));
}

// All values become text. Floats are written without an exponent and without needless digits: 1e20
// gives a 1 with twenty zeros, 3.0 gives "3" and 1.5e-7 gives "0.00000015".
TEST(LoadTest, WrapperSectionIsFlattened) {
  Loader l;
  auto r = l.Run(R"(
[fc]
max = 1
[wrapper]
a = 1
b = 2.5
c = true
d = "text"
e = -7
f = 1e20
g = 0.1
h = 3.0
i = 1.5e-7
)");
  ASSERT_TRUE(r.ok()) << r.status().text();
  ASSERT_TRUE(r->UsrCfgData.has_value());
  std::map<std::string, std::string> want = {
      {"a", "1"},    {"b", "2.5"}, {"c", "true"},
      {"d", "text"}, {"e", "-7"},  {"f", "100000000000000000000"},
      {"g", "0.1"},  {"h", "3"},   {"i", "0.00000015"},
  };
  EXPECT_EQ(*r->UsrCfgData, want);
}

// The message ends in the type name and the key with nothing between them: "array" and "lst" make
// "arraylst", "table" and "sub" make "tablesub". A wrapper that is a plain value instead of a
// section counts as absent, not as an error.
TEST(LoadTest, WrapperSectionErrorsAndAbsence) {
  struct Case {
    const char* text;
    const char* err;  // nullptr: success without user configuration
  } cases[] = {
      {"[fc]\nmax = 1\n[wrapper]\nlst = [1, 2]\n", "invalid wrapper configure, type/key arraylst"},
      {"[fc]\nmax = 1\n[wrapper.sub]\nx = 1\n", "invalid wrapper configure, type/key tablesub"},
      {"[fc]\nmax = 1\n[wrapper]\nd = 1979-05-27\n", "invalid wrapper configure, type/key dated"},
      {"wrapper = 5\n[fc]\nmax = 1\n", nullptr},
      {"[fc]\nmax = 1\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Loader l;
    auto r = l.Run(c.text);
    if (c.err) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().text(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << r.status().text();
      EXPECT_FALSE(r->UsrCfgData.has_value());
    }
  }
}

// Keys are stored as "section.key". The entry top stands outside any section and is left out of
// the result.
TEST(LoadTest, UserConfigurationFile) {
  ScratchDir dir;
  const std::string usr = dir.Write("usr.toml", R"(
top = 1
[s]
k = "x"
n = 3
[t]
f = 0.5
)");
  Loader l;
  // The default mode would refuse the file.
  l.fw.mode = 0;
  auto r = l.Run("[fc]\nmax = 1\n[vemor]\nusrCfg = \"" + usr + "\"\n[wrapper]\nw = 1\n");
  ASSERT_TRUE(r.ok()) << r.status().text();
  ASSERT_TRUE(r->UsrCfgData.has_value());
  std::map<std::string, std::string> want = {{"s.k", "x"}, {"s.n", "3"}, {"t.f", "0.5"}};
  EXPECT_EQ(*r->UsrCfgData, want);  // "wrapper" of the service configuration is not read
  EXPECT_EQ(r->UsrCfg, usr);

  // An empty file gives an empty, present user configuration.
  const std::string empty = dir.Write("empty.toml", "");
  r = l.Run("[fc]\nmax = 1\n[vemor]\nusrCfg = \"" + empty + "\"\n");
  ASSERT_TRUE(r.ok()) << r.status().text();
  ASSERT_TRUE(r->UsrCfgData.has_value());
  EXPECT_THAT(*r->UsrCfgData, IsEmpty());
}

// A missing file, a file that does not parse and an unsuitable mode share one error text; modes -1
// and 7 fail although the file is well formed. An array of tables has an error of its own. Wrong
// values inside a section are named by type, section and key run together: "array", "s" and "k"
// make "arraysk".
TEST(LoadTest, UserConfigurationErrors) {
  ScratchDir dir;
  struct Case {
    const char* content;  // nullptr: no file
    int mode;
    std::string err;
  } cases[] = {
      {nullptr, 0, std::string(frame::ErrorGetUsrConfigure.text())},
      {"[s\n", 0, std::string(frame::ErrorGetUsrConfigure.text())},
      {"[s]\nk = 1\n", -1, std::string(frame::ErrorGetUsrConfigure.text())},
      {"[s]\nk = 1\n", 7, std::string(frame::ErrorGetUsrConfigure.text())},
      {"[[s]]\nk = 1\n", 0, std::string(frame::ErrorInvalidUsrCfg.text())},
      {"[s]\nk = [1]\n", 0, "invalid user configure, type/sec/key arraysk"},
      {"[s]\n[s.in]\nk = 1\n", 0, "invalid user configure, type/sec/key tablesin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    std::string path = c.content ? dir.Write("u.toml", c.content) : dir.File("none.toml");
    Loader l;
    l.fw.mode = c.mode;
    auto r = l.Run("[fc]\nmax = 1\n[vemor]\nusrCfg = \"" + path + "\"\n");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().text(), c.err);
  }
}

// Environment values win over the file. LOADER_RES_ABLE is a number: 0 or an empty text turns
// resources off, and even a negative number such as -2 turns them on. LOADER_RES_MEMLIMIT counts
// bytes, unlike the memory key: 1073741824 is taken as it is, where the key would say 1.
TEST(LoadTest, EnvironmentTable) {
  struct Case {
    std::map<std::string, std::string> env;
    std::function<void(const Settings&)> check;
  } cases[] = {
      {{{"LOADER_RES_ABLE", "0"}}, [](const Settings& s) { EXPECT_FALSE(s.ResourceAble); }},
      {{{"LOADER_RES_ABLE", "-2"}}, [](const Settings& s) { EXPECT_TRUE(s.ResourceAble); }},
      {{{"LOADER_RES_ABLE", ""}}, [](const Settings& s) { EXPECT_FALSE(s.ResourceAble); }},
      {{{"LOADER_RES_INDEXHOST", "ih"}, {"LOADER_RES_ATSHOST", "ah"}},
       [](const Settings& s) {
         EXPECT_EQ(s.ResIndexHost, "ih");
         EXPECT_EQ(s.ResAtsHost, "ah");
       }},
      {{{"LOADER_RES_BASEID", "4294967295"}},
       [](const Settings& s) { EXPECT_EQ(s.ResBaseId, 4294967295u); }},
      {{{"LOADER_RES_MEMLIMIT", "1073741824"}},
       [](const Settings& s) { EXPECT_EQ(s.ResMemLimit, 1073741824ull); }},
      {{{"LOADER_RES_CAPLIMIT", "0"}}, [](const Settings& s) { EXPECT_EQ(s.ResCapLimit, 0u); }},
      {{{"LOADER_RES_CHANNEL", "+3"}}, [](const Settings& s) { EXPECT_EQ(s.ResChannel, 3); }},
      {{{"LOADER_RES_TAGLIST", "a,,b"}},
       [](const Settings& s) { EXPECT_THAT(s.ResTagList, ElementsAre("a", "", "b")); }},
      {{{"LOADER_RES_TIMEOUT", "1500"}},
       [](const Settings& s) { EXPECT_EQ(s.ResPerTimeout, 1500); }},
      // no lower bound here: the detector applies its own
      {{{"CATCH_WRAPPER_DELAY_PERIOD", "0"}},
       [](const Settings& s) { EXPECT_EQ(s.WrapperDelayDetectPeriod, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.begin()->first + "=" + c.env.begin()->second);
    Loader l;
    l.env = c.env;
    // The file turns resources off and sets a period, so that env values show over them.
    auto r = l.Run("[fc]\nmax = 1\n[resource]\nable = false\n");
    ASSERT_TRUE(r.ok()) << r.status().text();
    c.check(*r);
  }
}

// Such a value stops Load with an error, where a wrongly typed key in the file falls back to its
// default. Blanks, unit suffixes, fractions and a lone sign are refused. The base id is unsigned,
// so "-1" is bad syntax, not out of range, and 4294967296 is 2^32, just past its largest value.
TEST(LoadTest, EnvironmentNumbersThatCannotBeRead) {
  struct Case {
    const char* name;
    const char* value;
    const char* reason;
  } cases[] = {
      {"LOADER_RES_ABLE", "true", "parsing \"true\": invalid syntax"},
      {"LOADER_RES_BASEID", "4294967296", "parsing \"4294967296\": value out of range"},
      {"LOADER_RES_BASEID", "-1", "parsing \"-1\": invalid syntax"},
      {"LOADER_RES_MEMLIMIT", "1G", "parsing \"1G\": invalid syntax"},
      {"LOADER_RES_CAPLIMIT", " 5", "parsing \" 5\": invalid syntax"},
      {"LOADER_RES_CHANNEL", "99999999999", "parsing \"99999999999\": value out of range"},
      {"LOADER_RES_TIMEOUT", "+", "parsing \"+\": invalid syntax"},
      {"CATCH_WRAPPER_DELAY_PERIOD", "1.5", "parsing \"1.5\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    Loader l;
    l.env[c.name] = c.value;
    auto r = l.Run("[fc]\nmax = 1\n");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().text(), std::string("env invalid with ") + c.reason + ", name:" + c.name +
                                     ", value:" + c.value);
  }
}

TEST(ConstructTest, FillsTheProcessSettingsAndServesProfiles) {
  SetSvcVersion("1.2.3");  // written by the engine service before Construct
  // Port 0 takes any free port, so tests running side by side do not collide; with no host key the
  // server binds to own_address.
  auto cfg = Cfg("[fc]\nmax = 4\n[vemor]\nsub = \"zz\"\n[pprof]\nable = true\nport = 0\n");
  FrameworkValues fw;
  fw.own_address = "127.0.0.1";
  fw.project = "proj";
  ASSERT_TRUE(Construct(*cfg, fw).ok());
  EXPECT_EQ(Get().Licence, 4);
  EXPECT_EQ(Get().EngSub, "zz");
  EXPECT_EQ(Get().CmdProject, "proj");
  // Set before Construct, so Construct has to keep it rather than replace the settings as a whole.
  EXPECT_EQ(Get().SvcVersion, "1.2.3");
  SetCatchSvcIP("10.0.0.1");
  EXPECT_EQ(Get().CatchSvcIP, "10.0.0.1");

  ASSERT_GT(ProfilingPort(), 0);
  httplib::Client client("127.0.0.1", ProfilingPort());
  auto res = client.Get("/debug/pprof/cmdline");
  // The result is empty when no connection came about, and it is dereferenced next.
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  StopProfiling();
  EXPECT_EQ(ProfilingPort(), 0);

  // Update accepts every pushed configuration and changes nothing.
  auto other = Cfg("[fc]\nmax = 9\n");
  EXPECT_TRUE(Update(*other));
  EXPECT_EQ(Get().Licence, 4);
}

// The capacity is missing, so Construct fails; the valid sub key of the same text must not get
// through to the settings.
TEST(ConstructTest, FailureLeavesTheSettingsAlone) {
  auto cfg = Cfg("[vemor]\nsub = \"qq\"\n");
  FrameworkValues fw;
  base::Status s = Construct(*cfg, fw);
  ASSERT_FALSE(s.ok());
  // Compares against the rejected value alone, because the settings may hold what an earlier test
  // stored, or the default if this test runs by itself.
  EXPECT_NE(Get().EngSub, "qq");
}

}  // namespace
}  // namespace vemor::conf
