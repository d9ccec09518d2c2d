#!/usr/bin/env bash
# CTest fixture for the S3-compatible test store (s3rver from npm, installed by scripts/deps.sh).
#   s3rver.sh start <dir> <bucket>...   starts it on a free loopback port; writes <dir>/port, <dir>/pid
#   s3rver.sh stop <dir>                stops the process started here, by its pid
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cmd=$1
dir=$2
shift 2

stop() {
  if [ -f "$dir/pid" ]; then
    pid=$(cat "$dir/pid")
    # Only the store this script started: the pid must still be that node process.
    if [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q s3rver; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
    rm -f "$dir/pid" "$dir/port"
  fi
}

case "$cmd" in
  start)
    bin=$here/node_modules/.bin/s3rver
    if [ ! -x "$bin" ]; then
      echo "s3rver is not installed in $here/node_modules: run scripts/deps.sh" >&2
      exit 1
    fi
    mkdir -p "$dir"
    stop
    rm -rf "$dir/data"
    mkdir -p "$dir/data"
    port=$(node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
    buckets=()
    for b in "$@"; do buckets+=(--configure-bucket "$b"); done
    "$bin" -d "$dir/data" -a 127.0.0.1 -p "$port" --silent "${buckets[@]}" >"$dir/log" 2>&1 &
    echo $! >"$dir/pid"
    for _ in $(seq 1 100); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        echo "$port" >"$dir/port"
        exit 0
      fi
      sleep 0.1
    done
    echo "s3rver did not start:" >&2
    cat "$dir/log" >&2
    stop
    exit 1
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: $0 start|stop <dir> [bucket...]" >&2
    exit 2
    ;;
esac
