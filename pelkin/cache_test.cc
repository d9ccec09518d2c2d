/*
 * Runs the cache functions against real files in a fresh temporary directory per test and checks
 * both the results and what lies on disk. Several failure cases pass a Recorder as the logger,
 * which also fixes the error lines they must produce. Files written directly through fileutil play
 * the part of foreign or damaged entries. The last test sets four writers against one reader to
 * show that a file is replaced whole.
 */
#include "pelkin/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "pelkin/errors/errors.h"
#include "test/support/temp_dir.h"
#include "pelkin/utils/fileutil.h"

namespace pelkin {
namespace {

namespace fileutil = utils::fileutil;

// Keeps the formatted text of error lines and drops other levels. lines has no lock, so one
// Recorder must not be used from several threads.
struct Recorder : log::Logger {
  void Write(log::Level level, const base::SourceLocation&, std::string_view format,
             const base::FmtArg* args, std::size_t n) override {
    if (level == log::Level::kError) lines.push_back(base::SprintfArgs(format, args, n));
  }
  std::vector<std::string> lines;
};

common::Config Cfg(std::string name, std::string file) {
  common::Config c;
  c.Name = std::move(name);
  c.File = std::move(file);
  return c;
}

TEST(CacheTest, ConfigFileHoldsExactlyTheDeliveredBytes) {
  ::test::TempDir dir;
  // Covers text, empty content and bytes that are not text. The explicit length 2 is needed
  // because the string would otherwise end at the NUL.
  for (const std::string& bytes :
       {std::string("k = \"v\"\n"), std::string(), std::string("\0\xff", 2)}) {
    ASSERT_TRUE(CacheConfig(dir.path(), Cfg("a.toml", bytes)).ok());
    EXPECT_EQ(*fileutil::ReadFile(dir.path() + "/config_a.toml.pelkincache"), bytes);
    auto back = GetConfigFromCache(dir.path(), "a.toml");
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->Name, "a.toml");
    EXPECT_EQ(back->File, bytes);
    EXPECT_TRUE(back->ConfigMap.empty());
  }
  Recorder rec;
  auto missing = GetConfigFromCache(dir.path(), "b.toml", &rec);
  EXPECT_TRUE(errors::IsPelkinError(missing.status(), errors::ConfigMissCacheFile));
  // A plain miss is not an error of the existence check, so exactly one line is expected.
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_EQ(rec.lines[0], "GetConfigFromCache err  " + missing.status().text() + ":");
  // The directory none was never created, so the write has to fail and be logged.
  EXPECT_FALSE(CacheConfig(dir.path() + "/none", Cfg("a", "x"), &rec).ok());
  EXPECT_EQ(rec.lines.back().rfind("CacheConfig err: ", 0), 0u);
}

TEST(CacheTest, AllConfigsWithAPrefixFollowTheListing) {
  ::test::TempDir dir;
  const std::string d = dir.path();
  // Each file holds its own name, so the content check at the end shows which file was read.
  // notes.txt and the .bak file fail the ending test, while the service file passes it.
  for (const char* name : {"config_a.pelkincache", "config_b.pelkincache", "notes.txt",
                           "service_svc_1.0.0.pelkincache", "config_a2.pelkincache.bak"})
    ASSERT_TRUE(fileutil::WriteFile(d + "/" + name, name).ok());
  ASSERT_EQ(mkdir((d + "/config_ab.pelkincache").c_str(), 0755), 0);  // read fails: skipped

  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a", {"a"}},
      {"", {"a", "b", "service_svc_1.0.0"}},
      {"service", {"service_svc_1.0.0"}},
      {"z", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    Recorder rec;
    auto all = GetAllConfigFromCache(d, c.prefix, &rec);
    ASSERT_TRUE(all.ok());
    std::vector<std::string> names;
    for (const auto& [name, cfg] : *all) {
      names.push_back(name);
      EXPECT_EQ(cfg.Name, name);
    }
    EXPECT_EQ(names, c.want);
    // Only these two prefixes get as far as reading the directory, since its name less the marker
    // starts with ab.
    if (c.prefix.empty() || c.prefix == "a") {
      ASSERT_EQ(rec.lines.size(), 1u);  // the sub-directory
      EXPECT_EQ(rec.lines[0].rfind("GetConfigFromCache err: ", 0), 0u);
    }
  }
  EXPECT_EQ((*GetAllConfigFromCache(d, "a"))["a"].File, "config_a.pelkincache");
  auto missing = GetAllConfigFromCache(d + "/none", "");
  EXPECT_TRUE(errors::IsPelkinError(missing.status(), errors::ConfigMissCacheFile));
}

TEST(CacheTest, ServiceFileIsCompactJsonAndReadsBack) {
  ::test::TempDir dir;
  common::Service s;
  s.ServiceName = "svc";
  s.ApiVersion = "1.0.0";
  auto p = std::make_shared<common::ServiceInstance>();
  // Config stays unset on both the provider and the service, so the expected text shows null in
  // both places.
  p->Addr = "10.0.0.5:8080";
  s.ProviderList = common::InstanceList{p};
  ASSERT_TRUE(CacheService(dir.path(), &s).ok());
  const std::string path = dir.path() + "/service_svc_1.0.0.pelkincache";
  EXPECT_EQ(
      *fileutil::ReadFile(path),
      R"({"ServiceName":"svc","ApiVersion":"1.0.0","ProviderList":[{"Addr":"10.0.0.5:8080","Config":null}],"Config":null})");
  auto back = GetServiceFromCache(dir.path(), {"svc", "1.0.0"});
  ASSERT_TRUE(back.ok()) << back.status().text();
  EXPECT_EQ(back->ServiceName, "svc");
  EXPECT_EQ(back->ApiVersion, "1.0.0");
  ASSERT_EQ(back->ProviderList->size(), 1u);
  EXPECT_EQ((*back->ProviderList)[0]->Addr, "10.0.0.5:8080");
  EXPECT_EQ((*back->ProviderList)[0]->Config, nullptr);
  EXPECT_EQ(back->Config, nullptr);

  ASSERT_TRUE(CacheService(dir.path(), nullptr).ok());
  // Still one file: the null service wrote nothing.
  EXPECT_EQ(fileutil::ReadFileNames(dir.path())->size(), 1u);

  const std::string whole = *fileutil::ReadFile(path);
  // Valid JSON cut in half, then bytes that are no JSON; each must come back as an error that is
  // logged once.
  for (const std::string& bad : {whole.substr(0, whole.size() / 2), std::string("\x89PNG\r\n")}) {
    ASSERT_TRUE(fileutil::WriteFile(path, bad).ok());
    Recorder rec;
    auto r = GetServiceFromCache(dir.path(), {"svc", "1.0.0"}, &rec);
    EXPECT_FALSE(r.ok());
    ASSERT_EQ(rec.lines.size(), 1u);
    EXPECT_EQ(rec.lines[0], "GetServiceFromCache err: " + r.status().text());
  }
  EXPECT_FALSE(GetServiceFromCache(dir.path(), {"other", "1"}).ok());
}

TEST(CacheTest, ConcurrentWritesNeverShowAPartialFile) {
  ::test::TempDir dir;
  std::vector<std::string> contents;
  // Gives lengths 50000, 57919, 65838 and 73757, each filled with its own letter, so a cut or
  // mixed file equals none of them.
  for (int i = 0; i < 4; ++i)
    contents.push_back(std::string(50000 + i * 7919, static_cast<char>('a' + i)));
  // Written before the reader starts, so that a missing file can count as bad.
  ASSERT_TRUE(CacheConfig(dir.path(), Cfg("c", contents[0])).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      auto r = GetConfigFromCache(dir.path(), "c");
      if (!r.ok() || std::find(contents.begin(), contents.end(), r->File) == contents.end()) ++bad;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    // w is captured by value because the loop goes on changing it while the threads run.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(CacheConfig(dir.path(), Cfg("c", contents[w])).ok());
    });
  }
  // The reader is stopped only once the writers are done, so it can overlap all 200 writes.
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  ASSERT_TRUE(CacheConfig(dir.path(), Cfg("c", contents[2])).ok());
  EXPECT_EQ(GetConfigFromCache(dir.path(), "c")->File, contents[2]);  // the last write wins
  // The listing also proves that no temporary file is left beside the target.
  EXPECT_EQ(*fileutil::ReadFileNames(dir.path()), std::vector<std::string>{"config_c.pelkincache"});
}

}  // namespace
}  // namespace pelkin
