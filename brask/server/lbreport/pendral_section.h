#pragma once
// brask/server/lbreport/pendral_section.h: step 9 of ToolBox::Init with section lbv2 switched on
// ("able" non-zero): reads the section, builds the second-generation reporter and runs its Init
// with the sixteen options. The ToolBox is given it through ToolBoxOptions::lbv2 (BraskServer::Run
// does so); it lives apart from the ToolBox because it links the framework client (gRPC).
// Start task only.
#include <memory>

#include "base/status.h"
#include "brask/server/session/session_report.h"

namespace brask::server {

class ToolBox;

// The reporter, enabled. Errors are the step's failure ("can't take sub from lbv2,err:…",
// "InitErr:…\n", then the read error of "lbname" or "subsvc" after "pendral init success with
// mode:…."), which the ToolBox wraps in "lbv2Client init fail. err:%v\n".
base::Result<std::shared_ptr<PendralReporter>> BuildPendralReporter(ToolBox& tb);

}  // namespace brask::server
