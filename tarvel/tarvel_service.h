#pragma once
// TarvelService: the object behind one SDK handle: its service's name and tag, its own address,
// its ZooKeeper client, its registration, the watched service nodes and the callbacks.
//
// A handle whose ZooKeeper client could not start keeps the client, which tries again with the
// back-off of a lost session; a registration and node lists asked for meanwhile (answered 10002)
// are made and read by the first session, and the lists reach the nodes callback.
//
// Threads: application threads call the operations through the C API; the ZooKeeper client's
// completion thread calls TarvelUpdateFunc (and so the handlers and the application's
// callbacks) and, after a new session, the client's recovery thread calls it too.
// nodes_mu_ guards the service watch list, the nodes callback, the node cache and the pending
// lists; cfg_mu_ the configuration watch list, its callback and cache. No code holds both, and
// neither is held over a ZooKeeper read, an HTTP post or a callback: each watched read takes a
// number first and a read that ends after a later one is dropped; what is to be delivered
// (callbacks, feedback posts, dumps) is queued under the lock and run after it in queue order by
// one thread at a time (Drain), so a list read earlier is never delivered after one read later,
// and a callback may call any export on its own handle (but TarveldeAlloc).
// Registration state (reg_full_path_, reg_path_, reg_wanted_) is guarded by reg_mu_, never held
// while a callback runs.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarvel/tarvel.h"
#include "tarvel/tarvel_message.h"
#include "tarvel/tarvel_zkcli.h"

namespace tarvel {

struct WatchEntry {
  std::string name;
  std::string path;
  std::string tag;
};

// Numbers the watched reads of one kind so that a read that ends after a later one is dropped;
// guarded by its owner's lock.
struct ReadOrder {
  std::uint64_t taken = 0;
  std::map<std::string, std::uint64_t> applied;  // per path: the latest read applied
  std::uint64_t Take() { return ++taken; }
  // True (and noted) when no later read of the path was applied before this one.
  bool Fresh(const std::string& path, std::uint64_t ticket) {
    std::uint64_t& last = applied[path];
    if (ticket < last) return false;
    last = ticket;
    return true;
  }
};

class TarvelService {
 public:
  TarvelService() = default;
  ~TarvelService();
  TarvelService(const TarvelService&) = delete;
  TarvelService& operator=(const TarvelService&) = delete;

  // Starts the ZooKeeper client: 10005 when one exists, 10007 for an empty name, the local
  // host's or the client's error.
  int init(const std::string& name, const std::string& tag, int timeout_ms,
           const std::string& local_host);
  // The centre's path answer for (srv, pathType, tag) into out.
  int getTarvelPath(const std::string& srv, int path_type, const std::string& tag,
                    std::string& out);
  int TarvelRegister();
  void unregister();
  int TarvelSrvNodes(const std::string& name, const std::string& tag,
                     std::vector<std::string>& out);
  int addWatchEntry(const std::string& name, const std::string& path, int kind,
                    const std::string& tag);
  void SetNodesCallback(TarvelNodesCallback cb, void* ctx);
  // The client's callback for every kind: data (0), children (1), new session (2).
  static int TarvelUpdateFunc(const char* path, int kind, void* context);
  int handleNodeUpdate(const std::string& path);
  int handleSessionUpdate();

  // Configuration files (accepted ones, contents decoded) of every configuration path the
  // centre names for the service, with the local dumps as fall-back.
  int TarvelGetCfg(std::vector<zkConfigUnit>& out);
  void SetCfgCallback(TarvelCfgCallback cb, void* ctx);
  int sendFeedback(const std::string& srv, const std::string& path, const std::string& ip,
                   std::int64_t version, int state);
  // Merges units into the dump of their kind (watched: "dynamic_dump_file") by name; the file is
  // replaced whole (written aside, then renamed over it).
  int configToLocal(const std::vector<zkConfigUnit>& units, bool watched);
  // The units of the dumps (dynamic, then static), contents as Base64; 10003 without any.
  int configFromLocal(std::vector<zkConfigUnit>& out);
  int handleDataUpdate(const std::string& path);

 private:
  std::unique_ptr<Tarvelzkcli> zkcli_;
  TarvelMessage message_;
  std::string name_;
  std::string tag_;
  std::string local_host_;
  std::mutex reg_mu_;
  std::string reg_full_path_;    // guarded by reg_mu_; requested path, "" when not registered
  PathEntry reg_path_;           // guarded by reg_mu_; path: the created node
  std::uint64_t reg_epoch_ = 0;  // guarded by reg_mu_; the client's session that made it
  bool reg_wanted_ = false;      // guarded by reg_mu_; asked for while there was no session
  std::mutex nodes_mu_;
  std::vector<WatchEntry> srv_watch_list_;                      // guarded by nodes_mu_
  TarvelNodesCallback nodes_cb_ = nullptr;                      // guarded by nodes_mu_
  void* nodes_ctx_ = nullptr;                                   // guarded by nodes_mu_
  std::map<std::string, std::vector<std::string>> node_cache_;  // guarded by nodes_mu_
  // (name, tag) asked for while there was no session.
  std::vector<std::pair<std::string, std::string>> pending_nodes_;  // guarded by nodes_mu_
  ReadOrder node_reads_;                                            // guarded by nodes_mu_
  // Guards cfg_paths_ (one entry per path) and a new start of the client in TarvelGetCfg; not
  // held over the path request, node reads or posts.
  std::mutex get_cfg_mu_;
  std::vector<PathEntry> cfg_paths_;
  std::mutex cfg_mu_;
  std::vector<WatchEntry> cfg_watch_list_;                      // guarded by cfg_mu_
  TarvelCfgCallback cfg_cb_ = nullptr;                          // guarded by cfg_mu_
  void* cfg_ctx_ = nullptr;                                     // guarded by cfg_mu_
  std::map<std::string, std::vector<zkConfigUnit>> cfg_cache_;  // guarded by cfg_mu_
  ReadOrder cfg_reads_;                                         // guarded by cfg_mu_
  std::mutex dump_mu_;                                          // serialises configToLocal
  std::mutex deliver_mu_;
  std::deque<std::function<void()>> deliveries_;  // guarded by deliver_mu_
  bool delivering_ = false;                       // guarded by deliver_mu_

  int RegisterNow();
  // TarvelGetCfg's steps. True when the client has (or just made) a session to read through;
  // else the local dumps answer (logged).
  bool CfgSessionReady();
  // The centre's path answer parsed and merged into cfg_paths_, copied to paths; the parse
  // error (cfg_paths_ emptied).
  int MergeCfgPaths(const std::string& answer, std::vector<PathEntry>& paths);
  // Each path's files read, checked, fed back and dumped; the accepted ones appended to out.
  // The first failure; a failed read of the ensemble ends the walk.
  int ReadCfgPaths(const std::vector<PathEntry>& paths, std::vector<zkConfigUnit>& out);
  int ReadCfgPath(const PathEntry& entry, std::vector<zkConfigUnit>& out, bool& stop);
  // The files of the local dumps, decoded: 0, or pending when there are none.
  int CfgFromDumps(int pending, std::vector<zkConfigUnit>& out);
  // handleSessionUpdate's steps, each giving its first failure: the registration made or made
  // again in the new session; the watched service lists read again (queued when changed); the
  // lists asked for while there was no session; the watched configuration nodes read again.
  int RegisterInSession();
  int ReadWatchedNodesAgain();
  int ReadPendingNodeLists();
  int ReadWatchedCfgAgain();
  // The centre's path of (name, tag), its watch when the centre asks for one, and its children.
  int ReadSrvNodes(const std::string& name, const std::string& tag, std::vector<std::string>& out,
                   WatchEntry& entry);
  std::uint64_t NextNodeRead();
  std::uint64_t NextCfgRead();
  // Under nodes_mu_: queues the nodes callback's call with this list.
  void EnqueueNodesLocked(const WatchEntry& e, const std::vector<std::string>& list);
  // Under cfg_mu_: checks the units of one node, caches them when all pass and queues the
  // feedback, the dump and the callback. who names the handler in the log lines.
  void EnqueueCfgLocked(const std::string& path, const std::vector<zkConfigUnit>& units,
                        bool parsed, const char* who);
  // Under nodes_mu_ or cfg_mu_ (or neither): queues a delivery.
  void EnqueueLocked(std::function<void()> job);
  // With no lock held: runs the queued deliveries, unless another thread is running them.
  void Drain();
  int ReadNode(const std::string& path, bool watch, std::string& data);
};

}  // namespace tarvel
