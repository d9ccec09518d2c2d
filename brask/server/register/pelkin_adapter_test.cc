/*
 * Checks the adapter without a discovery service: an adapter with no notes must stay quiet and
 * register nothing, and the rendered boot config must not show its secrets.
 */
#include "brask/server/register/pelkin_adapter.h"

#include <gtest/gtest.h>

namespace brask::server {
namespace {

TEST(PelkinAdapterTest, WithoutANoteNothingIsRegistered) {
  pelkinAdapter a;
  testing::internal::CaptureStderr();
  auto [registered, err] = a.Register("127.0.0.1:5090", "1.0.0");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(registered);
  EXPECT_TRUE(err.ok());

  testing::internal::CaptureStderr();
  a.Closeout();
  const std::string out = testing::internal::GetCapturedStderr();
  // Only the end is compared, since the logger puts its own prefix before the text. The single
  // newline counted next shows that no address was visited.
  EXPECT_TRUE(out.ends_with(" about to UnRegisterSrv\n")) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST(PelkinAdapterTest, MaskedBootConfigHidesTheDefaultsText) {
  BootConfig bc;
  bc.CfgMode = 1;
  // The defaults text is 13 characters once unescaped, hence "***(13 bytes)" below.
  bc.CfgData = {"svc.toml", "secret = \"s3\"", "p", "g", "svc", "", "1.0.0", "http://c:1", ".", {}};
  EXPECT_EQ(MaskedBootConfig(bc),
            "{CfgMode:1 CfgData:{CfgName:svc.toml CfgDefault:***(13 bytes) Project:p Group:g "
            "Service:svc Version: ApiVersion:1.0.0 CompanionUrl:http://c:1 CachePath:. "
            "CallBack:<nil>}}");
  bc.CfgData.CompanionUrl = "http://user:pw@c:1/x";
  EXPECT_NE(MaskedBootConfig(bc).find(" CompanionUrl:http://user:***@c:1/x "), std::string::npos);
}

}  // namespace
}  // namespace brask::server
