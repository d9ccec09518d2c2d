/*
 * Checks the plain data types of the discovery client and their byte and JSON forms. Each test
 * builds its own values in memory and needs no server, so the tests can run in any order. Decoding
 * is checked by loops over sample inputs, with SCOPED_TRACE putting the failing input into the
 * report.
 */
#include "pelkin/common/common.h"

#include <gtest/gtest.h>

#include "pelkin/errors/errors.h"

namespace pelkin::common {
namespace {

std::shared_ptr<ServiceInstance> Provider(std::string addr, bool valid, std::string user) {
  auto p = std::make_shared<ServiceInstance>();
  p->Addr = std::move(addr);
  p->Config =
      std::make_shared<ServiceInstanceConfig>(ServiceInstanceConfig{valid, std::move(user)});
  return p;
}

TEST(CommonTest, CheckNeedsProjectAndGroupOnly) {
  // The extra parentheses stop the preprocessor from taking the commas inside the braces as macro
  // argument separators.
  EXPECT_FALSE((ServiceMeteData{"p", "", "s", "v", "a"}.Check()));
  EXPECT_FALSE((ServiceMeteData{"", "g", "s", "v", "a"}.Check()));
  EXPECT_TRUE((ServiceMeteData{"p", "g", "", "", ""}.Check()));
}

TEST(CommonTest, DumplicationSharesNothingWithTheSource) {
  Service s{"svc", "1.0.0", InstanceList{Provider("a:1", true, "{}"), Provider("b:2", true, "")},
            std::make_shared<ServiceConfig>(ServiceConfig{"{\"x\":1}"})};
  // The copy is taken before the source is changed at every level: an instance's config, an
  // instance's address, the service config and the list itself. A pointer shared with the source
  // would let one of these edits show in the copy.
  Service copy = s.Dumplication();
  (*s.ProviderList)[0]->Config->IsValid = false;
  (*s.ProviderList)[1]->Addr = "changed";
  s.Config->JsonConfig = "changed";
  s.ProviderList->clear();
  ASSERT_TRUE(copy.ProviderList.has_value());
  ASSERT_EQ(copy.ProviderList->size(), 2u);
  EXPECT_TRUE((*copy.ProviderList)[0]->Config->IsValid);
  EXPECT_EQ((*copy.ProviderList)[0]->Config->UserConfig, "{}");
  EXPECT_EQ((*copy.ProviderList)[1]->Addr, "b:2");
  EXPECT_EQ(copy.Config->JsonConfig, "{\"x\":1}");

  // Null configs, on the service and on an instance, must stay null in the copy instead of being
  // read through.
  Service bare{"svc", "1", InstanceList{std::make_shared<ServiceInstance>()}, nullptr};
  Service bare_copy = bare.Dumplication();
  EXPECT_EQ(bare_copy.Config, nullptr);
  EXPECT_EQ((*bare_copy.ProviderList)[0]->Config, nullptr);
}

TEST(CommonTest, DecodeValueSplitsPushIdAndPayload) {
  using std::string;
  struct Case {
    string in;
    errors::ReturnCode code;
    string push_id;
    string payload;
  };
  // The input is a four-byte big-endian length, that many bytes of push id, then the payload:
  // length 2 before ABCD gives AB and CD. Length 5 with two bytes left is InvalidParam. The
  // literals are split after \x02 because the hex escape would otherwise swallow the letters A to
  // F, and the explicit sizes keep the zero bytes.
  const Case cases[] = {
      {string("\0\0\0\x02"
              "ABCD",
              8),
       0, "AB", "CD"},
      {string("\0\0\0\x02"
              "AB",
              6),
       0, "AB", ""},
      {string("\0\0\0\x00"
              "\0x",
              6),
       0, "", string("\0x", 2)},
      {string("\0\0\0\x05"
              "AB",
              6),
       errors::InvalidParam, "", ""},
      {string("\0\0\0\0", 4), errors::InvalidParam, "", ""},
      {string("\xff\xff\xff\xff"
              "A",
              5),
       errors::InvalidParam, "", ""},
      {"", errors::ZkGetNilData, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    auto r = DecodeValue(c.in);
    // Code 0 marks a row that must succeed; only those rows compare push_id and payload.
    if (c.code != 0) {
      EXPECT_TRUE(errors::IsPelkinError(r.status(), c.code)) << r.status().text();
      continue;
    }
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->push_id, c.push_id);
    EXPECT_EQ(r->payload, c.payload);
  }
}

TEST(CommonTest, ServiceIsWrittenAsOneCompactObject) {
  Service s{
      "svc", "1.0.0",
      InstanceList{Provider("a<1>&", false, "{\"w\":1}"), std::make_shared<ServiceInstance>()},
      nullptr};
  (*s.ProviderList)[1]->Addr = "b:2";
  auto text = EncodeService(s);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(
      *text,
      R"({"ServiceName":"svc","ApiVersion":"1.0.0","ProviderList":[{"Addr":"a\u003c1\u003e\u0026",)"
      R"("Config":{"is_valid":false,"UserConfig":"{\"w\":1}"}},{"Addr":"b:2","Config":null}],)"
      R"("Config":null})");
  // A list without a value is written as null, while a default ServiceConfig is still written as
  // an object.
  Service never_filled{"svc", "2", std::nullopt, std::make_shared<ServiceConfig>()};
  EXPECT_EQ(
      *EncodeService(never_filled),
      R"({"ServiceName":"svc","ApiVersion":"2","ProviderList":null,"Config":{"JsonConfig":""}})");
}

TEST(CommonTest, ServiceReadsBackInAnyLetterCase) {
  Service s{"svc", "1.0.0", InstanceList{Provider("a:1", true, "{}")},
            std::make_shared<ServiceConfig>(ServiceConfig{"conf"})};
  auto back = DecodeService(*EncodeService(s));
  ASSERT_TRUE(back.ok()) << back.status().text();
  EXPECT_EQ(back->ServiceName, "svc");
  EXPECT_EQ((*back->ProviderList)[0]->Addr, "a:1");
  EXPECT_TRUE((*back->ProviderList)[0]->Config->IsValid);
  EXPECT_EQ(back->Config->JsonConfig, "conf");

  // A null list entry is kept as a null pointer, so the size is 2 and code walking ProviderList
  // has to expect nulls. The unknown member "extra" is skipped.
  auto folded = DecodeService(
      R"({"servicename":"x","APIVERSION":"2","extra":[1,2],"providerlist":[{"ADDR":"h:1","config":)"
      R"({"IS_VALID":true,"userconfig":"u"}},null],"config":null})");
  ASSERT_TRUE(folded.ok()) << folded.status().text();
  EXPECT_EQ(folded->ServiceName, "x");
  EXPECT_EQ(folded->ApiVersion, "2");
  ASSERT_EQ(folded->ProviderList->size(), 2u);
  EXPECT_EQ((*folded->ProviderList)[0]->Config->UserConfig, "u");
  EXPECT_EQ((*folded->ProviderList)[1], nullptr);
  EXPECT_EQ(folded->Config, nullptr);

  for (const char* bad : {R"({"ServiceName":"svc","ApiVer)", "not json", R"({"ServiceName":5})",
                          R"({"ProviderList":{"Addr":"a"}})", "[1]", ""}) {
    SCOPED_TRACE(bad);
    auto r = DecodeService(bad);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.status().text(), "");
  }
}

}  // namespace
}  // namespace pelkin::common
