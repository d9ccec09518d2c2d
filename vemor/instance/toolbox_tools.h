#pragma once
// The pool's tools taken out of the framework's ToolBox: its session manager (Cache), logger
// (Log) and own address (NetManager). Header only; the ToolBox must outlive nothing here (the
// shared parts are shared). Call on the start task.
#include "brask/server/toolbox.h"
#include "vemor/instance/manager.h"

namespace vemor::instance {

inline PoolTools ToolsFrom(const brask::server::ToolBox& tool) {
  PoolTools t;
  t.cache = tool.Cache;
  t.log = tool.Log;
  t.ip = tool.NetManager.GetIp();
  t.port = tool.NetManager.GetPort();
  return t;
}

}  // namespace vemor::instance
