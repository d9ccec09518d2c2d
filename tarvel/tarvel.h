#pragma once
// The configuration-centre SDK's C API. A program starts the SDK once (TarvelInit: options, log,
// hosts), makes a handle for its service (TarvelAlloc) and then registers its own instance,
// lists the instances of a service, reads its configuration files and is told of changes
// through two callbacks.
//
// The functions have C linkage but take the library's string, pair and vector objects by
// reference: callers are built with the same C++ library. Results are 0 or a code of
// tarvel/tarvel_errors.h (else an HTTP status, a ZooKeeper result or a system error number).
// Every function but TarvelInit and TarvelFini gives 10002 (TarvelAlloc: null) while the SDK is
// not started or for a null handle. No function lets an exception out.
//
// Threads: TarvelInit and TarvelFini run on one thread, never concurrently with another call.
// Callbacks run on the handle's ZooKeeper completion thread (after a new session, on its
// recovery thread, one at a time with the others) while the handle's lock of that kind is held: a
// callback must not call TarvelCfgHandler, TarvelNodesHandler, TarvelGetCfg or TarvelGetSrvNodes on
// the same handle, and TarveldeAlloc must not run while one can run. Ownership: the handle belongs
// to the caller until TarveldeAlloc; lists handed to callbacks live for the call only.
#include <string>
#include <utility>
#include <vector>

namespace tarvel {
class TarvelService;
}

using TarvelHandle = tarvel::TarvelService*;
// The configuration files of a changed node, (name, decoded content) each. Its result is
// ignored.
using TarvelCfgCallback = int (*)(const std::vector<std::pair<std::string, std::string>>& cfgs,
                                  void* context);
// The instances of a watched service after a change. Its result is ignored.
using TarvelNodesCallback = int (*)(const std::string& name, const std::string& tag,
                                    const std::vector<std::string>& nodes, void* context);

extern "C" {

// Starts the SDK: options_file (may be null) is parsed, the SDK log opened, the HTTP hosts
// (comma-separated name[:port]; empty: the option "service_url") and the ZooKeeper hosts
// (empty: asked from the HTTP hosts) resolved. 0 also when started already.
int TarvelInit(const std::string& zoo_hosts, const std::string& http_hosts,
               const char* options_file);
// Stops the SDK (its log is released); handles are left as they are.
int TarvelFini();
// A handle for the service; its ZooKeeper client may have failed to start (then its
// registration and node lists give 10002). local_host "" means the machine's address and
// ":" + "local_port_flag".
TarvelHandle TarvelAlloc(const std::string& name, const std::string& local_host,
                         const std::string& tag);
int TarveldeAlloc(TarvelHandle handle);
// Registers the instance: an ephemeral node under the service path the centre names.
int TarvelRegister(TarvelHandle handle);
// Removes the registration; 0 whether or not there was one.
int TarveldisRegister(TarvelHandle handle);
int TarvelCfgHandler(TarvelHandle handle, TarvelCfgCallback callback, void* context);
int TarvelNodesHandler(TarvelHandle handle, TarvelNodesCallback callback, void* context);
// Appends (name, decoded content) for each configuration file of the service: from the centre,
// or from the local dumps ("cfg_dump_path" + name) when the centre cannot be used.
int TarvelGetCfg(TarvelHandle handle, std::vector<std::pair<std::string, std::string>>& cfgs);
// Replaces nodes by the instances of the service name/tag (empty on failure).
int TarvelGetSrvNodes(TarvelHandle handle, const std::string& name, const std::string& tag,
                      std::vector<std::string>& nodes);

}  // extern "C"
