// The built libombrel.so as the dispatcher sees it: what it exports and needs, and that its
// entry points, resolved by name, code as the library's objects do.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ombrel/libombrel/libombrel.h"
#include "test/support/mlt_test_support.h"

namespace {

// Two tests parse the output of nm and readelf, which Lines runs and returns line by line, and
// compare the names with exact sets, so an extra export or dependency fails just as a missing one
// does. The third loads the library with dlopen and runs it beside the directly linked functions
// on the same samples, comparing the resulting bytes. If popen fails, Lines returns an empty list,
// and the set comparisons then fail.
std::vector<std::string> Lines(const std::string& cmd) {
  std::vector<std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) out.emplace_back(line);
  pclose(p);
  return out;
}

TEST(LibOmbrelModuleTest, ExportsExactlyTheFiveEntryPoints) {
  std::set<std::string> got;
  for (const std::string& line : Lines(std::string("nm -D --defined-only ") + OMBREL_MODULE)) {
    std::istringstream in(line);
    std::string addr, name;
    char type = 0;
    // A line counts only if it has three fields: address, type letter, name. The letter T means a
    // global symbol in the code section, so exported data or a weak symbol fails the check below.
    if (in >> addr >> type >> name) {
      got.insert(name);
      EXPECT_EQ(type, 'T') << name;
    }
  }
  const std::set<std::string> want = {"LibOmbrelEncodeInit", "LibOmbrelDecodeInit",
                                      "LibOmbrelEncoder", "LibOmbrelDecoder", "LibOmbrelFini"};
  EXPECT_EQ(got, want);
}

TEST(LibOmbrelModuleTest, HasNoSonameAndNeedsOnlyTheCLibrary) {
  std::set<std::string> needed;
  bool soname = false;
  for (const std::string& line : Lines(std::string("readelf -d ") + OMBREL_MODULE)) {
    if (line.find("(SONAME)") != std::string::npos) soname = true;
    std::size_t at = line.find("(NEEDED)");
    if (at == std::string::npos) continue;
    // The name stands in brackets after the tag: "[libc.so.6]" gives close - open - 1 = 9
    // characters.
    std::size_t open = line.find('[', at), close = line.find(']', at);
    ASSERT_NE(close, std::string::npos) << line;
    std::string lib = line.substr(open + 1, close - open - 1);
    // Instrumented builds also need the sanitizer runtimes.
    if (lib.starts_with("libasan") || lib.starts_with("libubsan") || lib.starts_with("libtsan")) {
      continue;
    }
    needed.insert(lib);
  }
  EXPECT_FALSE(soname);
  EXPECT_EQ(needed, std::set<std::string>{"libc.so.6"});
}

TEST(LibOmbrelModuleTest, EntryPointsResolvedByNameCodeAsTheObjects) {
  // RTLD_NOW resolves every function reference at load, so an unresolved one fails here and not at
  // a later call.
  void* lib = dlopen("libombrel.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using InitFn = int (*)(void**, long, short);
  using CodeFn = int (*)(void*, const void*, unsigned, void*, unsigned*);
  using FiniFn = int (*)(void*);
  // dlsym returns an untyped pointer, so the compiler cannot check these casts: the aliases above
  // must follow the header's signatures by hand.
  auto enc_init = reinterpret_cast<InitFn>(dlsym(lib, "LibOmbrelEncodeInit"));
  auto dec_init = reinterpret_cast<InitFn>(dlsym(lib, "LibOmbrelDecodeInit"));
  auto encode = reinterpret_cast<CodeFn>(dlsym(lib, "LibOmbrelEncoder"));
  auto decode = reinterpret_cast<CodeFn>(dlsym(lib, "LibOmbrelDecoder"));
  auto fini = reinterpret_cast<FiniFn>(dlsym(lib, "LibOmbrelFini"));
  ASSERT_TRUE(enc_init && dec_init && encode && decode && fini);

  const std::vector<int16_t> pcm = ombrel::test::Sweep(100, 7000, -12, 10 * 320);
  // Ten frames of 320 samples are 6400 bytes of PCM, and each frame codes to 40 bytes, hence 400.
  std::vector<uint8_t> coded(400), mine(400), back(6400), my_back(6400);
  void *e = nullptr, *d = nullptr, *me = nullptr, *md = nullptr;
  ASSERT_EQ(enc_init(&e, 16000, 7000), 0);
  ASSERT_EQ(dec_init(&d, 16000, 7000), 0);
  ASSERT_EQ(LibOmbrelEncodeInit(&me, 16000, 7000), 0);
  ASSERT_EQ(LibOmbrelDecodeInit(&md, 16000, 7000), 0);
  unsigned n = 0, m = 0;
  ASSERT_EQ(encode(e, pcm.data(), 6400, coded.data(), &n), 0);
  ASSERT_EQ(LibOmbrelEncoder(me, pcm.data(), 6400, mine.data(), &m), 0);
  EXPECT_EQ(n, 400u);
  EXPECT_EQ(coded, mine);
  ASSERT_EQ(decode(d, coded.data(), 400, back.data(), &n), 0);
  ASSERT_EQ(LibOmbrelDecoder(md, mine.data(), 400, my_back.data(), &m), 0);
  EXPECT_EQ(n, 6400u);
  EXPECT_EQ(back, my_back);
  EXPECT_EQ(enc_init(nullptr, 16000, 7000), 10112);
  EXPECT_EQ(fini(nullptr), 10111);
  // Each handle goes back to the copy that made it, and before dlclose, which may unmap the code.
  EXPECT_EQ(fini(e), 0);
  EXPECT_EQ(fini(d), 0);
  EXPECT_EQ(LibOmbrelFini(me), 0);
  EXPECT_EQ(LibOmbrelFini(md), 0);
  dlclose(lib);
}

}  // namespace
