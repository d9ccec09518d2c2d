/*
 * Saves configurations and services as files in a directory the caller names, and loads them
 * again. ConfigPath and ServicePath build the names that writers and readers share, so changing
 * either makes files already on disk unfindable. Configuration content passes through untouched,
 * while a service goes through EncodeService on the way out and DecodeService on the way in.
 * Failures come back as a status, so the caller decides whether to go on without the cache.
 */
#include "pelkin/cache.h"

#include "pelkin/errors/errors.h"
#include "pelkin/utils/fileutil.h"

namespace pelkin {
namespace {

namespace fileutil = utils::fileutil;

// Picks the caller's logger or, for null, the process-wide one, which held then keeps alive for
// the length of the call. held must be declared before logger: members are initialized in
// declaration order, and logger reads held.get().
struct LogRef {
  explicit LogRef(log::Logger* l) : held(l ? nullptr : log::GetLog()), logger(l ? l : held.get()) {}
  std::shared_ptr<log::Logger> held;
  log::Logger* logger;
  log::Logger* operator->() const { return logger; }
};

std::string ConfigPath(const std::string& dir, const std::string& name) {
  return dir + "/config_" + name + ".pelkincache";
}

std::string ServicePath(const std::string& dir, const std::string& name,
                        const std::string& version) {
  return dir + "/service_" + name + "_" + version + ".pelkincache";
}

bool StartsWith(const std::string& s, const std::string& p) {
  return s.compare(0, p.size(), p) == 0;
}
bool EndsWith(const std::string& s, const std::string& p) {
  // The size check comes first because the subtraction would wrap around for an s shorter than p.
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// Exists, with an error of the check logged and taken as missing.
bool Exists(const std::string& path, const LogRef& log) {
  auto r = fileutil::ExistPath(path);
  if (!r.ok()) {
    log->Errorf("GetConfigFromCache err: %s", r.status());
    return false;
  }
  return *r;
}

}  // namespace

base::Status CacheConfig(const std::string& dir, const common::Config& config,
                         log::Logger* logger) {
  LogRef log(logger);
  base::Status st = fileutil::WriteFileReplacing(ConfigPath(dir, config.Name), config.File);
  if (!st.ok()) log->Errorf("CacheConfig err: %s", st);
  return st;
}

base::Result<common::Config> GetConfigFromCache(const std::string& dir, const std::string& name,
                                                log::Logger* logger) {
  LogRef log(logger);
  const std::string path = ConfigPath(dir, name);
  // A failed check also ends up here and so logs two lines: its own error, then the miss.
  if (!Exists(path, log)) {
    base::Status err = errors::NewPelkinError(errors::ConfigMissCacheFile);
    log->Errorf("GetConfigFromCache err  %s:", err);
    return err;
  }
  auto content = fileutil::ReadFile(path);
  if (!content.ok()) return content.status();
  common::Config c;
  c.Name = name;
  c.File = std::move(*content);
  return c;
}

base::Result<std::map<std::string, common::Config>> GetAllConfigFromCache(const std::string& dir,
                                                                          const std::string& prefix,
                                                                          log::Logger* logger) {
  LogRef log(logger);
  const std::string path = dir + "/";
  if (!Exists(path, log)) {
    base::Status err = errors::NewPelkinError(errors::ConfigMissCacheFile);
    log->Errorf("GetConfigFromCache err  %s:", err);
    return err;
  }
  auto names = fileutil::ReadFileNames(path);
  if (!names.ok()) {
    log->Errorf("GetConfigFromCache err: %s", names.status());
    return names.status();
  }
  std::map<std::string, common::Config> out;
  for (const auto& entry : *names) {
    // The prefix is tested with the ending still on: config_a.pelkincache becomes a.pelkincache,
    // matches prefix a and is cut to a further down. Entries without the marker keep their whole
    // name, so service files can match as well.
    std::string name = StartsWith(entry, "config_") ? entry.substr(7) : entry;
    if (!StartsWith(name, prefix)) continue;
    if (!EndsWith(entry, "pelkincache")) continue;
    auto content = fileutil::ReadFile(path + entry);
    if (!content.ok()) {
      log->Errorf("GetConfigFromCache err: %s", content.status());
      continue;
    }
    // 12 is the length of ".pelkincache". An entry that ends in pelkincache without the dot passed
    // the check above but keeps its full name.
    if (EndsWith(name, ".pelkincache")) name.resize(name.size() - 12);
    common::Config c;
    c.Name = name;
    c.File = std::move(*content);
    // Entries that reduce to the same key, such as a.pelkincache and config_a.pelkincache,
    // overwrite each other; the later one in the listing stays.
    out[name] = std::move(c);
  }
  return out;
}

base::Status CacheService(const std::string& dir, const common::Service* service,
                          log::Logger* logger) {
  if (service == nullptr) return base::OkStatus();
  LogRef log(logger);
  auto text = common::EncodeService(*service);
  base::Status st = text.status();
  // *text may be read only when encoding succeeded; otherwise no write is tried and an earlier
  // file stays as it was.
  if (st.ok()) {
    st = fileutil::WriteFileReplacing(ServicePath(dir, service->ServiceName, service->ApiVersion),
                                      *text);
  }
  if (!st.ok()) log->Errorf("CacheService err: %s", st);
  return st;
}

base::Result<common::Service> GetServiceFromCache(const std::string& dir,
                                                  const common::ServiceSubscribeItem& item,
                                                  log::Logger* logger) {
  LogRef log(logger);
  // There is no existence check here: a service never cached gives ReadFile's error, not
  // ConfigMissCacheFile.
  auto content = fileutil::ReadFile(ServicePath(dir, item.ServiceName, item.ApiVersion));
  if (!content.ok()) {
    log->Errorf("GetServiceFromCache err: %s", content.status());
    return content.status();
  }
  auto service = common::DecodeService(*content);
  if (!service.ok()) log->Errorf("GetServiceFromCache err: %s", service.status());
  return service;
}

}  // namespace pelkin
