// The C API test's scratch directory: a test::TempDir, removed with its content when the
// program ends.
#include <unistd.h>

#include "test/support/temp_dir.h"

extern "C" int rulk_c_test_enter_dir(void) {
  static ::test::TempDir dir("rulk_c_test");
  return !dir.path().empty() && ::chdir(dir.path().c_str()) == 0 ? 0 : -1;
}
