#!/usr/bin/env bash
# vemor (Release) with events on: its event spill file takes no byte (it is /dev/full) and no
# agent listens for DOWN_S seconds while call_rate_probe makes RATE one-shot calls a second, so
# the events wait in memory; then the stand-in agent (tests/peers/flume_agent) starts on the
# address and no more calls come. Prints how many events the agent took, how long after its
# start the first and the last arrived and how many came twice. With STOP_AFTER, vemor gets
# SIGTERM as soon as the agent has taken that many: the stop's time, what arrived, and the
# "events not spilled" line.
#   tests/held_events_figure.sh [BUILD_DIR] [DOWN_S] [RATE] [STOP_AFTER]
# Runs vemor in a mount namespace of its own, so that its status file does not touch the
# machine's /brask_status (needs root).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD=$(cd "${1:-$ROOT/build/release}" && pwd)
DOWN=${2:-30}
RATE=${3:-100}
STOP_AFTER=${4:-0}
WORK=$(mktemp -d /tmp/held_events.XXXXXX)
trap '[ -n "${AGENT_PID:-}" ] && kill "$AGENT_PID" 2>/dev/null || true;
      [ -n "${VEMOR_PID:-}" ] && kill -9 "$VEMOR_PID" 2>/dev/null || true' EXIT
AGENT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

cp "$ROOT/etc/vemor.toml" "$WORK/vemor.toml"
sed -i 's/^port = 5090.*/port = 0/' "$WORK/vemor.toml"
sed -i "s/^elogRemote = false/elogRemote = true\nelogHost = \"127.0.0.1\"\nelogPort = \"$AGENT\"\nelogConsumer = 4\nelogSpill = \"espill\"/" \
  "$WORK/vemor.toml"
mkdir -p "$WORK/espill"
ln -s /dev/full "$WORK/espill/event_spill"
cd "$WORK"
export LD_LIBRARY_PATH="$BUILD/test/wrapper:$BUILD/codecs${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
unshare -m sh -c "mount -t tmpfs none /brask_status && exec '$BUILD/bin/vemor' \
  -m 0 -c vemor.toml -p demo -g demo -s aiservice -u http://127.0.0.1:1" >out.txt 2>err.txt &
VEMOR_PID=$!
for _ in $(seq 100); do grep -q 'blocking for grpcserver.Serve' err.txt 2>/dev/null && break; sleep 0.1; done
ADDR=$(grep -o 'host2ip->ip:[^,]*,port:[0-9]*' err.txt | head -1 | sed 's/host2ip->ip://; s/,port:/:/')
"$BUILD/tests/call_rate_probe" "$ADDR" "$RATE" "$DOWN" "$VEMOR_PID" | tail -1
BACK=$(date +%s.%N)
"$BUILD/tests/peers/flume_agent/flume_agent" --port "$AGENT" >agent.jsonl 2>agent.err &
AGENT_PID=$!
# The session events (their sids start with "probe"), one line each in the agent's output.
taken() { grep -c '"r.k":"probe' agent.jsonl 2>/dev/null || true; }
want=$(( STOP_AFTER > 0 ? STOP_AFTER : $(python3 -c "print(int($RATE * $DOWN))") ))
first=
for _ in $(seq 1200); do
  n=$(taken)
  [ -z "$first" ] && [ "$n" -gt 0 ] && first=$(date +%s.%N)
  [ "$n" -ge "$want" ] && break
  sleep 0.05
done
last=$(date +%s.%N)
if [ "$STOP_AFTER" -gt 0 ]; then
  START=$(date +%s.%N)
  kill -TERM "$VEMOR_PID"
  wait "$VEMOR_PID" || true
  END=$(date +%s.%N)
  VEMOR_PID=
  echo "sigterm_s $(echo "$END - $START" | bc)"
  sleep 1  # the agent writes what the stop sent
  grep -ao '[0-9]* events not spilled[^"]*' vemor.log || echo "no events-not-spilled line"
fi
python3 - agent.jsonl <<'EOF'
import collections, json, sys
sids = collections.Counter()
for line in open(sys.argv[1]):
    try:
        h = json.loads(line)
        h = h.get("headers", {}) if isinstance(h, dict) else {}
    except ValueError:
        continue
    if h.get("r.k", "").startswith("probe"):
        sids[h["r.k"]] += 1
print("received %d doubled %d" % (len(sids), sum(1 for n in sids.values() if n > 1)))
EOF
echo "first_after_agent_start_s $(echo "${first:-$last} - $BACK" | bc) reached_${want}_after_agent_start_s $(echo "$last - $BACK" | bc)"
echo "work dir: $WORK"
