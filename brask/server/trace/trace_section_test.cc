/*
 * Runs SetUpTracing on small configuration files and observes it from three sides: the returned
 * status, the process-wide tracing switch, and the lines sent to the standard logger. Each run
 * gets its own tracing library object, whose recorded service name tells whether the start went
 * through. The logger output and the switch are process-wide, so the tests put them back before
 * they end.
 */
#include "brask/server/trace/trace_section.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brask/utils/std_logger.h"
#include "brask/utils/trace.h"
#include "test/support/temp_dir.h"

namespace brask::server {
namespace {

// The caller's text has to open its own table, since it follows [svc]. The temporary stream closes
// the file before NewCfg opens it, and the directory goes away on return.
std::shared_ptr<utils::Configure> Config(const std::string& text) {
  const test::TempDir tmp("trace_section_cfg");  // the configuration is read at once
  const std::string path = tmp.path() + "/svc.toml";
  std::ofstream(path) << "[svc]\nhost = \"127.0.0.1\"\n" << text;
  auto cfg = utils::NewCfg(0, {utils::WithCfgName(path)});
  EXPECT_TRUE(cfg.ok()) << cfg.status().text();
  return *cfg;
}

TEST(TraceSectionTest, AbleDecides) {
  const test::TempDir tmp("trace_section");
  const std::string spill = tmp.path() + "/spill";
  // Keeps the spill directory inside the temporary one for the cases that start the library; the
  // default is /log/spill.
  const std::string spillKey = "spill = \"" + spill + "\"\n";
  struct Case {
    std::string section;
    // Where able is 0, 1 or 2, this is the opposite of switch_after, so a call that failed to set
    // the switch would be noticed. For -1 both are false, which shows that the switch was not
    // turned on.
    bool switch_before;
    bool switch_after;
    std::vector<std::string> lines;  // line endings after the date
    std::string err;
    bool started;
  } cases[] = {
      {"[trace]\n" + spillKey,
       false,
       true,
       {"fn:AbleTrace,able:true\n",
        "fn:InitTracer,TracerOption:{dump:false deliver:true b:4 log:<nil> spill:" + spill +
            " buffer:100000 batch:100 linger:5 spillAble:true watchAble:false watchPort:12331 "
            "MaxSpillContentSize:1 LowLoadSleepTs:100 svcIp:10.1.2.3 svcPort:5090 svcName:svc "
            "bcluster:3s idc:dz abandon:false}\n"},
       "",
       true},
      {"[trace]\nable = -1\n", false, false, {}, "", false},
      {"[trace]\nable = 0\n", true, false, {"fn:AbleTrace,able:false\n"}, "", false},
      {"[trace]\nable = 2\ndeliver = 1\n", true, false, {"fn:AbleTrace,able:false\n"}, "", false},
      {"[trace]\nable = 1\ndeliver = 0\n" + spillKey,
       false,
       true,
       {"fn:AbleTrace,able:true\n",
        "fn:InitTracer,TracerOption:{dump:false deliver:false b:4 log:<nil> spill:" + spill +
            " buffer:100000 batch:100 linger:5 spillAble:true watchAble:false watchPort:12331 "
            "MaxSpillContentSize:1 LowLoadSleepTs:100 svcIp:10.1.2.3 svcPort:5090 svcName:svc "
            "bcluster:3s idc:dz abandon:false}\n"},
       "",
       true},
      {"[trace]\nable = 1\ndeliver = 2\ndump = 1\nbackend = 3\nbcluster = \"bj\"\n" + spillKey,
       false,
       true,
       {"fn:AbleTrace,able:true\n",
        "fn:InitTracer,TracerOption:{dump:true deliver:false b:3 log:<nil> spill:" + spill +
            " buffer:100000 batch:100 linger:5 spillAble:true watchAble:false watchPort:12331 "
            "MaxSpillContentSize:1 LowLoadSleepTs:100 svcIp:10.1.2.3 svcPort:5090 svcName:svc "
            "bcluster:bj idc:dz abandon:false}\n"},
       "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    std::vector<std::string> printed;
    // The callback holds a reference to printed, so the output is reset below before printed goes
    // out of scope.
    utils::loggerStd().SetOutput([&](std::string_view l) { printed.emplace_back(l); });
    utils::SetEnableTrace(c.switch_before);
    // A new library for each case starts with an empty service name, so a start in one case cannot
    // pass for a start in the next.
    korrin::vrindle::Library lib;
    auto cfg = Config(c.section);
    base::Status st = SetUpTracing(*cfg, {"svc", "10.1.2.3", 5090, nullptr, &lib});
    utils::loggerStd().SetOutput(nullptr);
    EXPECT_EQ(st.text(), c.err);
    EXPECT_EQ(utils::TraceEnabled(), c.switch_after);
    // Stops the test on a count mismatch, because the loop below indexes c.lines by the printed
    // lines.
    ASSERT_EQ(printed.size(), c.lines.size());
    for (size_t i = 0; i < printed.size(); ++i)
      EXPECT_TRUE(printed[i].ends_with(c.lines[i])) << printed[i];
    EXPECT_EQ(!lib.onceServiceName().empty(), c.started);  // set only by a start that passes
    if (c.started) {
      EXPECT_EQ(lib.oncePort(), "5090");
      EXPECT_EQ(lib.onceServiceName(), "svc");
      EXPECT_EQ(lib.settings().DumpEnable, c.section.find("dump = 1") != std::string::npos);
    }
  }
  // The switch belongs to the process, and the last value set by a case would otherwise carry over
  // into later tests.
  utils::SetEnableTrace(true);
}

TEST(TraceSectionTest, LibraryRefusalStopsTheStart) {
  std::vector<std::string> printed;
  utils::loggerStd().SetOutput([&](std::string_view l) { printed.emplace_back(l); });
  korrin::vrindle::Library lib;
  auto cfg = Config("[trace]\nable = 1\ndeliver = 0\nhost = \"h\"\nport = 9\n");
  // The service's own port, 1234567, is beyond the 65535 limit for TCP ports. The expected text
  // shows port:9 because the message reports the section's port.
  base::Status st = SetUpTracing(*cfg, {"svc", "10.1.2.3", 1234567, nullptr, &lib});
  utils::loggerStd().SetOutput(nullptr);
  EXPECT_EQ(st.text().rfind("InitTracer failed -> able:true,ip:h,port:9,backend:4,deliver:false,"
                            "dump:false -> traceErr:",
                            0),
            0u)
      << st.text();
  // A refused start must leave no service name recorded in the library.
  EXPECT_EQ(lib.onceServiceName(), "");
  utils::SetEnableTrace(true);
}

}  // namespace
}  // namespace brask::server
