/* The C API of librulk.so from C: arguments, start and stop, and the gateway road end to end
 * against two stand-in gateway programs named in "service.conf".
 * Usage: rulk_c_test <path of the hbase_gateway program> */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "rulk/src/rulk.h"

/* Changes into a fresh scratch directory, removed when the program ends (rulk_c_test_dir.cc). */
int rulk_c_test_enter_dir(void);

/* Touched by the main thread only and therefore unlocked; the callback reports through g_ok
   instead of using the check macros. */
static int g_passed = 0, g_failed = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (cond) {                                                                \
      ++g_passed;                                                              \
    } else {                                                                   \
      ++g_failed;                                                              \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                          \
  } while (0)
/* Each side is evaluated once, into a long long, and the message prints the stored values. That
   matters because the arguments are often calls with effects, such as rulk_initialize. A failed
   check is counted and the run goes on. */
#define CHECK_EQ(a, b)                                                                     \
  do {                                                                                     \
    long long va_ = (long long)(a), vb_ = (long long)(b);                                  \
    if (va_ == vb_) {                                                                      \
      ++g_passed;                                                                          \
    } else {                                                                               \
      ++g_failed;                                                                          \
      fprintf(stderr, "%s:%d: %s == %lld, want %lld\n", __FILE__, __LINE__, #a, va_, vb_); \
    }                                                                                      \
  } while (0)

extern char** environ;

/* A pid of 0 means that no program is running, which is what StopGateway relies on. */
typedef struct {
  pid_t pid;
  int port;
  char record[256];
} Gateway;

/* Starts the gateway program with one cell and reads its "listening on 127.0.0.1:PORT". */
static int StartGateway(const char* program, const char* value, Gateway* g) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  /* The value names the record file, so gateways "A" and "B" write calls_A.txt and calls_B.txt and
     can be counted apart. */
  snprintf(g->record, sizeof g->record, "calls_%s.txt", value);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  /* The child's standard output becomes the pipe's write end, and the read end is closed in the
     child. */
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  char* argv[] = {(char*)program, "--record",   g->record,       "--cell", "tbl", "r",
                  "fam:qual",     (char*)value, "1700000000000", NULL};
  int rc = posix_spawn(&g->pid, program, &fa, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  /* The parent must drop its write end, or the read below would not see the end of the pipe if the
     program exits without printing its line. */
  close(fds[1]);
  if (rc != 0) return -1;
  FILE* out = fdopen(fds[0], "r");
  /* Blocks until the program has printed its port, so this also waits for the gateway to be up. */
  rc = (out != NULL && fscanf(out, "listening on 127.0.0.1:%d", &g->port) == 1) ? 0 : -1;
  if (out != NULL) fclose(out);
  return rc;
}

/* May be called twice: EndToEnd stops b and main stops it again. The test on pid also keeps kill
   from getting 0, which would signal this program's own process group. Once waitpid returns, the
   gateway has exited. */
static void StopGateway(Gateway* g) {
  if (g->pid <= 0) return;
  kill(g->pid, SIGTERM);
  waitpid(g->pid, NULL, 0);
  g->pid = 0;
}

/* A file that cannot be opened counts as 0 lines. Each match adds 1, the value of the comparison.
   A line of more than 1023 characters is read in pieces, and each piece is compared. */
static int CountLines(const char* path, const char* prefix) {
  FILE* f = fopen(path, "r");
  if (f == NULL) return 0;
  char line[1024];
  int n = 0;
  while (fgets(line, sizeof line, f) != NULL) n += strncmp(line, prefix, strlen(prefix)) == 0;
  fclose(f);
  return n;
}

static void WriteText(const char* path, const char* text) {
  FILE* f = fopen(path, "w");
  if (f != NULL) {
    fputs(text, f);
    fclose(f);
  }
}

/* Asynchronous outcomes, waited for with a deadline. */
static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cv = PTHREAD_COND_INITIALIZER;
/* Both are guarded by g_mu. g_done counts callbacks, g_ok those with the expected outcome. A
   callback that manages to stop the library sets g_ok to -1000, so later successes cannot bring it
   back to 4: three more would give -997. */
static int g_done = 0, g_ok = 0;
static char g_last[64];

/* Runs on a worker thread. The value is valid only until the return and has a length but no
   promised terminator, so it is copied and ended here; len must stay below 64 to leave room for
   the zero. */
static int OnGet(const HbaseKeys* keys, const char* params, const void* data, int len, int status,
                 int reserved) {
  pthread_mutex_lock(&g_mu);
  ++g_done;
  if (status == 0 && reserved == 0 && strcmp(keys->row_key_, "r") == 0 && params[0] == '\0' &&
      len > 0 && len < (int)sizeof g_last) {
    ++g_ok;
    memcpy(g_last, data, (size_t)len);
    g_last[len] = '\0';
  }
  /* A callback may not stop the library. */
  if (rulk_uninitialize() != RULK_IN_CALLBACK) g_ok = -1000;
  pthread_cond_broadcast(&g_cv);
  pthread_mutex_unlock(&g_mu);
  return 0;
}

static int WaitDone(int n) {
  struct timespec end;
  /* pthread_cond_timedwait takes an absolute time, by default on CLOCK_REALTIME, so the deadline
     is fixed once and early wake-ups do not extend it. */
  clock_gettime(CLOCK_REALTIME, &end);
  end.tv_sec += 10;
  pthread_mutex_lock(&g_mu);
  int rc = 0;
  while (g_done < n && rc == 0) rc = pthread_cond_timedwait(&g_cv, &g_mu, &end);
  /* Read under the lock. The result rests on the count and not on rc, so a callback that finishes
     right at the deadline still counts. */
  const int done = g_done;
  pthread_mutex_unlock(&g_mu);
  return done >= n;
}

/* Copies the value only on success and if it fits with its terminator; otherwise out keeps its old
   text. The buffer is given back on failure too, which is harmless because rulk_get has set it to
   NULL. */
static int Get(const char* row, char* out, size_t cap) {
  HbaseKeys k = {"tbl", row, "fam", "qual"};
  void* buf = NULL;
  int len = -1;
  const int st = rulk_get(&k, &buf, &len, NULL);
  if (st == 0 && out != NULL && (size_t)len < cap) {
    memcpy(out, buf, (size_t)len);
    out[len] = '\0';
  }
  rulk_get_free_buffer(&buf);
  return st;
}

/* Has to run before EndToEnd: it expects a library that was never started and a directory without
   rulk.cfg. */
static void ArgumentsAndStartFailures(void) {
  HbaseKeys k = {"tbl", "r", "fam", "qual"};
  HbaseKeys no_row = {"tbl", NULL, "fam", "qual"};
  /* Starts with a pointer and a length that are not zero, so the checks below can tell that
     rulk_get cleared them. */
  void* buf = (void*)&k;
  int len = 5;
  CHECK_EQ(rulk_get(NULL, &buf, &len, NULL), RULK_BAD_ARGUMENT);
  CHECK(buf == NULL);
  CHECK_EQ(len, 0);
  CHECK_EQ(rulk_get(&no_row, &buf, &len, NULL), RULK_BAD_ARGUMENT);
  CHECK_EQ(rulk_get(&k, NULL, &len, NULL), RULK_BAD_ARGUMENT);
  CHECK_EQ(rulk_get(&k, &buf, NULL, NULL), RULK_BAD_ARGUMENT);
  CHECK_EQ(rulk_put(&k, NULL, 3, 0, NULL), RULK_BAD_ARGUMENT);
  CHECK_EQ(rulk_put(&k, "abc", 0, 0, NULL), RULK_BAD_ARGUMENT);
  CHECK_EQ(rulk_put_async(&k, "abc", -1, 0, NULL, NULL), RULK_BAD_ARGUMENT);
  CHECK_EQ(rulk_length(&k, NULL, NULL), RULK_BAD_ARGUMENT);
  CHECK_EQ(rulk_modify_time(&k, NULL, NULL), RULK_BAD_ARGUMENT);
  CHECK_EQ(rulk_get_free_buffer(NULL), 0);
  buf = NULL;
  CHECK_EQ(rulk_get_free_buffer(&buf), 0);

  /* Before a start: no balancer. */
  CHECK_EQ(rulk_get(&k, &buf, &len, NULL), RULK_NO_BALANCER);
  CHECK_EQ(rulk_exists(&k, "user.group=vip"), RULK_NO_BALANCER);
  CHECK_EQ(rulk_uninitialize(), RULK_NOT_INITIALIZED);

  mkdir("adir", 0755);
  /* The section [rulk] appears twice, which the loader has to refuse. */
  WriteText("bad.cfg", "[rulk]\na=1\n[rulk]\nb=2\n");
  CHECK_EQ(rulk_initialize("missing.cfg"), RULK_BAD_CONFIG);
  CHECK_EQ(rulk_initialize("adir"), RULK_BAD_CONFIG);
  CHECK_EQ(rulk_initialize("bad.cfg"), RULK_BAD_CONFIG);
  CHECK_EQ(rulk_initialize(NULL), RULK_BAD_CONFIG); /* no rulk.cfg beside the program */
  CHECK_EQ(rulk_initialize(""), RULK_BAD_CONFIG);
  /* The refused configurations must not have created a log file. */
  CHECK(access("qorv.log", F_OK) != 0);
  /* The log's file is the directory made above, so opening it for writing fails. */
  WriteText("nolog.cfg", "[logger]\nfile = adir\n");
  CHECK_EQ(rulk_initialize("nolog.cfg"), RULK_LOG_FAILED);
}

/* Standard error into a file for a while (what the library may write there meanwhile). */
static int g_saved_stderr = -1;
/* Works on descriptor 2 itself, so it also catches what the library writes, not only this
   program's stdio. The flush first sends earlier text to the real standard error. */
static void CaptureStderr(const char* path) {
  fflush(stderr);
  g_saved_stderr = dup(2);
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 2);
  close(fd);
}
static void RestoreStderr(void) {
  fflush(stderr);
  dup2(g_saved_stderr, 2);
  close(g_saved_stderr);
}

static void EndToEnd(Gateway* a, Gateway* b) {
  char cfg[512], nodes[256];
  /* service_name and service_tag match the section and key written to service.conf below, where
     both gateways are listed. */
  snprintf(cfg, sizeof cfg,
           "[logger]\nlevel = 7\n[rulk]\nservice_name = hbase\nservice_tag = t\n"
           "service_http = 127.0.0.1:1\nasync_workers = 4\n");
  WriteText("rulk.cfg", cfg);
  snprintf(nodes, sizeof nodes, "[hbase]\nt = 127.0.0.1:%d,127.0.0.1:%d\n", a->port, b->port);
  WriteText("service.conf", nodes);
  CHECK_EQ(rulk_initialize("rulk.cfg"), 0);
  CHECK_EQ(rulk_initialize("rulk.cfg"), RULK_ALREADY_INITIALIZED);

  char v[64];
  /* Four calls in rotation over two gateways make two for each. */
  for (int i = 0; i < 4; ++i) CHECK_EQ(Get("r", v, sizeof v), 0);
  CHECK_EQ(CountLines(a->record, "getRowWithColumns"), 2);
  CHECK_EQ(CountLines(b->record, "getRowWithColumns"), 2);

  HbaseKeys k = {"tbl", "r", "fam", "qual"};
  for (int i = 0; i < 4; ++i) CHECK_EQ(rulk_get_async(&k, OnGet, NULL), 0);
  CHECK(WaitDone(4));
  CHECK_EQ(g_ok, 4);
  /* Four synchronous and four asynchronous calls make 8. How the workers share out the last four
     is not fixed, so the next checks ask only that each gateway got at least one of them. */
  CHECK_EQ(CountLines(a->record, "getRowWithColumns") + CountLines(b->record, "getRowWithColumns"),
           8);
  CHECK(CountLines(a->record, "getRowWithColumns") > 2);
  CHECK(CountLines(b->record, "getRowWithColumns") > 2);

  /* One gateway stops: one call may fail on it, then the other serves alone. Thrift's lines of
   * the refused connections stay out of this program's standard error. */
  StopGateway(b);
  const int served_before = CountLines(a->record, "getRowWithColumns");
  int failed = 0, served = 0;
  CaptureStderr("outage.err");
  /* The stopped gateway may cost one failure before it is set aside, and it can fall on either of
     these two calls. Results are only counted here, since a check's message would land in the
     captured file. */
  for (int i = 0; i < 2; ++i) failed += Get("r", v, sizeof v) != 0;
  for (int i = 0; i < 10; ++i) served += Get("r", v, sizeof v) == 0;
  RestoreStderr();
  CHECK(failed <= 1);
  CHECK_EQ(served, 10);
  /* 2 + 10 = 12 calls were made; with one failure, gateway a must have recorded 11 more. */
  CHECK_EQ(CountLines(a->record, "getRowWithColumns") - served_before, 12 - failed);
  CHECK(strcmp(v, "A") == 0);
  struct stat err;
  /* An empty file shows that Thrift's messages did not reach standard error; otherwise its lines
     are repeated below to help the reader. */
  CHECK(stat("outage.err", &err) == 0 && err.st_size == 0);
  if (err.st_size != 0) {
    FILE* f = fopen("outage.err", "r");
    char line[512];
    while (f != NULL && fgets(line, sizeof line, f) != NULL) fprintf(stderr, "stderr: %s", line);
    if (f != NULL) fclose(f);
  }

  CHECK_EQ(rulk_uninitialize(), 0);
  CHECK_EQ(rulk_uninitialize(), RULK_NOT_INITIALIZED);
  /* Synchronous calls still run after a stop; a later start redoes every step. */
  CHECK_EQ(Get("r", v, sizeof v), 0);
  CHECK_EQ(rulk_initialize("rulk.cfg"), 0);
  CHECK_EQ(rulk_uninitialize(), 0);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: rulk_c_test <hbase_gateway program>\n");
    return 2;
  }
  /* Without this, writing to a connection whose gateway has gone could end the program with
     SIGPIPE instead of giving an error. */
  signal(SIGPIPE, SIG_IGN);
  /* Comes before the gateways start, so their relative record files land in the scratch directory.
     A relative program path would also be resolved from there. */
  if (rulk_c_test_enter_dir() != 0) return 2;
  Gateway a = {0}, b = {0};
  if (StartGateway(argv[1], "A", &a) != 0 || StartGateway(argv[1], "B", &b) != 0) {
    fprintf(stderr, "cannot start the gateway program %s\n", argv[1]);
    StopGateway(&a);
    return 2;
  }
  ArgumentsAndStartFailures();
  EndToEnd(&a, &b);
  StopGateway(&a);
  StopGateway(&b);
  printf("%d passed, %d failed\n", g_passed, g_failed);
  /* 1 means failed checks; 2 is kept for a run that could not be set up. */
  return g_failed == 0 ? 0 : 1;
}
