// The real status file "/brask_status/recording" (shared with every test that starts a server).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "brask/utils/host.h"

namespace brask::utils {
namespace {

TEST(StatusFileTest, FlushStatusWritesThePhase) {
  flushStatus("brask_initializing");
  flushStatus("brask_done");
  std::ifstream in("/brask_status/recording");
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "brask_done");
}

}  // namespace
}  // namespace brask::utils
