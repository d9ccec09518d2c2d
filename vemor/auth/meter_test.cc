// MeterMessage picks the metering call by level, and passes the session's ids through.
#include "vemor/auth/meter.h"

#include <gtest/gtest.h>

#include <vector>

namespace vemor::auth {
namespace {

// One call as the fake saw it. The defaulted comparison covers all fields, so two ids passed in
// the wrong order fail a test just as a wrong call does.
struct Recorded {
  std::string call, appid, subId, cloudid, composeid, serviceid, funcs;
  int64_t c;
  bool operator==(const Recorded&) const = default;
};

class FakeMeter final : public Meter {
 public:
  base::Status CalcMultiTenancy(const std::string& appid, const std::string& cloudid,
                                const std::string& composeid, const std::string& serviceid,
                                const std::string& funcs, int64_t c) override {
    // This call has no user id, so subId is recorded as empty and the expected record must leave
    // it empty too.
    calls.push_back({"tenancy", appid, "", cloudid, composeid, serviceid, funcs, c});
    return result;
  }
  base::Status CalWithSubIdMultiTenancy(const std::string& appid, const std::string& subId,
                                        const std::string& cloudid, const std::string& composeid,
                                        const std::string& serviceid, const std::string& funcs,
                                        int64_t c) override {
    calls.push_back({"subid", appid, subId, cloudid, composeid, serviceid, funcs, c});
    return result;
  }
  std::vector<Recorded> calls;
  // Returned by both calls. Left at its default it is a success, which LevelPicksTheCall relies
  // on.
  base::Status result;
};

TEST(MeterMessageTest, LevelPicksTheCall) {
  struct Case {
    MeterSettings s;
    std::vector<Recorded> want;
  };
  // The ids all differ, so a swap of two of them shows up. Level 2 and the switched-off case
  // expect an empty list and still a successful status.
  const std::vector<Case> cases = {
      {{true, 0}, {{"tenancy", "A", "", "0", "X", "S9", "bytes.txt", 10}}},
      {{true, 1}, {{"subid", "A", "U7", "0", "X", "S9", "bytes.txt", 10}}},
      {{true, 2}, {}},
      {{false, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.s.on) + "/" + std::to_string(c.s.level));
    // A new fake for each case, so calls holds the records of that case alone.
    FakeMeter m;
    EXPECT_TRUE(MeterMessage(c.s, m, "0", "X", "S9", "A", "U7", "bytes.txt", 10).ok());
    EXPECT_EQ(m.calls, c.want);
  }
}

TEST(MeterMessageTest, TheClientsErrorIsReturned) {
  FakeMeter m;
  m.result = base::Status("message queue is fulled", 20001);
  EXPECT_EQ(MeterMessage({true, 0}, m, "", "", "S9", "A", "", "k", 1).code(), 20001);
}

}  // namespace
}  // namespace vemor::auth
