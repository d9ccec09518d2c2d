// The per-call pipeline with and without the virtual-CPU estimate.
#include <gtest/gtest.h>

#include "brask/server/callserver.h"
#include "brask/server/records.h"
#include "brask/server/toolbox.h"
#include "brask/server/vcpu/vcpu.h"

namespace brask::server {
namespace {

// Answers each call with the operation's name, so an echo response has exactly one parameter of
// its own and an added "vcpu" makes two.
class EchoUi : public UserInterface {
 public:
  base::Status Init(ToolBox&) override { return base::Status(); }
  base::Status Finit() override { return base::Status(); }
  base::Result<utils::Res> Call(utils::Req& req, utils::Span*) override {
    utils::Res res = NewRes();
    res.SetParam("echo", req.Op());
    return res;
  }
};

struct Fixture {
  base::FakeClock clock;
  ToolBox tb;
  EchoUi ui;
  Fixture() {
    tb.sid = std::move(*NewSidGenerator(0, "10.1.2.3", 80, clock));
    tb.NetManager = Net("10.1.2.3", 80);
  }
  // Runs one request through a newly built callserver, so whatever the test changed in tb
  // beforehand is in place when the server is set up. A failed call is recorded but does not stop
  // the test.
  utils::ResData Call(const std::string& op) {
    callserver cs(tb, ui, TraceMeta{"10.1.2.3", 80, "svc"}, std::make_shared<options>());
    utils::ReqData req;
    req.Op = op;
    utils::ResData res;
    EXPECT_TRUE(cs.Call("127.0.0.1:5555", &req, &res).ok());
    return res;
  }
};

TEST(VCpuPipelineTest, ResponsesCarryTheEstimateOnlyWhenItIsOn) {
  Fixture f;
  for (const char* op : {"echo", "ping"}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(f.Call(op).Param.count("vcpu"), 0u);  // off: nothing changes
  }
  // Up to here vCpuManager is as the fixture left it; installing a manager is what turns the
  // parameter on.
  f.tb.vCpuManager = std::make_shared<VCpuManager>();
  EXPECT_EQ(f.Call("echo").Param.at("vcpu"), "0");  // on, nothing published yet
  // A negative value shows that the sign survives into the parameter's text.
  f.tb.vCpuManager->RemainVCpuInt64.store(-3);
  for (const char* op : {"echo", "ping"}) {
    SCOPED_TRACE(op);
    utils::ResData res = f.Call(op);
    EXPECT_EQ(res.Param.at("vcpu"), "-3");
    // The handler's own parameters stay; a ping carries only "vcpu".
    EXPECT_EQ(res.Param.size(), std::string(op) == "echo" ? 2u : 1u);
  }
}

}  // namespace
}  // namespace brask::server
