/*
 * Checks the configuration object through its public calls, with files written into a temporary
 * directory or texts held in memory. Lookups run against a file text and a defaults text whose
 * keys are chosen so that a table of rows can show which of the two answered and with which error.
 * Further cases cover failed set-up, section listing, edits, pushes, option records and a push
 * that arrives before Load. Centre mode is tested only up to its refusals, so no discovery service
 * is needed.
 */
#include "brask/utils/config.h"

#include <gtest/gtest.h>

#include "brask/utils/find_manger.h"
#include "test/support/temp_dir.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace brask::utils {
namespace {

namespace fs = std::filesystem;

// The top-level keys have to come before [svc], since TOML assigns a key to the header above it.
// port appears both at the top and in svc, so mixing them up would show: 1 against 8080.
constexpr char kFile[] = R"(
top = "plain"
port = 1

[svc]
port = 8080
half = 0.5
hundred = 100.0
onehalf = 1.5
name = "vopras"
flag = true
numtext = "42"
badnum = "4x"
neg = "-17"
plus = "+5"
list = [1, 2]
when = 1979-05-27T07:32:00Z
only_file = "f"

[both]
k = "file"
b = true

[[servers]]
ip = "a"
)";

// Some keys overlap with the file on purpose: badnum = 7 stands behind the unusable "4x", and
// both.k shows which text wins. flag, name and list are absent, so a refused kind in the file ends
// as not found.
constexpr char kDefaults[] = R"(
[svc]
flag2 = false
badnum = 7
fromdef = "d"
badtext = "zz"
huge = "99999999999999999999"
ratio = 2.5

[both]
k = "defaults"
b = false
onlydef = 3

[defsec]
x = 1
)";

// A configuration file in the case's own directory.
fs::path TestFile(const test::TempDir& dir, const std::string& stem) {
  return fs::path(dir.path()) / (stem + ".toml");
}

// The unnamed stream is destroyed at the end of its statement, so the file is flushed and closed
// before NewCfg opens it. A failed set-up records a test failure and returns null.
std::shared_ptr<Configure> Make(const test::TempDir& dir, const char* file, const char* def) {
  auto path = TestFile(dir, "config_test");
  std::ofstream(path, std::ios::trunc) << file;
  auto c = NewCfg(kCfgNative, {WithCfgName(path.string()), WithCfgDefault(def)});
  EXPECT_TRUE(c.ok()) << c.status().text();
  return c.ok() ? *c : nullptr;
}

// One row per lookup: getter, section, key, and the value or error text wanted.
struct GetCase {
  const char* getter;
  const char* s;
  const char* k;
  const char* want;  // value as text (bool as "true"/"false")
  bool ok;
};

// For a failing string, int or bool row, want is the error of the defaults stage. For example,
// servers.ip is refused in the file as a wrong type, but the defaults have no servers, so the row
// expects not found.
constexpr GetCase kGets[] = {
    {"string", "svc", "port", "8080", true},
    {"string", "svc", "half", "5E-01", true},
    {"string", "svc", "hundred", "1E+02", true},
    {"string", "svc", "onehalf", "1.5E+00", true},
    {"string", "svc", "name", "vopras", true},
    // A wrong kind in the file: the defaults stage answers, with its own outcome.
    {"string", "both", "b", "invalied type", false},
    {"string", "svc", "flag", "can't find secet&key", false},
    {"string", "svc", "list", "can't find secet&key", false},
    {"string", "svc", "when", "can't find secet&key", false},
    {"string", "svc", "ratio", "2.5E+00", true},  // only in the defaults
    {"string", "both", "k", "file", true},        // the file wins
    {"string", "both", "onlydef", "3", true},
    {"string", "svc", "missing", "can't find secet&key", false},
    {"string", "nosec", "k", "can't find secet&key", false},
    {"string", "top", "k", "can't find secet&key", false},       // not a table; defaults lack it
    {"string", "servers", "ip", "can't find secet&key", false},  // a list of tables
    {"int", "svc", "port", "8080", true},
    {"int", "svc", "numtext", "42", true},
    {"int", "svc", "neg", "-17", true},
    {"int", "svc", "plus", "5", true},
    {"int", "svc", "badnum", "7", true},  // "4x" fails, the defaults answer
    {"int", "svc", "half", "can't find secet&key", false},
    {"int", "both", "b", "invalied type", false},
    {"int", "svc", "name", "can't find secet&key", false},  // "vopras" fails; defaults lack it
    {"int", "defsec", "x", "1", true},
    {"int", "svc", "badtext", "parsing \"zz\": invalid syntax", false},  // the conversion's error
    {"int", "svc", "huge", "parsing \"99999999999999999999\": value out of range", false},
    {"int64", "svc", "port", "8080", true},
    {"int64", "svc", "missing", "invalied Configure in read svc=>missing", false},
    {"int64", "fc", "max", "invalied Configure in read fc=>max", false},
    {"bool", "svc", "flag", "true", true},
    {"bool", "svc", "flag2", "false", true},
    {"bool", "svc", "name", "can't find secet&key", false},
    {"bool", "both", "k", "invalied type", false},
};

TEST(ConfigTest, GettersAnswerFromTheFileThenTheDefaults) {
  const test::TempDir tmp("config_test");
  auto c = Make(tmp, kFile, kDefaults);
  ASSERT_NE(c, nullptr);
  for (const auto& tc : kGets) {
    SCOPED_TRACE(std::string(tc.getter) + " " + tc.s + "." + tc.k);
    std::string got;
    bool ok = false;
    std::string g = tc.getter;
    if (g == "string") {
      auto r = c->GetString(tc.s, tc.k);
      ok = r.ok();
      got = ok ? *r : r.status().text();
    } else if (g == "int") {
      auto r = c->GetInt(tc.s, tc.k);
      ok = r.ok();
      got = ok ? std::to_string(*r) : r.status().text();
    } else if (g == "int64") {
      auto r = c->GetInt64(tc.s, tc.k);
      ok = r.ok();
      got = ok ? std::to_string(*r) : r.status().text();
    } else {
      auto r = c->GetBool(tc.s, tc.k);
      ok = r.ok();
      got = ok ? (*r ? "true" : "false") : r.status().text();
    }
    EXPECT_EQ(ok, tc.ok);
    EXPECT_EQ(got, tc.want);
  }
}

TEST(ConfigTest, WithoutDefaultsAMissingKeyIsTheInvalidConfigureError) {
  const test::TempDir tmp("config_test");
  // Both texts leave the object without a defaults table, the first by being skipped and the
  // second by failing to parse, so the same errors are expected.
  for (const char* def : {"", "not [valid toml"}) {  // a broken defaults text is ignored
    SCOPED_TRACE(def);
    auto c = Make(tmp, kFile, def);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetString("svc", "missing").status().text(),
              "invalied Configure in read svc=>missing");
    EXPECT_EQ(c->GetInt("svc", "badnum").status().text(), "invalied Configure in read svc=>badnum");
    EXPECT_EQ(c->GetString("svc", "flag").status().text(), "invalied Configure in read svc=>flag");
    EXPECT_EQ(*c->GetString("svc", "name"), "vopras");
  }
  // Only the file table: its own stage errors show where no defaults table exists at all.
  auto only = newBytesReader("top = 1\n[svc]\nflag = true\n");
  ASSERT_TRUE(only.ok());
  // The file stage refuses the boolean as a wrong type, yet the caller doesn't get that text: the
  // null defaults table has the last word.
  EXPECT_EQ((*only)->GetString("svc", "flag").status().text(),
            "invalied Configure in read svc=>flag");
}

TEST(ConfigTest, EmptyTextAnswersFromTheDefaults) {
  const test::TempDir tmp("config_test");
  auto c = Make(tmp, "", kDefaults);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(*c->GetString("both", "k"), "defaults");
  EXPECT_TRUE(c->GetSecs().empty());
  EXPECT_EQ(c->GetSection("defsec")->as_table()->size(), 1u);
}

TEST(ConfigTest, SetUpFailures) {
  auto missing = NewCfg(kCfgNative, {WithCfgName("/nonexistent/dir/x.toml")});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().text(), "open /nonexistent/dir/x.toml: no such file or directory");

  auto bad = newBytesReader("[svc\nport = 1");
  ASSERT_FALSE(bad.ok());
  // Only the start is compared, since the rest is the TOML library's own description and could
  // change with it.
  EXPECT_EQ(bad.status().text().rfind("toml: line 1", 0), 0u) << bad.status().text();

  auto mode3 = NewCfg(3, {WithCfgName("x")});
  ASSERT_FALSE(mode3.ok());
  EXPECT_EQ(mode3.status().text(), "NewCfg | CfgMode Not Support");
  EXPECT_EQ(CfgModeString(3), "Invalid-CfgMode");
  EXPECT_EQ(CfgModeString(0), "Native");
  EXPECT_EQ(CfgModeString(1), "Centre");
  EXPECT_EQ(CfgModeString(2), "Custom");
}

TEST(ConfigTest, CustomModeReadsALocalFile) {
  const test::TempDir tmp("config_test");
  auto path = TestFile(tmp, "config_custom");
  std::ofstream(path, std::ios::trunc) << "[a]\nb = 1\n";
  auto opt = NewCfgOption({WithCfgName(path.string())});
  auto c = NewCfg(kCfgCustom, opt);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*(*c)->GetInt("a", "b"), 1);
  EXPECT_EQ(opt->mode, kCfgCustom);  // written into the shared option
  // The object holds the caller's record itself, not a copy, so later changes to opt show through
  // it.
  EXPECT_EQ(&(*c)->Option(), opt.get());
}

TEST(ConfigTest, SectionsAndObjects) {
  const test::TempDir tmp("config_test");
  auto c = Make(tmp, kFile, kDefaults);
  auto secs = c->GetSecs();
  // The names come in no promised order, so they are sorted before comparing. servers is included
  // because a list of tables counts as a section; defsec isn't, as it exists only in the defaults.
  std::sort(secs.begin(), secs.end());
  EXPECT_EQ(secs, (std::vector<std::string>{"both", "servers", "svc"}));
  toml::table top = c->GetTopSecs();
  EXPECT_EQ(top.size(), 2u);
  EXPECT_EQ(top["top"].value_or(std::string()), "plain");
  EXPECT_EQ(top["port"].value_or(0), 1);

  auto list = c->GetAsObject("svc", "list");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->as_array()->size(), 2u);
  EXPECT_NE(c->GetAsObject("both", "onlydef"), nullptr);  // from the defaults
  EXPECT_EQ(c->GetAsObject("svc", "nothing"), nullptr);
  EXPECT_NE(c->GetSection("servers"), nullptr);
  EXPECT_NE(c->GetSection("defsec"), nullptr);
  EXPECT_EQ(c->GetSection("nosuch"), nullptr);
}

TEST(ConfigTest, SetAsObjectReplacesOnlyExistingKeys) {
  const test::TempDir tmp("config_test");
  auto c = Make(tmp, kFile, kDefaults);
  // Holding the old snapshot across the edit lets the check below prove that the edit worked on a
  // copy: it still reads 8080 after the object answers 9090.
  auto before = c->snapshot();
  EXPECT_TRUE(c->SetAsObject("svc", "port", 9090).ok());
  EXPECT_EQ(*c->GetInt("svc", "port"), 9090);
  EXPECT_EQ((*before->table["svc"]["port"].value<int64_t>()), 8080);  // published snapshot kept
  // A missing key and a missing section give different texts: the section check comes first and
  // treats an absent section like top, which isn't a table.
  EXPECT_EQ(c->SetAsObject("svc", "newkey", 1).text(), "can't find secet&key");
  EXPECT_EQ(c->SetAsObject("nosec", "port", 1).text(), "invalied type");
  EXPECT_EQ(c->SetAsObject("top", "port", 1).text(), "invalied type");
}

TEST(ConfigTest, PushedFileReplacesTextAndTableTogether) {
  const test::TempDir tmp("config_test");
  int calls = 0;
  bool verdict = true;
  auto path = TestFile(tmp, "config_push");
  std::ofstream(path, std::ios::trunc) << "[a]\nv = 1\n";
  // The callback expects v = 2 on each call, so an accepted push in this test has to carry that
  // value. The first file has v = 1, which shows that the callback runs after the swap.
  auto c = NewCfg(kCfgNative, {WithCfgName(path.string()), WithCfgCB([&](Configure& cfg) {
                                 ++calls;
                                 EXPECT_EQ(*cfg.GetInt("a", "v"), 2);  // already in place
                                 return verdict;
                               })});
  ASSERT_TRUE(c.ok());
  Configure& cfg = **c;
  EXPECT_TRUE(cfg.OnConfigFileChanged("[a]\nv = 2\n"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(cfg.GetRawCfg(), "[a]\nv = 2\n");

  EXPECT_FALSE(cfg.OnConfigFileChanged("[a\nv = 3"));  // bad TOML: nothing changes
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(*cfg.GetInt("a", "v"), 2);
  EXPECT_EQ(cfg.GetRawCfg(), "[a]\nv = 2\n");

  verdict = false;  // the callback's verdict is the result
  // The extra key w shows that the new text was published although the callback returned false.
  EXPECT_FALSE(cfg.OnConfigFileChanged("[a]\nv = 2\nw = 1\n"));
  EXPECT_EQ(*cfg.GetInt("a", "w"), 1);

  EXPECT_TRUE(cfg.OnConfigFilesAdded());
  EXPECT_TRUE(cfg.OnConfigFilesRemoved());
  cfg.OnError("svc.toml", 0, "gone");
  EXPECT_EQ(cfg.LastError().file_name, "svc.toml");
  EXPECT_EQ(cfg.LastError().err_msg, "gone");
}

TEST(ConfigTest, OptionHelpers) {
  const test::TempDir tmp("config_test");
  auto opt = NewCfgOption(
      {WithCfgName("svc.toml"), WithCfgDefault("d"), WithCfgPrj("p"), WithCfgGroup("g"),
       WithCfgService("s"), WithCfgVersion("1.0"), WithCfgURL("http://c"), WithCfgSvcIp("1.2.3.4"),
       WithCfgCachePath("/c"), WithCfgCacheConfig(true), WithCfgCacheService(true),
       WithCfgTick(std::chrono::seconds(5)), WithCfgSessionTimeOut(std::chrono::seconds(6))});
  // NewCfg would refuse 3, but a bare record takes it, which lets String print the name for an
  // unknown mode.
  opt->mode = 3;
  EXPECT_EQ(opt->String(),
            "name:svc.toml,def:d,prj:p,group:g,srv:s,ver:1.0,url:http://c,mode:Invalid-CfgMode");
  EXPECT_EQ(opt->svc_ip, "1.2.3.4");
  EXPECT_TRUE(opt->cache_config && opt->cache_service);
  EXPECT_EQ(opt->tick, std::chrono::seconds(5));
  opt->SetDef(false, false, "/d", "uuid-1");
  EXPECT_EQ(opt->uuid, "uuid-1");
  EXPECT_FALSE(opt->cache_config);
  opt->SetLocalIp("10.0.0.1");

  auto c = newBytesReader("");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->GetSvcPort(), "");  // bytes reader: empty option
  auto path = TestFile(tmp, "config_opt");
  std::ofstream(path, std::ios::trunc) << "";
  opt->name = path.string();
  opt->mode = 0;
  // The default text "d" set above isn't valid TOML. The constructor drops it, so set-up still
  // succeeds, and the empty file parses as an empty table.
  auto n = NewCfg(kCfgNative, opt);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ((*n)->GetSvcPort(), "uuid-1");  // port 0: the uuid
  EXPECT_EQ((*n)->GetLocalIp(), "10.0.0.1");
  // GetSvcPort reads the shared record on each call, so a port set after construction now takes
  // the place of the uuid.
  opt->svc_port = 8080;
  EXPECT_EQ((*n)->GetSvcPort(), "8080");
}

// A reader over one text, for objects set up as the centre mode does (subscribe, then Load).
class TextReader final : public CfgReader {
 public:
  explicit TextReader(std::string text) : text_(std::move(text)) {}
  base::Result<std::string> Read(const std::string&) override { return text_; }

 private:
  std::string text_;
};

TEST(ConfigTest, PushBeforeSetUpIsKept) {
  // The subscription fetched v = 1; a push of v = 2 arrived before the set-up read the fetched
  // text. The newer push must stay.
  auto opt = NewCfgOption({WithCfgName("svc.toml"), WithCfgDefault("[d]\nk = 7\n")});
  // Create parses the defaults but reads nothing, so the object can take a push at this point
  // while the reader still holds v = 1.
  auto c = Configure::Create(opt, std::make_shared<TextReader>("[a]\nv = 1\n"));
  ASSERT_TRUE(c->OnConfigFileChanged("[a]\nv = 2\n"));
  // Load reads v = 1, finds a snapshot in place and leaves it, and still reports success.
  ASSERT_TRUE(c->Load().ok());
  EXPECT_EQ(*c->GetInt("a", "v"), 2);
  EXPECT_EQ(c->GetRawCfg(), "[a]\nv = 2\n");
  EXPECT_EQ(*c->GetInt("d", "k"), 7);  // defaults in place from the start
  // Without a push the fetched text is taken.
  auto plain = Configure::Create(opt, std::make_shared<TextReader>("[a]\nv = 1\n"));
  ASSERT_TRUE(plain->Load().ok());
  EXPECT_EQ(*plain->GetInt("a", "v"), 1);
}

TEST(ConfigTest, CentreRefusalsWithoutAManager) {
  const test::TempDir tmp("config_test");
  // Mode 1 with no manager in the option and no companion URL: the discovery client's 10001.
  auto opt = NewCfgOption({WithCfgName("svc.toml"), WithCfgPrj("p"), WithCfgGroup("g")});
  auto c = NewCfg(kCfgCentre, opt);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().code(), 10001) << c.status().text();
  EXPECT_EQ(opt->fm, nullptr);
  // Called directly, without NewCfg making a manager first, this step refuses an option whose fm
  // is null.
  EXPECT_EQ(NewCentreWithPelkin(opt).status(), ECFGINVALREADER());

  auto native = Make(tmp, kFile, "");
  // The copy has the same identity and mode 0, so it passes the identity check and is refused for
  // not being centre mode. Changing group makes the first check fail, which gives the other text.
  auto other = std::make_shared<CfgOption>(native->Option());
  EXPECT_EQ(native->GenNewCfg(other).status().text(), "NewCfg | CfgMode Not Support");
  other->group = "other";
  EXPECT_EQ(native->GenNewCfg(other).status().text(), "GenNewCfg | CfgMode Not Support");
}

}  // namespace
}  // namespace brask::utils
