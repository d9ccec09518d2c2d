/*
 * The tests drive a store through its C functions and compare the built document byte for byte
 * with the expected text. Store keeps one store for the length of a test, Build turns it into a
 * string and frees the native text, and Key writes an expected key line in its padded form. The
 * last test does without these helpers, since it counts allocations and frees and must release the
 * store before it counts.
 */
#include "luac_framework/lib/common/ini/ini.h"
#include "luac_framework/lib/common/ini/ini_testing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test/support/heap_spy.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"

namespace {

// The built text of a store (empty when it builds to nothing); checks the length it reports.
std::string Build(ini_store* s) {
  // The odd start value shows that ini_Build writes the length even when it returns NULL: 0 is
  // expected then, not 12345.
  uint32_t len = 12345;
  char* text = ini_Build(s, &len);
  if (text == nullptr) {
    EXPECT_EQ(len, 0u);
    return {};
  }
  std::string out(text, len);
  EXPECT_EQ(std::strlen(text), len);
  ZarvoMemory_Free(text);
  return out;
}

// Pads the name to 32 characters and adds rest, which brings its own leading space: "port" gets 28
// spaces, then " = 80 ;web" and CR LF. A longer name stays as it is.
std::string Key(const std::string& name, const std::string& rest) {
  std::string line = name;
  if (line.size() < 32) line.append(32 - line.size(), ' ');
  return line + rest + "\r\n";
}

struct Store {
  explicit Store(const char* text, const char* name = nullptr) : s(ini_New(name, text)) {}
  ~Store() { ini_Release(s); }
  ini_store* s;
};

TEST(IniTest, BuildsTheDocumentLineForLine) {
  Store st("[net]\nport=80 ;web\n\n; end");
  ASSERT_NE(st.s, nullptr);
  EXPECT_EQ(Build(st.s), "[net]\r\n" + Key("port", " = 80 ;web") + "\r\n; end\r\n");
  EXPECT_STREQ(ini_Get(st.s, "net", "port"), "80");
}

TEST(IniTest, EveryLineBreakKindBreaksAndWhiteSpaceLinesAreDropped) {
  // CR LF, lone CR and lone LF; " \t" is dropped while the empty line stays.
  Store st("[a]\r\nx=1\ry=2\n \t\n\nz=3");
  // CR LF has to count as one break: taken as two, it would leave a blank line after [a].
  EXPECT_EQ(Build(st.s),
            "[a]\r\n" + Key("x", " = 1") + Key("y", " = 2") + "\r\n" + Key("z", " = 3"));
}

// After a value, a semicolon starts a comment only with white space before it, so "v;note" stays
// whole, and "key = ;note" has the value ";note". Keys before the first section or under "[]" are
// dropped, a repeated section adds its keys to the first one, and a repeated key without a value
// keeps the old value.
TEST(IniTest, ScansKeysSectionsAndComments) {
  const struct {
    const char* text;
    const char* section;
    const char* key;
    const char* value;  // nullptr: no value (or no key)
    const char* built;  // the whole built document
  } cases[] = {
      {"[s]\nkey = v ;note", "s", "key", "v", "[s]\r\n{key} = v ;note\r\n"},
      {"[s]\nkey = v;note", "s", "key", "v;note", "[s]\r\n{key} = v;note\r\n"},
      {"[s]\nkey = ;note", "s", "key", ";note", "[s]\r\n{key} = ;note\r\n"},
      {"[name];note\nk=1", "name", "k", "1", "[name]\r\n{k} = 1\r\n"},
      {"[name] ;note\nk=1", "name", "k", "1", "[name] ;note\r\n{k} = 1\r\n"},
      {"[s]\nk: v", "s", "k", "v", "[s]\r\n{k} = v\r\n"},
      {"; top\nk=v\n[s]", "s", "k", nullptr, "; top\r\n[s]\r\n"},
      {"[ net ]\nk=1", " net ", "k", "1", "[ net ]\r\n{k} = 1\r\n"},
      {"[]\nk=1\n[b]", "", "k", nullptr, "[b]\r\n"},
      {"[net]\na=1\n[x]\n[net]\nb=2", "net", "b", "2", "[net]\r\n{a} = 1\r\n{b} = 2\r\n[x]\r\n"},
      {"[s]\n  # hash\n\tk = a b  \n", "s", "k", "a b", "[s]\r\n  # hash\r\n{k} = a b\r\n"},
      {"[s]\nnoseparator\n=v\n[unclosed", "s", "noseparator", nullptr, "[s]\r\n"},
      {"[s]\nk=v=w", "s", "k", "v=w", "[s]\r\n{k} = v=w\r\n"},
      {"[s]\nk=1\nk=", "s", "k", "1", "[s]\r\n{k} = 1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Store st(c.text);
    ASSERT_NE(st.s, nullptr);
    // The lookup shows what the built text can't: "v ;note" would build to the same line if the
    // comment had been left in the value.
    const char* got = ini_Get(st.s, c.section, c.key);
    if (c.value == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      EXPECT_STREQ(got, c.value);
    }
    // "{name}" stands for the padded key name.
    std::string want = c.built;
    for (size_t at; (at = want.find('{')) != std::string::npos;) {
      const size_t end = want.find('}', at);
      std::string name = want.substr(at + 1, end - at - 1);
      // Names in the table must not pass 32 characters, or the unsigned difference wraps round.
      name.append(32 - name.size(), ' ');
      want.replace(at, end - at + 1, name);
    }
    EXPECT_EQ(Build(st.s), want);
  }
}

TEST(IniTest, SetAddsSectionsKeepsPlacesAndRemovesEmptiedTexts) {
  Store st("[a]\nk=v ;c\nj=2");
  EXPECT_EQ(ini_Set(st.s, "b", "x", "1", nullptr), 0);      // appended section
  EXPECT_EQ(ini_Set(st.s, "a", "k", nullptr, nullptr), 0);  // keeps value and comment
  EXPECT_EQ(Build(st.s),
            "[a]\r\n" + Key("k", " = v ;c") + Key("j", " = 2") + "[b]\r\n" + Key("x", " = 1"));
  EXPECT_EQ(ini_Set(st.s, "a", "k", "w", ""), 0);      // new value, comment gone, same place
  EXPECT_EQ(ini_Set(st.s, "a", "j", "", nullptr), 0);  // value gone: padded name and " ="
  EXPECT_EQ(Build(st.s),
            "[a]\r\n" + Key("k", " = w") + Key("j", " =") + "[b]\r\n" + Key("x", " = 1"));
  // Key j is still in the document, but without a value it reads like a missing key.
  EXPECT_EQ(ini_Get(st.s, "a", "j"), nullptr);

  EXPECT_EQ(ini_Set(nullptr, "a", "k", "v", nullptr), -1);
  EXPECT_EQ(ini_Set(st.s, "a", nullptr, "v", nullptr), -1);
  EXPECT_EQ(ini_Set(st.s, nullptr, "k", "v", nullptr), -2);
  EXPECT_EQ(ini_Set(st.s, "", "k", "v", nullptr), -2);
  EXPECT_EQ(ini_Set(st.s, "a", "", "v", nullptr), -2);
  EXPECT_EQ(ini_Patch(st.s, nullptr), -1);
  EXPECT_EQ(ini_Patch(nullptr, "[a]"), -1);
  EXPECT_EQ(ini_Get(st.s, nullptr, "k"), nullptr);
  EXPECT_EQ(ini_Get(st.s, "missing", "k"), nullptr);
}

TEST(IniTest, RemoveKeysSectionsAndEverything) {
  Store st("; top\n[a]\nk=1\nj=2\n[b]\nx=1");
  ini_Remove(st.s, "a", "k");
  ini_Remove(st.s, "a", "missing");
  ini_Remove(st.s, "missing", nullptr);
  EXPECT_EQ(Build(st.s), "; top\r\n[a]\r\n" + Key("j", " = 2") + "[b]\r\n" + Key("x", " = 1"));
  ini_Remove(st.s, "b", nullptr);
  EXPECT_EQ(ini_Get(st.s, "b", "x"), nullptr);
  EXPECT_EQ(Build(st.s), "; top\r\n[a]\r\n" + Key("j", " = 2"));
  // A removed section can be made again, at the end.
  EXPECT_EQ(ini_Set(st.s, "b", "y", "3", nullptr), 0);
  EXPECT_EQ(Build(st.s), "; top\r\n[a]\r\n" + Key("j", " = 2") + "[b]\r\n" + Key("y", " = 3"));
  // This also drops the leading comment line, which stands outside any section. With no line left,
  // ini_Build gives NULL, not an empty text; len starts at 7 to show that 0 is written.
  ini_Remove(st.s, nullptr, nullptr);
  uint32_t len = 7;
  EXPECT_EQ(ini_Build(st.s, &len), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(ini_Patch(st.s, "[c]\nk=1"), 0);  // the emptied store takes text again
  EXPECT_STREQ(ini_Get(st.s, "c", "k"), "1");
}

TEST(IniTest, BlankOnlyAndEmptyStores) {
  Store blank("\n\n\n");
  // Three line breaks make three blank lines; the end of the text adds no fourth.
  EXPECT_EQ(Build(blank.s), "\r\n\r\n\r\n");
  Store empty("");
  EXPECT_EQ(Build(empty.s), "");
  Store none(nullptr);
  EXPECT_EQ(Build(none.s), "");
  EXPECT_EQ(ini_New("", "[a]"), nullptr);
  Store named("[a]", "cfg");
  EXPECT_STREQ(ini_GetName(named.s), "cfg");
  EXPECT_EQ(ini_Build(nullptr, nullptr), nullptr);
  ini_Release(nullptr);
}

// A line buffer of fixed size would cut the value; the key after it shows that scanning goes on at
// the right place.
TEST(IniTest, LongLinesAreBuiltWhole) {
  // A 1 MiB value parses and builds back whole; a second parse of the text gives the same text.
  const std::string big(1 << 20, 'x');
  const std::string text = "[s]\nk=" + big + "\nnext=1";
  Store st(text.c_str());
  ASSERT_NE(ini_Get(st.s, "s", "k"), nullptr);
  EXPECT_EQ(std::strlen(ini_Get(st.s, "s", "k")), big.size());
  const std::string built = Build(st.s);
  EXPECT_EQ(built, "[s]\r\n" + Key("k", " = " + big) + Key("next", " = 1"));
  Store again(built.c_str());
  EXPECT_EQ(Build(again.s), built);
}

TEST(IniTest, EveryBlockComesBackAndFailedAllocationsDropOnlyLines) {
  const char* text = "; c\n[a]\nk=v ;n\n\n[b]\nx=1";
  // Fail the n-th allocation for every n (the last run fails none): no crash, and the heap
  // stays balanced.
  for (int n = 0; n <= 80; ++n) {
    SCOPED_TRACE(n);
    zarvo::testing::HeapSpy spy;
    // 80 has to stay above the number of allocations one run makes, or the last ones are never
    // made to fail.
    if (n < 80) spy.FailAfter(n);
    ini_store* s = ini_New("n", text);
    if (s != nullptr) {
      ini_Set(s, "c", "k", "v", "w");
      char* built = ini_Build(s, nullptr);
      ZarvoMemory_Free(built);
      ini_Release(s);
    }
    int frees = 0, allocs = 0;
    // A block counts as allocated when a call other than a free starts from NULL and gives a
    // result. Reallocating a live block is left out, as that block is counted already and is freed
    // once; failed calls and frees of NULL are left out too.
    for (const auto& call : spy.Calls()) {
      if (call.kind == zarvo::testing::HeapCall::kFree && call.ptr != nullptr) ++frees;
      if (call.kind != zarvo::testing::HeapCall::kFree && call.ptr == nullptr &&
          call.result != nullptr) {
        ++allocs;
      }
    }
    EXPECT_EQ(allocs, frees);
  }
}

}  // namespace
