#pragma once
// What tests read of the report client beyond its interface (defined in report.cc, which lets
// the peer in): the manager Init built, its call parameters and its framework client.
#include <memory>

#include "sprell/report/report.h"

namespace sprell::report {

struct TEST_Peer {
  // The manager of the last successful Init (null before it and after Fini).
  static std::shared_ptr<ReportManager> Manager(const Sdk& s);
  static const braskParam& Param(const ReportManager& m);
  static brask::client::Client& Client(const ReportManager& m);
};

}  // namespace sprell::report
