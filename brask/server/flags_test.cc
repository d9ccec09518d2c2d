/*
 * Checks the flag registry and the boot configuration check that flags can complete. The parsing
 * tests build their own flag sets, so they share no state. The usage test works on the
 * process-wide set and adds a flag to it, which stays registered for whatever runs later in the
 * same process. The boot tests start from a complete or an empty configuration and compare the
 * exact error and warning texts.
 */
#include "brask/server/flags.h"

#include <gtest/gtest.h>

#include "brask/server/boot_config.h"

namespace brask::server {
namespace {

TEST(FlagSetTest, ValueForms) {
  FlagSet f("prog");
  int64_t* m = f.Int("m", -1, "mode");
  std::string* c = f.String("c", "", "cfgName");
  std::string* dc = f.String("dc", "", "default cfgName");
  bool* v = f.Bool("v", false, "version");
  // One line covers a separate value, an equals sign with two dashes, a value that itself holds an
  // equals sign, and a bare boolean.
  ASSERT_TRUE(f.Parse({"-m", "0", "--c=svc.toml", "--dc", "x=1", "-v", "rest", "-s"}).ok());
  EXPECT_EQ(*m, 0);
  EXPECT_EQ(*c, "svc.toml");
  EXPECT_EQ(*dc, "x=1");
  EXPECT_TRUE(*v);  // "rest" ends the flags: "-s", not registered, is not read as one

  FlagSet g("prog");
  std::string* e = g.String("c", "d", "");
  // The default is "d", so an empty result shows that "-c=" really stored an empty value.
  ASSERT_TRUE(g.Parse({"-c=", "--", "-x"}).ok());
  EXPECT_EQ(*e, "");  // "-c=" gives an empty value; "--" ends the flags before "-x"
}

TEST(FlagSetTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-c"}, "flag needs an argument: -c"},
      {{"-m", "zero"}, "invalid value \"zero\" for flag -m: parse error"},
      {{"-m="}, "invalid value \"\" for flag -m: parse error"},
      {{"---m"}, "bad flag syntax: ---m"},
      {{"-h"}, "help requested"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    // A fresh set for each case keeps values and registrations from leaking into the next one.
    FlagSet f("prog");
    f.Int("m", -1, "");
    f.String("c", "", "");
    base::Status st = f.Parse(tc.args);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.text(), tc.want);
  }
}

// The usage text is taken before "plugin" is added, so the first checks see just what CommandLine
// registers itself.
TEST(FlagSetTest, ServerFlagsAndUsage) {
  const std::string usage = CommandLine().Usage();
  for (const char* line :
       {"  -m int\n    \t0、1、2 refer to Native、Centre、Custom (default -1)\n",
        "  -c string\n    \tcfgName\n", "  -dc string\n    \tdefault cfgName\n",
        "  -p string\n    \tProject\n", "  -g string\n    \tGroup\n",
        "  -s string\n    \tService\n", "  -u string\n    \tCompanionUrl\n",
        // deployment verification overrides, there from the start
        "  -bvtProject string\n    \tbvtProject\n", "  -bvtTimeout int\n    \tbvtTimeout,unit:ms\n",
        "  -bvtAsync int\n    \tbvt async,1:true,2:false (default -1)\n",
        "  -bvtCb string\n    \tbvt callback\n",
        "  -bvtServiceAddress string\n    \tbvtServiceAddress\n"})
    EXPECT_NE(usage.find(line), std::string::npos) << line;
  // A service extends the same registry with its own flags.
  std::string* plugin = CommandLine().String("plugin", "c", "plugin kind");
  // Nothing has been parsed here, so the pointer still shows the default.
  EXPECT_EQ(*plugin, "c");
  EXPECT_NE(CommandLine().Usage().find("  -plugin string\n    \tplugin kind (default \"c\")\n"),
            std::string::npos);
}

// A configuration with every required name present, so that a test can remove one and know which
// gap caused the error.
BootConfig Named() {
  BootConfig bc;
  bc.CfgMode = 0;
  bc.CfgData.CfgName = "a.toml";
  bc.CfgData.Service = "s";
  bc.CfgData.Project = "p";
  bc.CfgData.Group = "g";
  bc.CfgData.CompanionUrl = "u";
  return bc;
}

// Each case removes one name from a complete configuration. The flags stay at their defaults and
// do not fill the gap, so the error must name the field that was dropped.
TEST(BcCheckTest, EachMissingRequiredNameIsNamed) {
  struct Case {
    void (*drop)(BootConfig&, BootFlags&);
    std::string want;
  } cases[] = {
      {[](BootConfig& b, BootFlags&) { b.CfgMode = -1; },
       "can't find cfgmode in preset and command params"},
      {[](BootConfig& b, BootFlags&) { b.CfgData.CfgName = ""; },
       "can't find cfgname in preset and command params"},
      {[](BootConfig& b, BootFlags&) { b.CfgData.Service = ""; },
       "can't find service in preset and command params"},
      {[](BootConfig& b, BootFlags&) { b.CfgData.Project = ""; },
       "can't find project in preset and command params"},
      {[](BootConfig& b, BootFlags&) { b.CfgData.Group = ""; },
       "can't find group in preset and command params"},
      {[](BootConfig& b, BootFlags&) { b.CfgData.CompanionUrl = ""; },
       "can't find companionurl in preset and command params"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    BootConfig bc = Named();
    BootFlags flags;
    tc.drop(bc, flags);
    BcCheckResult r = bcCheck(bc, flags);
    ASSERT_FALSE(r.err.ok());
    EXPECT_EQ(r.err.text(), tc.want);
  }
}

// Seven flag values meet an empty configuration. The fields are given by position, so their order
// must follow BootFlags.
TEST(BcCheckTest, FlagsFillWhatIsMissingAndTheLastWarningWins) {
  BootFlags flags{0, "f.toml", "x = 1", "fp", "fg", "fs", "fu"};
  BcCheckResult r = bcCheck(BootConfig{}, flags);
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.bc.CfgMode, 0);
  EXPECT_EQ(r.bc.CfgData.CfgName, "f.toml");
  EXPECT_EQ(r.bc.CfgData.CfgDefault, "x = 1");
  EXPECT_EQ(r.bc.CfgData.Service, "fs");
  // No flag above carries these two values; they are defaults.
  EXPECT_EQ(r.bc.CfgData.ApiVersion, "1.0.0");
  EXPECT_EQ(r.bc.CfgData.CachePath, ".");
  // Several fields came from flags, yet one warning is left, the one for the companion URL.
  EXPECT_EQ(r.warning, "warning ->: the companionurl use the command params instead of preset.");

  // Fields given in the boot configuration win over the flags, and give no warning.
  BcCheckResult named = bcCheck(Named(), flags);
  ASSERT_TRUE(named.err.ok());
  EXPECT_EQ(named.bc.CfgData.Service, "s");
  EXPECT_EQ(named.warning, "");
}

}  // namespace
}  // namespace brask::server
