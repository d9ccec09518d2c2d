#!/usr/bin/env bash
# vemor (Release) whose spans, metrics and events all go to one Flume address that accepts
# connections and never reads from them. call_rate_probe makes RATE one-shot calls a second for
# SECONDS and prints the service's resident memory every 10 s; then SIGTERM. Prints the stop's
# time and the records of the event spill file.
#   tests/silent_agent_figure.sh [BUILD_DIR] [SECONDS] [RATE]
# HEAPPROFILE=PREFIX runs vemor under the gperftools heap profiler (tcmalloc, which vemor links),
# which writes PREFIX.NNNN.heap every HEAP_PROFILE_TIME_INTERVAL seconds (30); compare two of them
# with tests/heap_diff.py. TCMALLOC_STATS=1 preloads tests/libtcmalloc_stats.so (ninja
# tcmalloc_stats), which writes the allocator's figures every 10 s to the work dir's tcmalloc.txt
# (the heap in use against what tcmalloc holds and its caches); the first and last are printed.
# The work dir's status.txt has the service's threads and resident
# memory (anonymous, file) every 10 s. Runs vemor in a mount namespace
# of its own, so that its status file does not touch the machine's /brask_status (needs root).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD=$(cd "${1:-$ROOT/build/release}" && pwd)
SECONDS_=${2:-150}
RATE=${3:-50}
WORK=$(mktemp -d /tmp/silent_agent.XXXXXX)
trap '[ -n "${SILENT_PID:-}" ] && kill "$SILENT_PID" 2>/dev/null || true;
      [ -n "${VEMOR_PID:-}" ] && kill -9 "$VEMOR_PID" 2>/dev/null || true' EXIT

# The silent agent: takes every connection and never reads a byte.
cat >"$WORK/silent.py" <<'EOF'
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(128)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
held = []
while True:
    c, _ = s.accept()
    held.append(c)
EOF
python3 "$WORK/silent.py" "$WORK/agent_port" &
SILENT_PID=$!
for _ in $(seq 50); do [ -s "$WORK/agent_port" ] && break; sleep 0.1; done
AGENT=$(cat "$WORK/agent_port")

cp "$ROOT/etc/vemor.toml" "$WORK/vemor.toml"
sed -i 's/^port = 5090.*/port = 0/' "$WORK/vemor.toml"
python3 - "$WORK/vemor.toml" "$AGENT" <<'EOF'
import sys
path, port = sys.argv[1], sys.argv[2]
cfg = open(path).read()
agent = 'host = "127.0.0.1"\nport = %s\n' % port
cfg = cfg.replace("[trace]\nable = 0\n", "[trace]\nable = 1\n" + agent + 'spill = "tspill"\n')
cfg = cfg.replace("[mulvo]\nable = 0\n", "[mulvo]\nable = 1\nbackend = 2\n" + agent)
cfg = cfg.replace("[elog]\nelogLocal = false\nelogRemote = false\n",
                  '[elog]\nelogLocal = false\nelogRemote = true\nelogHost = "127.0.0.1"\n'
                  'elogPort = "%s"\nelogConsumer = 4\nelogSpill = "espill"\n' % port)
open(path, "w").write(cfg)
EOF
cd "$WORK"
export LD_LIBRARY_PATH="$BUILD/test/wrapper:$BUILD/codecs${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
PRELOAD=
if [ -n "${HEAPPROFILE:-}" ]; then
  PRELOAD=/usr/lib/x86_64-linux-gnu/libtcmalloc.so.4
  export HEAP_PROFILE_TIME_INTERVAL=${HEAP_PROFILE_TIME_INTERVAL:-30}
fi
if [ -n "${TCMALLOC_STATS:-}" ]; then
  PRELOAD="${PRELOAD:+$PRELOAD:}$BUILD/tests/libtcmalloc_stats.so"
  export TCMALLOC_STATS_FILE="$WORK/tcmalloc.txt"
fi
unshare -m sh -c "mount -t tmpfs none /brask_status && LD_PRELOAD=$PRELOAD exec '$BUILD/bin/vemor' \
  -m 0 -c vemor.toml -p demo -g demo -s aiservice -u http://127.0.0.1:1" >out.txt 2>err.txt &
VEMOR_PID=$!
for _ in $(seq 100); do grep -q 'blocking for grpcserver.Serve' err.txt 2>/dev/null && break; sleep 0.1; done
ADDR=$(grep -o 'host2ip->ip:[^,]*,port:[0-9]*' err.txt | head -1 | sed 's/host2ip->ip://; s/,port:/:/')
# The service itself (the namespace's shell execs it, so the pid is the same).
(while kill -0 "$VEMOR_PID" 2>/dev/null; do
  echo "$(date +%s) $(grep -E '^(Threads|RssAnon|RssFile):' /proc/$VEMOR_PID/status | tr -s ' \t' ' ' | tr '\n' ' ')"
  sleep 10
done) >status.txt 2>/dev/null &
"$BUILD/tests/call_rate_probe" "$ADDR" "$RATE" "$SECONDS_" "$VEMOR_PID"
START=$(date +%s.%N)
kill -TERM "$VEMOR_PID"
wait "$VEMOR_PID" || true
END=$(date +%s.%N)
VEMOR_PID=
echo "sigterm_s $(echo "$END - $START" | bc)"
# Records of the event spill file, read from the end by their 12-digit trailers.
python3 - "$WORK/espill/event_spill" <<'EOF'
import os, sys
path = sys.argv[1]
data = open(path, "rb").read() if os.path.exists(path) else b""
end, n = len(data), 0
while end >= 12:
    size = int(data[end - 12:end])
    end -= size + 12
    n += 1
print("event_spill_records %d%s" % (n, "" if end == 0 else " (torn at %d)" % end))
EOF
if [ -s "$WORK/tcmalloc.txt" ]; then
  echo "tcmalloc MiB, first: $(head -1 "$WORK/tcmalloc.txt")"
  echo "tcmalloc MiB, last:  $(tail -1 "$WORK/tcmalloc.txt")"
fi
echo "work dir: $WORK"
