/*
 * Builds containers and patch files in memory from the inside out: the body or module area is
 * finished first, then the header that holds its length and hash, and last the prefix that holds
 * the header's own length and hash. Numbers are stored in little-endian order through the helpers
 * shared with the loader. A separate function compiles Lua source into the binary chunk that can
 * serve as a container's code.
 */
#include "luac_framework/lloader/lmod_builder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "luac_framework/lib/portable/zarvo/zarvo_rc4.h"
#include "luac_framework/lloader/lmod_format.h"

namespace lloader {
namespace {

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  uint8_t b[2];
  lmod_put16(b, v);
  out.insert(out.end(), b, b + 2);
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  lmod_put32(b, v);
  out.insert(out.end(), b, b + 4);
}

uint32_t Hash(const std::vector<uint8_t>& v) {
  return lmod_jshash(v.data(), static_cast<uint32_t>(v.size()));
}

// lua_dump hands over the chunk in pieces, so each one is appended; returning 0 tells it to go on.
int Writer(lua_State*, const void* p, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(static_cast<const char*>(p), n);
  return 0;
}

}  // namespace

// Compression comes before encryption, because RC4 output hardly compresses.
std::vector<uint8_t> BuildLmod(const LmodSpec& spec) {
  std::vector<uint8_t> body(spec.code.begin(), spec.code.end());
  if (spec.flags & LMOD_FLAG_ZLIB) {
    // cap goes in as the worst-case size and comes back from compress2 as the real one, to which
    // the buffer is then cut.
    uLongf cap = compressBound(static_cast<uLong>(body.size()));
    std::vector<uint8_t> packed(cap);
    if (compress2(packed.data(), &cap, body.data(), static_cast<uLong>(body.size()), 9) != Z_OK) {
      return {};
    }
    packed.resize(cap);
    body.swap(packed);
  }
  uint32_t flags = spec.flags;
  if (flags & LMOD_FLAG_RC4) {
    // Bits 29 to 31 are cleared before the version goes in: flags 3 with version 1 become
    // 0x20000003.
    flags = (flags & 0x1fffffffu) | (spec.cryptVersion << 29);
    uint8_t key[16];
    // The key depends on the stored body length, so it is derived after compression; RC4 itself
    // leaves the length unchanged.
    lmod_body_key(static_cast<uint32_t>(body.size()), spec.stamp, key);
    rc4_state rc4;
    rc4_setup(&rc4, key, sizeof key);
    rc4_crypt(&rc4, body.data(), static_cast<int>(body.size()));
  }
  std::vector<uint8_t> header(spec.name.begin(), spec.name.end());
  header.push_back(0);
  Put32(header, static_cast<uint32_t>(body.size()) ^ LMOD_BODY_LEN_MASK);
  // Taken over the body as stored, compressed and encrypted, so it can be checked before any
  // unpacking.
  Put32(header, Hash(body));
  char desc[8] = {};  // zero-padded, not terminated when it uses all 8
  std::memcpy(desc, spec.description.data(),
              std::min<size_t>(spec.description.size(), sizeof desc));
  header.insert(header.end(), desc, desc + 8);
  Put32(header, spec.ver);
  Put32(header, spec.vSdk);
  Put32(header, spec.stamp);
  // Without an override this is the length before compression. The field is 64 bits wide in the
  // spec so that even 0xffffffff can be asked for.
  Put32(header, spec.codeSize >= 0 ? static_cast<uint32_t>(spec.codeSize)
                                   : static_cast<uint32_t>(spec.code.size()));
  Put32(header, flags);
  header.push_back(0);  // one byte behind the last field
  const std::string magic = LMOD_MAGIC;
  std::vector<uint8_t> out(magic.begin(), magic.end());
  Put16(out, static_cast<uint16_t>(header.size() ^ LMOD_HEADER_LEN_MASK));
  // Covers the header with its body length already masked, and with the extra byte at its end.
  Put32(out, Hash(header));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<uint8_t> BuildPatch(
    const std::string& version,
    const std::vector<std::pair<std::string, std::vector<uint8_t>>>& modules) {
  std::vector<uint8_t> area;
  for (const auto& [name, image] : modules) {
    // A record is this tag, the zero-terminated name, the image length and the image, with no
    // padding between records.
    area.push_back(1);  // tag
    area.insert(area.end(), name.begin(), name.end());
    area.push_back(0);
    Put32(area, static_cast<uint32_t>(image.size()));
    area.insert(area.end(), image.begin(), image.end());
  }
  std::vector<uint8_t> header(version.begin(), version.end());
  header.push_back(0);
  Put16(header, static_cast<uint16_t>(modules.size()));
  Put32(header, static_cast<uint32_t>(area.size()));
  Put32(header, Hash(area));
  Put32(header, 0);  // not used
  const std::string magic = LMOD_PATCH_MAGIC;
  std::vector<uint8_t> out(magic.begin(), magic.end());
  Put16(out, static_cast<uint16_t>(header.size()));
  Put32(out, Hash(header));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), area.begin(), area.end());
  return out;
}

std::string CompileLua(const std::string& source, const std::string& chunk_name,
                       std::string* error) {
  lua_State* L = luaL_newstate();
  if (L == nullptr) {
    if (error != nullptr) *error = "no Lua state";
    return {};
  }
  std::string out;
  // The "=" makes Lua show the rest of the name unchanged in messages.
  const std::string name = "=" + chunk_name;
  if (luaL_loadbuffer(L, source.data(), source.size(), name.c_str()) != LUA_OK) {
    if (error != nullptr) *error = lua_tostring(L, -1);
  } else {
    lua_dump(L, Writer, &out);
  }
  // The error text or the dumped chunk has been copied out by now, so nothing returned points into
  // the state.
  lua_close(L);
  return out;
}

}  // namespace lloader
