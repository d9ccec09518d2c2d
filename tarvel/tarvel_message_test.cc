/*
 * Checks the exact text that the TarvelMessage writers produce, the codes and results of its
 * readers, and what survives a trip through PackDumpFile and dumpFileParse. Writer output is
 * compared byte for byte, so a reordered member or a changed escape fails here. The readers run
 * from one table whose cases share their output objects: the loop empties the lists, runs the
 * case, compares the code and then lets the case inspect what was left behind.
 */
#include "tarvel/tarvel_message.h"

#include <gtest/gtest.h>

#include <functional>

#include "tarvel/tarvel_errors.h"
#include "tarvel/tarvel_test_util.h"

namespace tarvel {
namespace {

// size goes in as the capacity of buf and comes back as the text's length, so the string must be
// built from both.
std::string Pack(int (TarvelMessage::*pack)(const PathRequest&, char*, int*) const,
                 const PathRequest& r) {
  char buf[256];
  int size = sizeof buf;
  EXPECT_EQ((TarvelMessage().*pack)(r, buf, &size), 0);
  return std::string(buf, size);
}

TEST(TarvelMessageTest, WritersExactly) {
  const TarvelMessage m;
  PathRequest srv{"svc", 2, true, {"t"}};
  EXPECT_EQ(Pack(&TarvelMessage::pathRequestPack, srv),
            R"({"srv":"svc","pathType":2,"needCreate":1,"tags":["t"]})");
  // The quote inside the second tag must come out escaped, and needCreate must be written as the
  // number 0, not as the word false.
  PathRequest cfg{"svc", 1, false, {"t", "u\"v"}};
  EXPECT_EQ(Pack(&TarvelMessage::pathRequestPack, cfg),
            R"({"srv":"svc","pathType":1,"needCreate":0,"tags":["t","u\"v"]})");

  // Filled in the order the text must show, which is not the order of the struct: ip and ver come
  // before path.
  Feedback fb;
  fb.srv = "svc";
  fb.ip = "127.0.0.1:9999";
  fb.ver = -1;
  fb.path = "/T/cfg";
  fb.state = 1;
  fb.info = "bad\n";
  fb.updateTime = 1700000000;
  char buf[256];
  int size = sizeof buf;
  ASSERT_EQ(m.cfgFeedbackPack(fb, buf, &size), 0);
  EXPECT_EQ(std::string(buf, size),
            R"({"srv":"svc","ip":"127.0.0.1:9999","ver":-1,"path":"/T/cfg","state":1,)"
            R"("info":"bad\n","updateTime":1700000000})");

  zkConfigUnit u;
  u.name = "a";
  u.md5 = "m";
  // The explicit count keeps all four bytes; built from the bare literal, the string would end at
  // the zero byte after x.
  u.content = std::string("x\0y\x01", 4);
  u.length = 4;
  // The previous call replaced size with the length of its text, so the full capacity has to be
  // set again.
  size = sizeof buf;
  ASSERT_EQ(m.dumpFilePack({u}, buf, &size), 0);
  EXPECT_EQ(std::string(buf, size), R"([{"name":"a","md5":"m","content":"x\u0000y\u0001"}])");

  // Too small: 10009 and the length; no buffer: 10001.
  size = 5;
  EXPECT_EQ(m.pathRequestPack(srv, buf, &size), kTarvelBufferSmall);
  // The whole text is 54 characters, as in the first expectation above; size reports that need,
  // not the 5 that were offered.
  EXPECT_EQ(size, 54);
  EXPECT_EQ(m.cfgFeedbackPack(fb, nullptr, &size), kTarvelNoOutBuffer);
  EXPECT_EQ(m.dumpFilePack({u}, buf, nullptr), kTarvelNoOutBuffer);
}

TEST(TarvelMessageTest, ReadersTable) {
  const TarvelMessage m;
  using Check = std::function<void()>;
  std::vector<PathEntry> paths;
  PathEntry one;
  std::vector<std::string> addrs;
  std::vector<zkConfigUnit> units;
  // Brackets that are never closed: the text is invalid, and a parser that recursed once per
  // bracket could exhaust the stack before finding out.
  const std::string deep(100000, '[');
  // run makes the call and check, which may be null, looks at the shared objects afterwards. Both
  // capture by reference, so they see the state at the time the loop calls them.
  struct Case {
    const char* name;
    std::function<int()> run;
    int want;
    Check check;
  };
  const Case cases[] = {
      {"empty path array", [&] { return m.cfgPathParse(R"({"ret":0,"pathArray":[]})", paths); }, 0,
       [&] { EXPECT_TRUE(paths.empty()); }},
      {"ret 5", [&] { return m.cfgPathParse(R"({"ret":5,"pathArray":[]})", paths); }, 5, nullptr},
      {"no path array", [&] { return m.cfgPathParse(R"({"ret":7})", paths); }, 7, nullptr},
      {"not JSON", [&] { return m.cfgPathParse("not json", paths); }, kTarvelInvalidAnswer,
       nullptr},
      {"trailing text", [&] { return m.cfgPathParse(R"({"ret":0,"pathArray":[]} x)", paths); },
       kTarvelInvalidAnswer, nullptr},
      {"two cfg paths",
       [&] {
         return m.cfgPathParse(
             R"({"ret":0,"pathArray":[{"path":"/a","needWatch":1},{"path":"/b","needWatch":0}]})",
             paths);
       },
       0,
       [&] {
         // A failed ASSERT_EQ leaves only this lambda, which is enough to keep the indexing below
         // in range; the table goes on with its next case.
         ASSERT_EQ(paths.size(), 2u);
         EXPECT_EQ(paths[0].path, "/a");
         EXPECT_TRUE(paths[0].needWatch);
         EXPECT_FALSE(paths[1].needWatch);
       }},
      {"bad item empties",
       [&] {
         // The first item is valid and the second has a number as its path. The valid one must not
         // stay in the list either.
         return m.cfgPathParse(R"({"ret":0,"pathArray":[{"path":"/c","needWatch":1},{"path":1}]})",
                               paths);
       },
       kTarvelInvalidAnswer, [&] { EXPECT_TRUE(paths.empty()); }},
      {"srv path",
       [&] {
         return m.srvPathParse(R"({"ret":0,"pathArray":[{"path":"/T/svc","needWatch":1}]})", one);
       },
       0,
       [&] {
         EXPECT_EQ(one.path, "/T/svc");
         EXPECT_TRUE(one.needWatch);
       }},
      {"two srv paths",
       [&] {
         // A service answer has room for one path in its result, so two well-formed entries are
         // still an invalid answer.
         return m.srvPathParse(
             R"({"ret":0,"pathArray":[{"path":"/a","needWatch":1},{"path":"/b","needWatch":1}]})",
             one);
       },
       kTarvelInvalidAnswer, nullptr},
      {"srv ret", [&] { return m.srvPathParse(R"({"ret":3,"pathArray":[]})", one); }, 3, nullptr},
      {"feedback ok", [&] { return m.cfgFeedbackParse(R"({"ret":0})", 9); }, 0, nullptr},
      {"feedback ret", [&] { return m.cfgFeedbackParse(R"({"ret":4})", 9); }, 4, nullptr},
      {"feedback none", [&] { return m.cfgFeedbackParse(nullptr, 0); }, kTarvelBadArgument,
       nullptr},
      {"feedback invalid", [&] { return m.cfgFeedbackParse("[]", 2); }, kTarvelInvalidAnswer,
       nullptr},
      {"addrs",
       [&] {
         // The number between the two addresses is skipped and does not fail the list, unlike a
         // bad item in a path array.
         const std::string t = R"({"addrs":["a:1",2,"b:2"]})";
         return m.zooSrvParse(t.data(), static_cast<int>(t.size()), addrs);
       },
       0,
       [&] {
         EXPECT_EQ(addrs, (std::vector<std::string>{"a:1", "b:2"}));
       }},
      {"addrs a string",
       [&] {
         const std::string t = R"({"addrs":"a:1"})";
         return m.zooSrvParse(t.data(), static_cast<int>(t.size()), addrs);
       },
       kTarvelInvalidAnswer, nullptr},
      {"ver a string",
       [&] {
         const std::string t = R"({"ver":"1","configs":[]})";
         return m.cfgDataParse(t.data(), static_cast<int>(t.size()), units);
       },
       kTarvelInvalidAnswer, nullptr},
      {"config without content empties",
       [&] {
         // Added after the loop's clear, so the final check shows that a failure also removes
         // units that were there before the call.
         units.push_back(zkConfigUnit{});
         const std::string t = R"({"ver":3,"configs":[{"name":"a","md5":"m"}]})";
         return m.cfgDataParse(t.data(), static_cast<int>(t.size()), units);
       },
       kTarvelInvalidAnswer, [&] { EXPECT_TRUE(units.empty()); }},
      {"config data with a BOM",
       [&] {
         // The version is 2^53 + 1, which a double cannot hold: a reader going through floating
         // point would give 9007199254740992. The three leading bytes are the UTF-8 byte order
         // mark and must be ignored.
         const std::string t =
             "\xEF\xBB\xBF"
             R"({"ver":9007199254740993,"configs":[{"name":"a","md5":"m","content":"YWJj"}]})";
         return m.cfgDataParse(t.data(), static_cast<int>(t.size()), units);
       },
       0,
       [&] {
         ASSERT_EQ(units.size(), 1u);
         EXPECT_EQ(units[0].content, "YWJj");
         // The content is left as it was sent, so the length counts the 4 characters of that text.
         EXPECT_EQ(units[0].length, 4);
         EXPECT_EQ(units[0].version, 9007199254740993LL);
       }},
      {"deep nesting",
       [&] { return m.cfgDataParse(deep.data(), static_cast<int>(deep.size()), units); },
       kTarvelInvalidAnswer, nullptr},
      {"deep nesting path answer", [&] { return m.cfgPathParse(deep.c_str(), paths); },
       kTarvelInvalidAnswer, nullptr},
      {"dump not an array", [&] { return m.dumpFileParse("{}", 2, units); }, kTarvelBadData,
       nullptr},
      {"dump item without md5",
       [&] {
         const std::string t = R"([{"name":"a","content":"x"}])";
         return m.dumpFileParse(t.data(), static_cast<int>(t.size()), units);
       },
       kTarvelBadData, nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The readers append, so entries from an earlier case would otherwise spoil the size checks.
    paths.clear();
    addrs.clear();
    units.clear();
    EXPECT_EQ(tc.run(), tc.want);
    if (tc.check) tc.check();
  }
}

TEST(TarvelMessageTest, DumpRoundTrip) {
  const TarvelMessage m;
  std::vector<zkConfigUnit> in(2);
  in[0].name = "a.cfg";
  in[0].md5 = "900150983cd24fb0d6963f7d28e17f72";
  // The literal spells seven bytes; the eighth is its own terminator, so the content also ends in
  // a zero byte. The newline, quote, backslash and 0xff must come back unchanged too.
  in[0].content = std::string("l1\n\0\"\\\xff", 8);
  in[0].length = 8;
  // Set to a non-zero value so that the 0 expected after reading proves the dump does not carry
  // the version.
  in[0].version = 4;
  in[1].name = "b";
  in[1].md5 = "m";
  const std::string text = PackDumpFile(in);
  std::vector<zkConfigUnit> out;
  ASSERT_EQ(m.dumpFileParse(text.data(), static_cast<int>(text.size()), out), 0);
  ASSERT_EQ(out.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(out[i].name, in[i].name);
    EXPECT_EQ(out[i].md5, in[i].md5);
    EXPECT_EQ(out[i].content, in[i].content);
    // Recomputed from the content, as the dump has no length member: 8 for the first unit, 0 for
    // the second.
    EXPECT_EQ(out[i].length, static_cast<int>(in[i].content.size()));
    EXPECT_EQ(out[i].version, 0);
  }
}

}  // namespace
}  // namespace tarvel
