/* The lmod container and patch formats, shared by the module builder (lmodpack) and the loader:
 * magics, the two header masks, JSHash_V, little-endian fields, the packed SDK version and the
 * rule that derives a body's RC4 key. The body cipher keeps module code from being read at a
 * glance; it is obfuscation, not protection (the key rule travels with every library). */
#ifndef LUAC_FRAMEWORK_LLOADER_LMOD_FORMAT_H_
#define LUAC_FRAMEWORK_LLOADER_LMOD_FORMAT_H_

#include <stdint.h>

#define LMOD_MAGIC "lmod"
#define LMOD_PATCH_MAGIC "lmod.p"
#define LMOD_HEADER_LEN_MASK 0x5a3cu   /* XORed over the stored header length */
#define LMOD_BODY_LEN_MASK 0x3c5aa5c3u /* XORed over the stored body length */
#define LMOD_FLAG_RC4 0x1u
#define LMOD_FLAG_ZLIB 0x2u
#define LMOD_FLAG_SDK_CHECK 0x4u
#define LMOD_CRYPT_VERSION 1u /* bits 29 to 31 of the flags with LMOD_FLAG_RC4 */
#define LMOD_SDK_VERSION_TEXT "5.0.37.1181"
#define LMOD_SDK_VERSION 0x5025049Du
#define LMOD_NAME_MAX 15
#define LMOD_HEADER_NAME_SIZE 16
#define LMOD_MAX_CODE_SIZE (64u << 20) /* larger modules are refused */

/* h starts at the length; each byte from the last to the first: h ^= (h >> 2) + (h << 5) + b. */
static inline uint32_t lmod_jshash(const uint8_t* data, uint32_t length) {
  uint32_t h = length;
  for (uint32_t i = length; i > 0; --i) h ^= (h >> 2) + (h << 5) + data[i - 1];
  return h;
}

static inline uint16_t lmod_le16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

static inline uint32_t lmod_le32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static inline void lmod_put16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

static inline void lmod_put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

/* Major (bits 28-31), minor (24-27), third (16-23), build (0-15). */
static inline uint32_t lmod_pack_version(unsigned major, unsigned minor, unsigned third,
                                         unsigned build) {
  return ((major & 0xfu) << 28) | ((minor & 0xfu) << 24) | ((third & 0xffu) << 16) |
         (build & 0xffffu);
}

/* The 16-byte RC4 key of a body, from its length and the header's stamp. */
static inline void lmod_body_key(uint32_t body_length, uint32_t stamp, uint8_t key[16]) {
  static const uint8_t kMix[16] = {0x6b, 0x1d, 0xe2, 0x47, 0x93, 0x38, 0xcf, 0x05,
                                   0x7a, 0xb4, 0x2e, 0x91, 0x58, 0xf6, 0x0c, 0xa3};
  for (int i = 0; i < 16; ++i) {
    const uint32_t a = body_length >> (8 * (i % 4));
    const uint32_t b = stamp >> (8 * ((i + 1) % 4));
    key[i] = (uint8_t)(a ^ (b * 31u) ^ kMix[i] ^ (uint8_t)(i * 0x25));
  }
}

#endif /* LUAC_FRAMEWORK_LLOADER_LMOD_FORMAT_H_ */
