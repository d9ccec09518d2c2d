#pragma once
// The per-application concurrency counters: how many sessions of each application id are in
// service. The instance pool raises a count when it hands out a record and lowers it when it
// takes the record back; the concurrency report reads them (CCQuery). An id is present only
// while its count is above 0; the empty id counts like any other.
//
// Thread-safety: all operations are safe from any task; the lock is held for one map operation.
// Nothing blocks.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace vemor::instance {

class AppCounters {
 public:
  void appCcrInc(const std::string& appid);
  void appCcrDec(const std::string& appid);  // an absent id is left alone
  // Copies every id and count into rpCC (entries of the same ids are overwritten).
  void CCQuery(std::map<std::string, uint64_t>& rpCC) const;

 private:
  mutable std::mutex lock;
  std::map<std::string, uint64_t> appReqCCR;  // guarded by lock
};

// The process-wide counters.
AppCounters& AppCcr();
inline void appCcrInc(const std::string& appid) { AppCcr().appCcrInc(appid); }
inline void appCcrDec(const std::string& appid) { AppCcr().appCcrDec(appid); }
inline void CCQuery(std::map<std::string, uint64_t>& rpCC) { AppCcr().CCQuery(rpCC); }

}  // namespace vemor::instance
