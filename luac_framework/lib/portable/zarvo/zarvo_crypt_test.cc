/*
 * Checks the MD5 and RC4 functions against published vectors and against themselves when the input
 * comes in pieces. Md5 and Hex turn results into lower-case hex, so that cases compare as text. An
 * MD5 context goes through Init, Updates and Final, which leaves it wiped. An RC4 state is set up
 * from a key and moves on with each rc4_crypt, which changes the buffer in place, so undoing it
 * needs a fresh state from the same key.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "luac_framework/lib/portable/zarvo/zarvo_md5.h"
#include "luac_framework/lib/portable/zarvo/zarvo_rc4.h"

namespace {

std::string Md5(const std::string& text) {
  // Room for 32 hex digits and the terminator. On success the function returns this same buffer,
  // which the pointer comparison checks.
  char out[33];
  EXPECT_EQ(Zarvo_MD5String(text.data(), static_cast<int>(text.size()), out), out);
  return out;
}

std::string Hex(const unsigned char* bytes, std::size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += kHex[bytes[i] >> 4];
    s += kHex[bytes[i] & 0xf];
  }
  return s;
}

TEST(Md5Test, Rfc1321Suite) {
  const struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // The 62-character text leaves no room in its 64-byte block for the padding and the 8-byte
  // length, so a second block is needed. The 80-character one fills a block and leaves 16 bytes
  // over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Md5(c.text), c.digest);
  }
}

TEST(Md5Test, TwoPiecesCutAnywhereGiveTheDigestOfOne) {
  // Long enough to cross two 64-byte blocks, so that cuts fall before, at and after each edge.
  std::string text;
  // A period of 53 does not divide 64, so the three blocks differ and a mixed-up block would
  // change the digest.
  for (int i = 0; i < 150; ++i) text += static_cast<char>('A' + i % 53);
  const std::string whole = Md5(text);
  // Both ends are included: cuts at 0 and 150 make one of the updates empty, which must change
  // nothing.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    Zarvo_MD5_CTX ctx;
    Zarvo_MD5Init(&ctx);
    Zarvo_MD5Update(&ctx, text.data(), static_cast<uint32_t>(cut));
    Zarvo_MD5Update(&ctx, text.data() + cut, static_cast<uint32_t>(text.size() - cut));
    unsigned char digest[16];
    Zarvo_MD5Final(digest, &ctx);
    EXPECT_EQ(Hex(digest, sizeof digest), whole);
  }
}

TEST(Md5Test, FinalWipesTheWholeContext) {
  // The fields take 16, 8 and 64 bytes, 88 in all, so there is no padding and the comparison with
  // zeros covers only real fields.
  static_assert(sizeof(Zarvo_MD5_CTX) == 88);
  static_assert(offsetof(Zarvo_MD5_CTX, state) == 0);
  static_assert(offsetof(Zarvo_MD5_CTX, count) == 16);
  static_assert(offsetof(Zarvo_MD5_CTX, buffer) == 24);
  Zarvo_MD5_CTX ctx;
  Zarvo_MD5Init(&ctx);
  // These 29 bytes do not fill a block, so they are still in the buffer when Final begins.
  Zarvo_MD5Update(&ctx, "some bytes left in the buffer", 29);
  unsigned char digest[16];
  Zarvo_MD5Final(digest, &ctx);
  const unsigned char zero[sizeof ctx] = {};
  EXPECT_EQ(std::memcmp(&ctx, zero, sizeof ctx), 0);
}

TEST(Md5Test, StringRefusesBadArguments) {
  char out[33];
  EXPECT_EQ(Zarvo_MD5String("abc", -1, out), nullptr);
  EXPECT_EQ(Zarvo_MD5String("abc", 3, nullptr), nullptr);
  EXPECT_EQ(Zarvo_MD5String(nullptr, 3, out), nullptr);
  // Null text is accepted only with length 0, and gives the digest of empty input.
  EXPECT_STREQ(Zarvo_MD5String(nullptr, 0, out), "d41d8cd98f00b204e9800998ecf8427e");
}

std::vector<unsigned char> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Rc4Test, PublishedVectors) {
  const struct {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"Key", "Plaintext", "bbf316e8d940af0ad3"},
      {"Wiki", "pedia", "1021bf0420"},
      {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::vector<unsigned char> key = Bytes(c.key), buf = Bytes(c.plain);
    rc4_state s;
    rc4_setup(&s, key.data(), static_cast<int>(key.size()));
    rc4_crypt(&s, buf.data(), static_cast<int>(buf.size()));
    EXPECT_EQ(Hex(buf.data(), buf.size()), c.cipher);
  }
}

TEST(Rc4Test, SecondContextFromTheSameKeyRestoresTheBytes) {
  const std::vector<unsigned char> key = Bytes("module key"), original(1000, 0x5a);
  std::vector<unsigned char> buf = original;
  rc4_state enc, dec;
  rc4_setup(&enc, key.data(), static_cast<int>(key.size()));
  rc4_setup(&dec, key.data(), static_cast<int>(key.size()));
  rc4_crypt(&enc, buf.data(), static_cast<int>(buf.size()));
  // Without this check, a cipher that left the bytes alone would pass the comparison below.
  EXPECT_NE(buf, original);
  rc4_crypt(&dec, buf.data(), static_cast<int>(buf.size()));
  EXPECT_EQ(buf, original);
}

TEST(Rc4Test, SplitCallsContinueOneStream) {
  const std::vector<unsigned char> key = Bytes("k");
  std::vector<unsigned char> one(300), split(300);
  for (int i = 0; i < 300; ++i) one[i] = split[i] = static_cast<unsigned char>(i * 7);
  rc4_state a, b;
  rc4_setup(&a, key.data(), 1);
  rc4_crypt(&a, one.data(), 300);
  // Covers empty first and last calls and cuts around 256, the size of the permutation table.
  for (int cut : {0, 1, 255, 256, 299, 300}) {
    SCOPED_TRACE(cut);
    std::vector<unsigned char> buf(split);
    // The last round left b further along its stream, so it must be set up again to start from the
    // beginning.
    rc4_setup(&b, key.data(), 1);
    rc4_crypt(&b, buf.data(), cut);
    rc4_crypt(&b, buf.data() + cut, 300 - cut);
    EXPECT_EQ(buf, one);
  }
}

TEST(Rc4Test, EmptyKeyLeavesThePermutationUnmixed) {
  // The byte is nonzero, and the lengths 0 and -1 must keep it from being mixed in: each table
  // entry still equals its index.
  const unsigned char key[1] = {0x42};
  for (int length : {0, -1}) {
    SCOPED_TRACE(length);
    rc4_state s;
    rc4_setup(&s, key, length);
    EXPECT_EQ(s.x, 0);
    EXPECT_EQ(s.y, 0);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(s.m[i], i);
  }
}

}  // namespace
