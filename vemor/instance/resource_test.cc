// Personal resources of a session against a result queue filled by the test (standing in for the
// resource manager's fetch tasks).
#include "vemor/instance/resource.h"

#include <gtest/gtest.h>

#include "vemor/instance/worker_test_util.h"

namespace vemor::instance {
namespace {

using namespace std::chrono_literals;
using testing::Calls;
using testing::Fail;
using testing::LogFile;

// Drives both functions on the test's own thread, with no worker started: Make builds a record
// whose actions note their calls, and Fetch gives it a filled queue. A second Make in one test
// replaces the record, while log_ and calls_ keep what was gathered before.
class ResourceTest : public ::testing::Test {
 protected:
  // A record with the load and unload actions; loads of the ids in `failing` fail.
  void Make(std::set<int> failing = {}, bool with_load = true, int timeout_ms = 5000) {
    ActionTable t;
    if (with_load) {
      // The action outlives Make, so failing is captured by value. The call is noted before the
      // outcome is chosen, which makes refused loads visible in calls_ too.
      t[EventUsrResLoad] = [this, failing](const std::string& hdl, const ActMsg& m) {
        calls_.Add("load " + hdl + " " + std::to_string(m.PsrId) + " " + m.PsrKey + " " +
                   m.PsrData);
        return failing.count(m.PsrId) ? Fail(9, "engine refused") : ActResult{};
      };
    }
    t[EventUsrResUnload] = [this](const std::string&, const ActMsg& m) {
      calls_.Add("unload " + std::to_string(m.PsrId));
      // Id 2 is refused at every unload, so a list that has it ahead of another id shows whether
      // the loop carries on.
      return m.PsrId == 2 ? Fail(1, "unload refused") : ActResult{};
    };
    inst_ = std::make_shared<ServiceInst>();
    InstTools tools;
    tools.log = log_.log();
    tools.settings.res_per_timeout_ms = timeout_ms;
    inst_->Init(std::move(t), std::move(tools));
    inst_->set_spans(span_, nullptr);
  }
  // All results are queued before the code under test runs. The count is given separately: a count
  // above the number of results leaves waits that can only time out. perResp must hold exactly a
  // RespQueuePtr, or the any_cast in ResourceLoad finds nothing.
  void Fetch(std::vector<Resp> ready, int count) {
    auto q = std::make_shared<RespQueue>(10);
    for (auto& r : ready) q->Push(std::move(r));
    inst_->work().perResp = q;
    inst_->work().perCnt = count;
  }
  std::vector<int> Ids(const RespList& l) {
    std::vector<int> out;
    for (const auto& r : *l) out.push_back(r.Id);
    return out;
  }

  LogFile log_;
  Calls calls_;
  std::shared_ptr<testing::RecSpan> span_ = std::make_shared<testing::RecSpan>();
  std::shared_ptr<ServiceInst> inst_;
};

// Covers a count of 0 with a load action present, then a ready result without a load action. Each
// attempt logs once into the same log, hence the 2.
TEST_F(ResourceTest, NothingToLoadGivesNoList) {
  Make();
  Fetch({}, 0);
  EXPECT_EQ(ResourceLoad(*inst_, "h"), nullptr);
  Make({}, /*with_load=*/false);
  Fetch({Resp{"k", "d", 1, {}}}, 1);
  EXPECT_EQ(ResourceLoad(*inst_, "h"), nullptr);
  EXPECT_EQ(log_.Count("ResourceLoad not invalid res to load"), 2);
  ResourceUnload(*inst_, "h", nullptr);
  EXPECT_TRUE(calls_.All().empty());
}

// Of four results, id 0 carries a fetch error and never reaches the engine, and id 3 reaches it
// but is refused. That leaves 2 and 1, in queue order and not sorted.
TEST_F(ResourceTest, LoadsInArrivalOrderDroppingFetchAndLoadFailures) {
  Make({3});
  Fetch({Resp{"b", "B", 2, {}}, Resp{"x", "", 0, frame::ErrorAsyncResTimeout},
         Resp{"c", "C", 3, {}}, Resp{"a", "A", 1, {}}},
        4);
  RespList l = ResourceLoad(*inst_, "h");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(Ids(l), (std::vector<int>{2, 1}));
  EXPECT_EQ(calls_.All(),
            (std::vector<std::string>{"load h 2 b B", "load h 3 c C", "load h 1 a A"}));
  EXPECT_TRUE(log_.Contains("ResourceLoad get res fail"));
  EXPECT_TRUE(log_.Contains("\"ResourceLoad fail\""));
  EXPECT_TRUE(span_->Has("wrapperResLoad=key:x;id:0;len:0;error:async query resource timeout"));
  EXPECT_TRUE(span_->Has("wrapperLoadErr=engine refused"));
  EXPECT_TRUE(span_->Has("wrapperLoadTime="));
  // Unload goes on after a failure.
  ResourceUnload(*inst_, "h", l);
  EXPECT_EQ(calls_.Count("unload 2"), 1);
  EXPECT_EQ(calls_.Count("unload 1"), 1);
  EXPECT_TRUE(log_.Contains("ResourceUnLoad fail"));
}

// One result is ready and three are expected: the first wait succeeds and the other two share what
// is left of the 100 ms. Both log a time-out, and the resource that did arrive is still loaded.
TEST_F(ResourceTest, OneDeadlineForAllWaits) {
  Make({}, true, /*timeout_ms=*/100);
  Fetch({Resp{"a", "A", 1, {}}}, 3);
  RespList l = ResourceLoad(*inst_, "h");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(Ids(l), (std::vector<int>{1}));
  EXPECT_EQ(log_.Count("ResourceLoad async download wait timeout"), 2);
}

// An empty list is not the same as null: something was to be loaded, but nothing succeeded.
// Unloading it must make no calls, since the engine holds neither id.
TEST_F(ResourceTest, EveryLoadFailingLeavesAnEmptyList) {
  Make({1, 2});
  Fetch({Resp{"a", "A", 1, {}}, Resp{"b", "B", 2, {}}}, 2);
  RespList l = ResourceLoad(*inst_, "h");
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(l->empty());
  ResourceUnload(*inst_, "h", l);
  EXPECT_EQ(calls_.Count("unload 1") + calls_.Count("unload 2"), 0);
}

}  // namespace
}  // namespace vemor::instance
