/*
 * Checks the pattern matcher against a table of cases, and the child process wrapper by running
 * small system programs and looking at their output, exit status and way of ending.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "test/support/child_process.h"
#include "test/support/like.h"
#include "test/support/temp_dir.h"

namespace test {
namespace {

ChildProcess::Options Program(std::vector<std::string> argv) {
  ChildProcess::Options o;
  o.argv = std::move(argv);
  return o;
}

// The text "a#" does not match the pattern "a#", because '#' in a pattern demands a digit.
TEST(LikeTest, Patterns) {
  struct Case {
    const char* s;
    const char* p;
    bool want;
  } cases[] = {
      {"", "", true},
      {"a", "", false},
      {"", "*", true},
      {"2024/01/02 x", "####/##/## *", true},
      {"2024/1/02 x", "####/##/## *", false},
      {"abc", "a*c", true},
      {"abd", "a*c", false},
      {"a#", "a#", false},
      {"a1b2", "*#*#", true},
      {"ab", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Like(c.s, c.p), c.want) << c.s << " ~ " << c.p;
}

TEST(ChildProcessTest, EnvironmentOutputAndExitStatus) {
  // Set in the parent, so that the output shows that an entry in o.env wins over an inherited one.
  setenv("SUPPORT_TEST_OLD", "inherited", 1);
  const TempDir tmp("child_out");
  const std::string out = tmp.path() + "/out";
  ChildProcess::Options o;
  o.argv = {"/bin/sh", "-c", "echo $SUPPORT_TEST_OLD $SUPPORT_TEST_NEW; pwd; exit 3"};
  o.env = {"SUPPORT_TEST_OLD=replaced", "SUPPORT_TEST_NEW=added"};
  o.cwd = "/";
  o.stdout_path = out;
  ChildProcess p(o);
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.Wait(), 3);
  EXPECT_EQ(ReadFile(out), "replaced added\n/\n");
}

TEST(ChildProcessTest, StdinPipeAndStop) {
  ChildProcess::Options o;
  o.argv = {"/bin/cat"};
  o.stdout_path = "/dev/null";
  o.stdin_pipe = true;
  ChildProcess cat(o);
  ASSERT_TRUE(cat.started());
  // cat still waits for input here, because the pipe's write end is open.
  EXPECT_FALSE(cat.Ended());
  cat.CloseStdin();  // cat ends at the end of its input
  EXPECT_EQ(cat.Wait(), 0);

  // Sleeps far longer than the 5 seconds given to Stop, so it cannot end by itself in that time.
  ChildProcess sleeper(Program({"/bin/sleep", "30"}));
  ASSERT_TRUE(sleeper.started());
  sleeper.Stop(std::chrono::seconds(5));
  EXPECT_TRUE(sleeper.Ended());
  EXPECT_EQ(sleeper.Wait(), -1);  // ended by a signal

  ChildProcess missing(Program({"/nonexistent/program"}));
  // Accepts both outcomes: a child that started but could not run the program gives 127, a failed
  // start gives -1.
  EXPECT_EQ(missing.Wait(std::chrono::milliseconds(1)), missing.started() ? 127 : -1);
}

}  // namespace
}  // namespace test
