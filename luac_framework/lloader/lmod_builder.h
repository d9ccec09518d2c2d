// Builds lmod containers and patch files (the module builder lmodpack and the tests).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lloader {

struct LmodSpec {
  std::string name;           // written into the header (at most 15 characters are read back)
  std::string code;           // the chunk's bytes
  uint32_t flags = 0;         // LMOD_FLAG_*; the cipher version goes into bits 29 to 31
  uint32_t cryptVersion = 1;  // with LMOD_FLAG_RC4
  uint32_t vSdk = 0x5025049Du;
  uint32_t ver = 1;
  uint32_t stamp = 0x12345678u;
  std::string description = "lmod";
  int64_t codeSize = -1;  // written as the code size; -1: the code's length
};

// The container bytes; empty when compression fails.
std::vector<uint8_t> BuildLmod(const LmodSpec& spec);

// A patch file with the version text and (name, container) records.
std::vector<uint8_t> BuildPatch(
    const std::string& version,
    const std::vector<std::pair<std::string, std::vector<uint8_t>>>& modules);

// Compiles Lua source into a binary chunk with lua_dump; empty with *error set on failure.
std::string CompileLua(const std::string& source, const std::string& chunk_name,
                       std::string* error);

}  // namespace lloader
