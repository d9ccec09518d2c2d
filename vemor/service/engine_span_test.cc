/*
 * Runs EngineSpan over real framework spans: the naming of children, the cleaning of tags, tagging
 * during a flush, and the tracing switch. Each test keeps its root alive in a local, because
 * Borrow takes no ownership.
 */
#include "vemor/service/engine_span.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vemor::service {
namespace {

std::unique_ptr<brask::utils::Span> Root() { return brask::utils::NewSpan(2); }

TEST(EngineSpanTest, ChildrenAreStartedNamedAndTaggedServer) {
  auto root = Root();
  instance::SpanPtr req = EngineSpan::Borrow(root.get());
  instance::SpanPtr loader = req->NewChild("AILoader");
  instance::SpanPtr wrapper = loader->NewChild("AIWrapper");
  ASSERT_TRUE(loader && wrapper);
  EXPECT_EQ(req->Meta(), root->Meta());
  // Meta ends with the hierarchy; the children's are 0.1 and 0.1.1 of the same trace.
  EXPECT_TRUE(loader->Meta().ends_with("0.1"));
  EXPECT_TRUE(wrapper->Meta().ends_with("0.1.1"));
  // The first 32 characters of Meta must agree between the root and its grandchild.
  EXPECT_EQ(wrapper->Meta().substr(0, 32), root->Meta().substr(0, 32));
  EXPECT_EQ(EngineSpan::Borrow(nullptr), nullptr);
}

TEST(EngineSpanTest, SeparatorBytesBecomeBlanks) {
  struct Case {
    std::string key, value, tail;
  };
  // The literals are split because a hex escape takes in each hex digit that follows: "\x1eb"
  // would be read as one escape, not as a separator and a "b".
  const Case cases[] = {
      {"a\x1e"
       "b",
       "c\x1d"
       "d",
       "\x1e"
       "a b\x1d"
       "c d"},
      {"a\x1d"
       "b",
       "cd",
       "\x1e"
       "a b\x1d"
       "cd"},
      {"ab",
       "c\x1e"
       "d",
       "\x1e"
       "ab\x1d"
       "c d"},
      {"ab", "cd",
       "\x1e"
       "ab\x1d"
       "cd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    auto root = Root();
    instance::SpanPtr sp = EngineSpan::Borrow(root.get());
    sp->WithTag(c.key, c.value);
    EXPECT_TRUE(root->sp()->tags().ends_with(c.tail)) << root->sp()->tags();
  }
}

TEST(EngineSpanTest, TagsFromOtherThreadsAndAFlushDoNotCollide) {
  auto root = Root();
  instance::SpanPtr wrapper = EngineSpan::Borrow(root.get())->NewChild("AIWrapper");
  // Declared after wrapper, so the threads, which hold it by reference, are joined before it is
  // destroyed even if the test leaves early.
  std::vector<std::jthread> taggers;
  for (int t = 0; t < 4; ++t) {
    taggers.emplace_back([&wrapper, t] {
      for (int i = 0; i < 500; ++i) wrapper->WithTag("k" + std::to_string(t), std::to_string(i));
    });
  }
  // Only gives the taggers a chance to start; the checks hold whether the flush lands before, amid
  // or after their 2000 tags.
  std::this_thread::yield();
  EndAndFlush(wrapper);
  taggers.clear();                 // joins
  EXPECT_EQ(wrapper->Meta(), "");  // handed over: later tags are dropped
  wrapper->WithTag("late", "x");
  EXPECT_EQ(wrapper->NewChild("x"), nullptr);
}

TEST(EngineSpanTest, TracingOffMakesNoChildren) {
  auto root = Root();
  instance::SpanPtr sp = EngineSpan::Borrow(root.get());
  // The switch is process-wide, so it goes back on at the end; the checks between are non-fatal,
  // so a failing one still reaches that line.
  brask::utils::SetEnableTrace(false);
  EXPECT_EQ(sp->NewChild("AILoader"), nullptr);
  EXPECT_EQ(sp->Meta(), "");
  brask::utils::SetEnableTrace(true);
}

}  // namespace
}  // namespace vemor::service
