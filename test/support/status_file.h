#pragma once
// The start-phase file that every framework process writes, "/brask_status/recording": one per
// machine. Tests that read it hold CTest's lock brask_status, and empty it before they start
// their process, so that the phase they read afterwards is their own process's and not the
// "brask_done" a process of an earlier test left there.
#include <filesystem>
#include <fstream>

namespace test {

inline constexpr char kStatusFile[] = "/brask_status/recording";

// Empties the file when it exists (the framework creates it and its directory at its start).
inline void ClearStatusFile() {
  std::error_code ec;
  if (std::filesystem::exists(kStatusFile, ec)) std::ofstream(kStatusFile, std::ios::trunc);
}

}  // namespace test
