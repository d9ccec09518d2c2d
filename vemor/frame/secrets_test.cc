/*
 * Checks key matching and masking with the default names, then with a replaced list. The list
 * belongs to the whole process, so a test that changes it must put it back.
 */
#include "vemor/frame/secrets.h"

#include <gtest/gtest.h>

namespace vemor::frame {
namespace {

TEST(SecretsTest, DefaultNamesMaskWithoutRegardToCase) {
  struct Case {
    const char* key;
    bool secret;
  } cases[] = {
      {"Authorization", true}, {"X-Auth-Token", true}, {"password", true},
      {"S3SecretKey", true},   {"accessKey", true},    {"ACCESS", true},
      {"sid", false},          {"appid", false},       {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(IsSecretKey(c.key), c.secret);
  }
  auto masked = MaskSecrets({{"token", "abc"}, {"uid", "u1"}});
  EXPECT_EQ(masked.at("token"), kSecretMask);
  EXPECT_EQ(masked.at("uid"), "u1");
}

TEST(SecretsTest, TheSettingReplacesTheList) {
  SetSecretNames({"Api-Key", ""});  // an empty name would match every key: ignored
  EXPECT_TRUE(IsSecretKey("x-api-key"));
  EXPECT_FALSE(IsSecretKey("token"));
  EXPECT_FALSE(IsSecretKey("sid"));
  // Restores the defaults so that tests running later in this process see them again.
  SetSecretNames(DefaultSecretNames());
  EXPECT_TRUE(IsSecretKey("token"));
}

}  // namespace
}  // namespace vemor::frame
