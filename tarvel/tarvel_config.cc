// TarvelService: configuration files, their feedback, the local dumps and change delivery.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>

#include "base/replace_file.h"
#include "tarvel/tarvel_errors.h"
#include "tarvel/tarvel_http.h"
#include "tarvel/tarvel_log.h"
#include "tarvel/tarvel_options.h"
#include "tarvel/tarvel_service.h"
#include "tarvel/tarvel_util.h"

namespace tarvel {
namespace {

// A file's whole content; the system error number on failure.
int ReadAll(int fd, std::string& out) {
  // On failure, out keeps whatever was read before the error, so callers must look at the result
  // before they use the text.
  out.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) {
      // A signal can interrupt the read before it takes a byte; the loop then reads again instead
      // of reporting a failure.
      if (errno == EINTR) continue;
      return errno;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The unit passes its check: the MD5 of its decoded content is its md5 text (case ignored).
bool Accepted(const zkConfigUnit& u, std::string& decoded, std::string& md5) {
  decoded.clear();
  TarvelBase64Decode(u.content, decoded);
  TarvelMd5Hex(decoded, md5);
  // strcasecmp stops at the first NUL, so the size test is needed to refuse an md5 text that
  // carries more bytes after one.
  return ::strcasecmp(md5.c_str(), u.md5.c_str()) == 0 && u.md5.size() == md5.size();
}

// An exception from the callback is logged and ends here, so it does not reach the queued task
// that made the call.
void CallCfg(TarvelCfgCallback cb, const std::vector<std::pair<std::string, std::string>>& pairs,
             void* ctx) {
  try {
    cb(pairs, ctx);
  } catch (const std::exception& e) {
    tarvel_log_error("TarvelService::config callback | threw: %s", e.what());
  } catch (...) {
    tarvel_log_error("TarvelService::config callback | threw");
  }
}

}  // namespace

// Callback and context change together under cfg_mu_. EnqueueCfgLocked copies the pair into its
// task, so a task queued earlier still calls the old callback, and the old context must outlive
// it.
void TarvelService::SetCfgCallback(TarvelCfgCallback cb, void* ctx) {
  std::lock_guard lk(cfg_mu_);
  cfg_cb_ = cb;
  cfg_ctx_ = ctx;
}

// The buffer starts at data_buffer_size and is replaced by one of the reported length while the
// client answers kTarvelBufferSmall. With a start of 1000 bytes and a node of 5000, the first
// round reports 5000 and the second reads it. kTarvelGrowRounds is 3, which allows four rounds and
// leaves room for a node that grows between reads.
int TarvelService::ReadNode(const std::string& path, bool watch, std::string& data) {
  if (zkcli_ == nullptr) return kTarvelNotStarted;
  int size = tarvel_options().data_buffer_size > 0 ? tarvel_options().data_buffer_size : 1;
  int err = kTarvelBufferSmall;
  for (int round = 0; round <= kTarvelGrowRounds && err == kTarvelBufferSmall; ++round) {
    data.assign(static_cast<std::size_t>(size), '\0');
    // len goes in as the room and comes back as the length, so it is set again in each round.
    int len = size;
    err = zkcli_->getNodeVal(path, data.data(), &len, watch);
    if (err == 0) data.resize(static_cast<std::size_t>(len));
    size = len > 0 ? len : 1;
  }
  // After a failure the caller gets an empty string, not the zero-filled buffer.
  if (err != 0) data.clear();
  return err;
}

// Callers in this file pass state 0 for an accepted node and 1 for a rejected one, with version -1
// when there is no unit to take it from. They ignore the result, so a failed post does not change
// what a read returns or delivers.
int TarvelService::sendFeedback(const std::string& srv, const std::string& path,
                                const std::string& ip, std::int64_t version, int state) {
  Feedback fb;
  fb.srv = srv;
  fb.path = path;
  fb.ip = ip;
  fb.ver = version;
  fb.state = state;
  fb.updateTime = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::vector<std::string> urls;
  for (const std::string& h : tarvel_hosts().http) {
    urls.push_back(h + tarvel_options().feed_back_sub_url);
  }
  if (urls.empty()) return kTarvelBadArgument;
  std::string buf;
  int size = 0;
  // A zero here means only that the post was answered with 200; whether the centre took the
  // feedback comes from parsing the body.
  const int err = TarvelHttpPostGrowing(urls, PackFeedback(fb), buf, size);
  if (err != 0) return err;
  return message_.cfgFeedbackParse(buf.data(), size);
}

// Tries the centre first and falls back to the dumps when that gives nothing. pending carries the
// centre's failure along, so the caller sees it only if the dumps cannot be read either.
int TarvelService::TarvelGetCfg(std::vector<zkConfigUnit>& out) {
  // Held over the session check, so two callers cannot both find no client and run init. It is let
  // go before MergeCfgPaths, which takes the same mutex.
  std::unique_lock serial(get_cfg_mu_);
  out.clear();
  int pending = kTarvelNoLocalCopy;
  if (CfgSessionReady()) {
    serial.unlock();  // the path request, the node reads and the posts run with no lock held
    std::string answer;
    pending = getTarvelPath(name_, 1, tag_, answer);
    if (pending == 0) {
      std::vector<PathEntry> paths;
      // An answer that does not parse is returned at once, without a look at the dumps; a failed
      // request goes on to them.
      if (const int err = MergeCfgPaths(answer, paths); err != 0) return err;
      // No path at all is a success with an empty result, not a reason to use the dumps.
      if (paths.empty()) return 0;
      // If one path passes and a later one fails, out holds the first one's units and the failure
      // is returned. If nothing was accepted, the dumps are tried.
      pending = ReadCfgPaths(paths, out);
      // The files of the paths that passed are delivered with the first failure.
      if (pending == 0 || !out.empty()) return pending;
    }
  }
  return CfgFromDumps(pending, out);
}

bool TarvelService::CfgSessionReady() {
  if (zkcli_ == nullptr) {
    const std::string host = local_host_;
    // Needs get_cfg_mu_ held by the caller. The client pointer is tested again after init, as the
    // code after a true result uses it.
    if (init(name_, tag_, tarvel_options().zk_timeout, host) == 0 && zkcli_ != nullptr) {
      return true;
    }
  } else if (zkcli_->session_epoch() != 0) {
    return true;
  }
  // A client that never had a session tries again on its own (with its back-off): the local
  // dumps answer meanwhile.
  tarvel_log_error(
      "TarvelService::TarvelGetCfg | zkclient init failed again, try get the local config");
  return false;
}

// cfg_paths_ builds up over calls: a path missing from a later answer stays in it, and an answer
// that does not parse empties it. With /a unwatched in the list, an answer of /a watched, /b
// unwatched and /b watched leaves /a and /b, both watched.
int TarvelService::MergeCfgPaths(const std::string& answer, std::vector<PathEntry>& paths) {
  std::vector<PathEntry> found;
  const int err = message_.cfgPathParse(answer.c_str(), found);
  std::lock_guard lk(get_cfg_mu_);
  if (err != 0) {
    cfg_paths_.clear();
    return err;
  }
  // One entry per path, however often the centre names it.
  for (PathEntry& e : found) {
    bool known = false;
    // Entries added earlier in the same pass are searched too, which folds repeats within one
    // answer.
    for (PathEntry& have : cfg_paths_) {
      if (have.path == e.path) {
        have.needWatch = e.needWatch;
        known = true;
      }
    }
    if (!known) cfg_paths_.push_back(std::move(e));
  }
  // The caller gets a copy, so it can read the nodes after the lock is gone while another call
  // changes the list.
  paths = cfg_paths_;
  return 0;
}

int TarvelService::ReadCfgPaths(const std::vector<PathEntry>& paths,
                                std::vector<zkConfigUnit>& out) {
  // The first failure is what the call returns, whatever later paths give.
  FirstError first;
  for (const PathEntry& entry : paths) {
    bool stop = false;
    // Results of kTarvelBadData, 0 and kTarvelInvalidAnswer give kTarvelBadData. Rejected content
    // does not set stop, so the later paths are still read.
    first.Keep(ReadCfgPath(entry, out, stop));
    if (stop) break;
  }
  return first.result();
}

// Reads one node, appends its accepted units to out, posts one feedback for the whole node and
// dumps it if no unit was refused.
int TarvelService::ReadCfgPath(const PathEntry& entry, std::vector<zkConfigUnit>& out, bool& stop) {
  std::string data;
  const int rc = ReadNode(entry.path, entry.needWatch, data);
  // An empty node gets the same feedback as a failed read, but rc is 0, so it neither stops the
  // loop nor counts as a failure.
  if (rc != 0 || data.empty()) {
    tarvel_log_error("TarvelService::TarvelGetCfg | zkclient get config data fail with err:%d", rc);
    sendFeedback(name_, entry.path, local_host_, -1, 1);
    stop = rc != 0;  // the ensemble failed: the later paths are not read
    return rc;
  }
  std::vector<zkConfigUnit> units;
  if (message_.cfgDataParse(data.data(), static_cast<int>(data.size()), units) != 0) {
    // Unreadable: fed back as rejected, never delivered nor dumped.
    sendFeedback(name_, entry.path, local_host_, -1, 1);
    return kTarvelInvalidAnswer;
  }
  {
    std::lock_guard lk(cfg_mu_);
    cfg_cache_[entry.path] = units;
  }
  bool rejected = false;
  for (const zkConfigUnit& u : units) {
    if (entry.needWatch) {
      zkcli_->setWatcher(entry.path.c_str(), 0, &TarvelService::TarvelUpdateFunc, this);
      addWatchEntry(u.name, entry.path, 0, "");
    }
    std::string decoded;
    std::string md5;
    if (!Accepted(u, decoded, md5)) {
      tarvel_log_error("TarvelService::TarvelGetCfg | got invalid cfg, expect md5:%s, check md5:%s",
                       u.md5.c_str(), md5.c_str());
      rejected = true;
      // One bad unit does not hold back the others of the node: they still reach out, though the
      // node is not dumped.
      continue;
    }
    // The copy is decoded and units stays in base64, because configToLocal stores that form and
    // CfgFromDumps decodes it again.
    zkConfigUnit accepted = u;
    accepted.content = std::move(decoded);
    // The length follows the decoded bytes: content "aGk=" becomes "hi" with length 2.
    accepted.length = static_cast<std::int32_t>(accepted.content.size());
    out.push_back(std::move(accepted));
  }
  sendFeedback(name_, entry.path, local_host_, units.empty() ? -1 : units.back().version,
               rejected ? 1 : 0);
  // Leaving before configToLocal keeps the earlier dump as it was, so the fallback does not pick
  // up refused content.
  if (rejected) return kTarvelBadData;
  configToLocal(units, entry.needWatch);
  tarvel_log_critical("TarvelService::TarvelGetCfg | write config to local dumpfile");
  return 0;
}

// Any units gathered before are dropped, so the result comes from the dumps alone. pending is
// returned only when they cannot be read.
int TarvelService::CfgFromDumps(int pending, std::vector<zkConfigUnit>& out) {
  out.clear();
  if (configFromLocal(out) != 0) {
    tarvel_log_warning("TarvelService::TarvelGetCfg | read config from local fail.");
    out.clear();
    return pending;
  }
  for (zkConfigUnit& u : out) {
    std::string decoded;
    TarvelBase64Decode(u.content, decoded);
    u.content = std::move(decoded);
    u.length = static_cast<std::int32_t>(u.content.size());
  }
  return 0;
}

// Merges the units into the dump by name. Stored units with other names stay, so the calls for
// several paths together fill one file. The dump keeps content in base64.
int TarvelService::configToLocal(const std::vector<zkConfigUnit>& units, bool watched) {
  // Without the lock two calls could start from the same file, and the later rename would lose the
  // units of the earlier one.
  std::lock_guard dump(dump_mu_);  // a read, merge and rename of the file at a time
  const TarvelOptions& opt = tarvel_options();
  const std::string dir = opt.cfg_dump_path + name_;
  if (!TarvelIsDir(dir)) {
    const int err = TarvelCreateDir(dir, false, true);
    if (err != 0) {
      tarvel_log_error("TarvelService::configToLocal | create subdir %s fail with err:%d",
                       dir.c_str(), err);
      return err;
    }
  }
  const std::string file = dir + "/" + (watched ? opt.dynamic_dump_file : opt.static_dump_file);
  std::vector<zkConfigUnit> stored;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file is the normal first dump and starts from an empty list. Another error ends the
  // call, since going on would replace units that could not be read.
  if (fd < 0 && errno != ENOENT) {
    const int err = errno;
    tarvel_log_error("TarvelService::configToLocal | open dump config file %s fail with err:%d",
                     file.c_str(), err);
    return err;
  }
  if (fd >= 0) {
    std::string text;
    const int rerr = ReadAll(fd, text);
    ::close(fd);
    if (rerr != 0) {
      tarvel_log_error("TarvelService::configToLocal | read dump file fail with err:%d", rerr);
      return rerr;
    }
    if (!text.empty()) {
      const int perr = message_.dumpFileParse(text.data(), static_cast<int>(text.size()), stored);
      // A dump that does not parse is left untouched for the same reason.
      if (perr != 0) {
        tarvel_log_error("TarvelService::configToLocal | parse dump file fail with err:%d", perr);
        return perr;
      }
    }
  }
  for (const zkConfigUnit& u : units) {
    // A stored unit is replaced when its md5 or its version differs. The versions are compared for
    // equality only, so a lower number replaces a higher one too.
    zkConfigUnit* same = nullptr;
    for (zkConfigUnit& s : stored) {
      if (s.name == u.name) {
        same = &s;
        break;
      }
    }
    if (same == nullptr) {
      stored.push_back(u);
      tarvel_log_info("TarvelService::configToLocal | new config %s storage, version:%" PRId64,
                      u.name.c_str(), u.version);
    } else if (same->md5 == u.md5 && same->version == u.version) {
      tarvel_log_warning(
          "TarvelService::configToLocal | config %s not update, do nothing, version:%" PRId64 ".",
          u.name.c_str(), u.version);
    } else {
      tarvel_log_info("TarvelService::configToLocal | update config %s, newVersion:%" PRId64
                      ", oldVersion:%" PRId64,
                      u.name.c_str(), u.version, same->version);
      *same = u;
    }
  }
  const std::string text = PackDumpFile(stored);
  // The dump is the only copy to start from: written aside in full, then renamed over it.
  bool opened = false;
  const int err = base::ReplaceFile(file, text, &opened);
  // opened only chooses the log text: false means that the file written aside could not be opened.
  // The error is returned either way.
  if (err != 0 && !opened) {
    tarvel_log_error("TarvelService::configToLocal | open dump config file %s fail with err:%d",
                     (file + ".tmp").c_str(), err);
  } else if (err != 0) {
    tarvel_log_error("TarvelService::configToLocal | write dump file fail with err:%d", err);
  }
  return err;
}

// One missing dump is accepted, two are kTarvelNoDumpFile. Once a file is there, a failure to
// open, read or parse it empties out, so a caller never gets half of the dumps.
int TarvelService::configFromLocal(std::vector<zkConfigUnit>& out) {
  const TarvelOptions& opt = tarvel_options();
  const std::string dir = opt.cfg_dump_path + name_ + "/";
  std::vector<std::string> files;
  if (TarvelIsFile(dir + opt.dynamic_dump_file)) {
    files.push_back(dir + opt.dynamic_dump_file);
  } else {
    tarvel_log_warning("TarvelService::configFromLocal | there is no dynamic config dumpfile");
  }
  if (TarvelIsFile(dir + opt.static_dump_file)) {
    files.push_back(dir + opt.static_dump_file);
  } else {
    tarvel_log_warning("TarvelService::configFromLocal | there is no static config dumpfile");
  }
  if (files.empty()) return kTarvelNoDumpFile;
  out.clear();
  for (const std::string& f : files) {
    const int fd = ::open(f.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      tarvel_log_error("TarvelService::configFromLocal | open dump config file %s fail with err:%d",
                       f.c_str(), err);
      out.clear();
      return err;
    }
    std::string text;
    const int rerr = ReadAll(fd, text);
    ::close(fd);
    if (rerr != 0) {
      tarvel_log_error("TarvelService::configFromLocal | read dump file fail with err:%d", rerr);
      out.clear();
      return rerr;
    }
    // An empty dump adds no unit and is no error; the parser is not called for it.
    if (text.empty()) continue;
    const int perr = message_.dumpFileParse(text.data(), static_cast<int>(text.size()), out);
    if (perr != 0) {
      tarvel_log_error("TarvelService::configFromLocal | parse dump file fail with err:%d", perr);
      out.clear();
      return perr;
    }
  }
  return 0;
}

std::uint64_t TarvelService::NextCfgRead() {
  std::lock_guard lk(cfg_mu_);
  return cfg_reads_.Take();
}

// The caller holds cfg_mu_, which covers the cache and the callback pair. Checking happens here;
// posting, dumping and calling back are left to the queued task.
void TarvelService::EnqueueCfgLocked(const std::string& path,
                                     const std::vector<zkConfigUnit>& units, bool parsed,
                                     const char* who) {
  std::vector<std::pair<std::string, std::string>> pairs;
  bool rejected = !parsed;
  // A node that parses to no unit is accepted: the feedback carries -1 and state 0, and the
  // callback gets an empty list.
  std::int64_t version = -1;
  for (const zkConfigUnit& u : units) {
    version = u.version;
    std::string decoded;
    std::string md5;
    if (!Accepted(u, decoded, md5)) {
      tarvel_log_error("TarvelService::%s | got invalid cfg, expect md5:%s, check md5:%s", who,
                       u.md5.c_str(), md5.c_str());
      // One bad unit refuses the whole node here, unlike in ReadCfgPath, which still delivers the
      // good ones. version already names the refused unit, so the feedback reports that one.
      pairs.clear();
      rejected = true;
      break;
    }
    pairs.emplace_back(u.name, std::move(decoded));
  }
  if (!rejected) cfg_cache_[path] = units;
  // The feedback post, the dump and the callback run after the lock is let go, in the order
  // the nodes were read.
  EnqueueLocked([this, path, units, rejected, version, who, pairs = std::move(pairs), cb = cfg_cb_,
                 ctx = cfg_ctx_] {
    sendFeedback(name_, path, local_host_, version, rejected ? 1 : 0);
    if (rejected) return;
    // Only watched paths come this way, so the units go to the dynamic dump, and they are written
    // before the callback runs.
    configToLocal(units, true);
    tarvel_log_critical("TarvelService::%s | update config to local dumpfile", who);
    if (cb != nullptr) CallCfg(cb, pairs, ctx);
  });
}

int TarvelService::handleDataUpdate(const std::string& path) {
  // The ticket is taken before the read, so it marks when the read began. Fresh uses it to drop a
  // read that has been overtaken.
  const std::uint64_t ticket = NextCfgRead();
  std::string data;
  // A ZooKeeper watch fires once, so this read sets it again; without that, the next change would
  // go unnoticed.
  const int err = ReadNode(path, true, data);
  if (err != 0) return err;
  {
    std::lock_guard lk(cfg_mu_);
    if (!cfg_reads_.Fresh(path, ticket)) return 0;
    // Without a callback the change is neither dumped nor fed back.
    if (cfg_cb_ == nullptr) {
      tarvel_log_error(
          "TarvelService::handleDataUpdate | usr config update callback function NULL");
      return 0;
    }
    bool watched = false;
    for (const WatchEntry& e : cfg_watch_list_) watched = watched || e.path == path;
    if (!watched) return 0;
    std::vector<zkConfigUnit> units;
    const bool parsed =
        message_.cfgDataParse(data.data(), static_cast<int>(data.size()), units) == 0;
    EnqueueCfgLocked(path, units, parsed, "handleDataUpdate");
  }
  // Called after the block has released cfg_mu_, because the queued task does network and file
  // work and runs user code.
  Drain();
  return 0;
}

}  // namespace tarvel
