#pragma once
// Thrift's diagnostics (TSocket's failed opens and the like) go through one process-wide output
// function, which by default prints each line on standard error. A host program may route it
// itself (vemor does, once at its start); librulk then leaves it alone. Otherwise, from
// rulk_initialize to rulk_uninitialize, the lines go into the library's log at debug level
// instead, through a repeat limit: the library never takes over a host's choice, and it gives
// the function back to Thrift's default before it could be unloaded.
namespace halcor::rulk {

// At rulk_initialize: routes Thrift's output into the library's log when it is still Thrift's
// own default; true when it did so (now or at an earlier call).
bool RouteThriftOutput();
// At rulk_uninitialize: Thrift's default again when the route is still the library's.
void UnrouteThriftOutput();
// The function the library routes into, and whether it is Thrift's output now (for tests).
void ThriftOutputLine(const char* message);
bool ThriftOutputIsLibrarys();

}  // namespace halcor::rulk
