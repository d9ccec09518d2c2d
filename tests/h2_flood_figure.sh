#!/bin/bash
# The HTTP/2 connection figures of docs/brask-server.md: what one connection that sends calls and
# never reads makes vemor (Release, etc/vemor.toml) hold, and how many idle connections it closes.
#
#   tests/h2_flood_figure.sh [BUILD_DIR] [PROBE] ['key = value' ...]
#
# BUILD_DIR holds bin/vemor (default build/release); PROBE is brask_h2_flood_probe (default the
# one in BUILD_DIR, built by ninja -C BUILD_DIR brask_h2_flood_probe); each further argument is a
# line for the service section ("maxstreams = 0", "conn-idle = 5"). STREAMS (20000), HOLD_S
# (10), IDLE_CONNS (2000), IDLE_S (8) and IDLE_MODE (idle; half: each connection holds a request
# half sent; silent: they send nothing) change the runs. Runs vemor in a mount namespace of its
# own for its status file (needs root).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD=$(realpath "${1:-$ROOT/build/release}")
PROBE=$(realpath "${2:-$BUILD/tests/brask_h2_flood_probe}")
shift $(($# < 2 ? $# : 2))
WORK=$(mktemp -d /tmp/h2_flood.XXXXXX)
trap '[ -n "${VEMOR_PID:-}" ] && kill -9 "$VEMOR_PID" 2>/dev/null || true' EXIT
cp "$ROOT/etc/vemor.toml" "$WORK/vemor.toml"
KEYS="port = 0"
for k in "$@"; do KEYS="$KEYS\n$k"; done
sed -i "s/^port = 5090.*/$KEYS/" "$WORK/vemor.toml"
cd "$WORK"
export LD_LIBRARY_PATH="$BUILD/test/wrapper:$BUILD/codecs${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
unshare -m sh -c "mount -t tmpfs none /brask_status && exec '$BUILD/bin/vemor' -m 0 -c vemor.toml \
  -p demo -g demo -s aiservice -u http://127.0.0.1:1" >out.txt 2>err.txt &
VEMOR_PID=$!
for _ in $(seq 100); do grep -q 'blocking for grpcserver.Serve' err.txt 2>/dev/null && break; sleep 0.1; done
ADDR=$(grep -o 'host2ip->ip:[^,]*,port:[0-9]*' err.txt | head -1 | sed 's/host2ip->ip://; s/,port:/:/')
echo "keys: $(echo -e "$KEYS" | tr '\n' ';')"
echo "### flood"
"$PROBE" flood "$ADDR" "${STREAMS:-20000}" "${HOLD_S:-10}" "$VEMOR_PID"
echo "### idle"
"$PROBE" "${IDLE_MODE:-idle}" "$ADDR" "${IDLE_CONNS:-2000}" "${IDLE_S:-8}" "$VEMOR_PID"
kill -TERM "$VEMOR_PID"
wait "$VEMOR_PID" || true
VEMOR_PID=
grep -c 'connection closed: too many calls in progress' vemor.log 2>/dev/null |
  sed 's/^/cut lines logged: /' || true
grep 'idle connections closed' vemor.log 2>/dev/null | grep -o '"count":[0-9]*' | cut -d: -f2 |
  awk '{n += $1; l++} END {printf "idle close lines: %d, counts adding up to %d\n", l, n}'
echo "work dir: $WORK"
