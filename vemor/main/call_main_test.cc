// vemor_call's command line: without arguments, or with a bad one, it lists its flags on
// standard error and exits with status 2 without sending anything.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

struct CallRun {
  int status = -1;
  std::string out;  // standard output and error together
};

CallRun Call(const std::string& args) {
  CallRun r;
  const std::string cmd = std::string(VEMOR_CALL) + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(VemorCallTest, BadOrMissingArgumentsListTheFlags) {
  // -addr names a port where nothing listens: a request that was sent would fail with 1.
  for (const char* args :
       {"", "-bogus 1", "-addr 127.0.0.1:1 -op", "-param novalue", "-header novalue"}) {
    SCOPED_TRACE(args);
    const CallRun r = Call(args);
    EXPECT_EQ(r.status, 2) << r.out;
    for (const char* flag : {"-addr", "-op", "-seq", "-handle", "-version", "-state", "-status",
                             "-text", "-param", "-wait", "-sync", "-header"}) {
      EXPECT_NE(r.out.find(flag), std::string::npos) << flag;
    }
    EXPECT_EQ(r.out.find("call failed"), std::string::npos) << r.out;
  }
}

}  // namespace
