#pragma once
// The command line of brask_testsvc, the framework's echo service that black-box and end-to-end
// tests start as a process: its path (the test's BRASK_TESTSVC_PATH), then the framework's start
// flags: "-m" the configuration mode ("0" a local file, "1" a file of the configuration centre),
// "-c" the file, "-p" project "p", "-g" group "g", "-s" the service, "-u" the companion URL.
#include <string>
#include <vector>

namespace test {

inline std::vector<std::string> TestsvcArgs(const std::string& path, const std::string& mode,
                                            const std::string& cfg, const std::string& url,
                                            const std::string& service = "svc") {
  return {path, "-m", mode, "-c", cfg, "-p", "p", "-g", "g", "-s", service, "-u", url};
}

}  // namespace test
