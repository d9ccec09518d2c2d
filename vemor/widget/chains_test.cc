// Chains built for the engine and engine chains copied back.
#include "vemor/widget/chains.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vemor::widget {
namespace {

using instance::DataMeta;

TEST(ChainsTest, ParamChainCopiesEveryPairWithItsFullLength) {
  // The explicit length is needed: built from the literal alone, the string would stop at the
  // first NUL and hold just "a".
  const std::string with_nul("a\0b", 3);
  ParamChain c = BuildParamChain({{"k1", "v1"}, {"k2", with_nul}, {"k3", ""}});
  ASSERT_NE(c, nullptr);
  const ParamList* p = c.get();
  EXPECT_STREQ(p->key, "k1");
  EXPECT_STREQ(p->value, "v1");
  EXPECT_EQ(p->vlen, 2u);
  p = p->next;
  EXPECT_EQ(p->vlen, 3u);
  // Four bytes are compared: the three of the value and the terminator that CopyBytes adds after
  // them.
  EXPECT_EQ(std::memcmp(p->value, "a\0b", 4), 0);  // terminated after all three bytes
  EXPECT_STREQ(p->value, "a");                     // a reader up to the terminator sees it cut
  p = p->next;
  EXPECT_EQ(p->vlen, 0u);
  EXPECT_STREQ(p->value, "");
  EXPECT_EQ(p->next, nullptr);
  // An empty map never enters the loop, so the head stays null instead of pointing to an empty
  // node.
  EXPECT_EQ(BuildParamChain({}), nullptr);
}

TEST(ChainsTest, DataChainKeepsOrderAndExactBytes) {
  std::vector<DataMeta> in(3);
  in[0] = {"audio", std::string("\x01\x00\x02", 3), DataAudio, DataBegin, 7, {{"rate", "16000"}}};
  in[1] = {"empty", "", DataText, DataContinue, 0, {}};
  in[2] = {"last", "x", DataImage, DataEnd, 0, {}};
  DataChain c = BuildDataChain(in);
  const DataList* d = c.get();
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->key, "audio");
  EXPECT_EQ(d->len, 3u);
  EXPECT_EQ(std::memcmp(d->data, "\x01\x00\x02", 3), 0);
  EXPECT_EQ(d->type, DataAudio);
  EXPECT_EQ(d->status, DataBegin);
  ASSERT_NE(d->desc, nullptr);
  EXPECT_STREQ(d->desc->key, "rate");
  EXPECT_EQ(d->desc->vlen, 5u);
  d = d->next;
  EXPECT_STREQ(d->key, "empty");
  EXPECT_EQ(d->len, 0u);
  // FillItem allocates nothing for empty data, so the field keeps its zeroed state while the item
  // itself stays in the chain.
  EXPECT_EQ(d->data, nullptr);
  EXPECT_EQ(d->desc, nullptr);
  d = d->next;
  EXPECT_STREQ(d->key, "last");
  EXPECT_EQ(d->status, DataEnd);
  EXPECT_EQ(d->next, nullptr);
  EXPECT_EQ(BuildDataChain({}), nullptr);

  // Round trip: what the engine would see copies back to the same items, frame numbers reset.
  std::vector<DataMeta> back = CopyDataChain(c.get(), DescRead::kByLength);
  // CopyDataChain sets every frame number to 0, so the 7 given above must be cleared before the
  // comparison.
  in[0].DataFrame = 0;
  EXPECT_EQ(back, in);
}

TEST(ChainsTest, ResourceItem) {
  DataChain c = BuildResourceItem("key", "bytes", {{"d", "1"}});
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->key, "key");
  // Five bytes for "bytes": the length counts no terminator, since the data block has none.
  EXPECT_EQ(c->len, 5u);
  EXPECT_EQ(c->type, DataPer);
  EXPECT_EQ(c->status, DataBegin);
  EXPECT_NE(c->desc, nullptr);
  EXPECT_EQ(c->next, nullptr);
}

TEST(ChainsTest, CopyBackReadsDescriptionsByLengthOrToTerminator) {
  char dk[] = "enc", dv[] = "raw";
  // vlen 2 is shorter than the text on purpose, so the two modes differ: "ra" by length, "raw" up
  // to the terminator.
  ParamList desc{dk, dv, 2, nullptr};
  // A null value with a non-zero vlen: the null check has to win over the length, or four bytes
  // would be read through a null pointer.
  ParamList null_value{dk, nullptr, 4, nullptr};
  char data[] = "abcdef";
  DataList second{nullptr, nullptr, 0, DataText, DataEnd, &null_value, nullptr};  // no name
  // These nodes live on the stack and are passed as plain pointers; a DataChain must never own
  // them, because its deleter would try to free them. Length 3 over "abcdef" must give "abc".
  DataList first{nullptr, data, 3, DataVideo, DataContinue, &desc, &second};
  char key[] = "k";
  first.key = key;

  auto by_len = CopyDataChain(&first, DescRead::kByLength);
  ASSERT_EQ(by_len.size(), 2u);
  EXPECT_EQ(by_len[0].DataId, "k");
  EXPECT_EQ(by_len[0].Data, "abc");
  EXPECT_EQ(by_len[0].DataType, DataVideo);
  EXPECT_EQ(by_len[0].DataStatus, DataContinue);
  EXPECT_EQ(by_len[0].DataDesc.at("enc"), "ra");
  EXPECT_EQ(by_len[1].DataId, "");
  EXPECT_EQ(by_len[1].Data, "");
  EXPECT_EQ(by_len[1].DataDesc.at("enc"), "");

  auto whole = CopyDataChain(&first, DescRead::kToTerminator);
  EXPECT_EQ(whole[0].DataDesc.at("enc"), "raw");

  // A length without data reads as empty, never through NULL.
  DataList lying{key, nullptr, 10, DataText, DataOnce, nullptr, nullptr};
  auto l = CopyDataChain(&lying, DescRead::kByLength);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].Data, "");

  EXPECT_TRUE(CopyDataChain(nullptr, DescRead::kByLength).empty());
}

}  // namespace
}  // namespace vemor::widget
