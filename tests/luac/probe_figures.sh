#!/bin/bash
# The script runtime's figures on a Release build, one after another (about 4 minutes):
#   ninja -C build/release tessik luac_run luac_bare luac_ext luac_bench loopback
#   tests/luac/probe_figures.sh [build/release] [cores, default 2-5]
# Each line says what it measures; a "FAIL" or a missing line is a figure not met.
set -u
B=${1:-build/release}
CORES=${2:-2-5}
T=$(cd "$(dirname "$0")" && pwd)
export LD_LIBRARY_PATH=$B/codecs
RUN="taskset -c $CORES $B/tests/luac/luac_run"
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT

echo "== the stop gives up on code it cannot interrupt (16007 within 5 s)"
for c in xpcall gc_close gc_collect gc_step find; do
  echo -n "$c: "; $RUN --params case=$c --uninit-within 5 --uninit-code 16007 --reinit \
    "$T/stop_held.lua" | grep -E '^uninit|FAIL' | tr '\n' ' '; echo
done
cfg="$W/held.ini"; printf '[logger]\r\noutput=1\r\nfile=held.log\r\nflush=1\r\n' > "$cfg"
for c in preloaded loadlib; do
  echo -n "held in a host callback, host library $c: "
  mkdir -p "$W/held_$c"
  $RUN --work "$W/held_$c" --config "$cfg" --params case=$c,watch=50000000 --uninit-within 5 \
    --uninit-code 16007 --log held.log --expect-log "given up after" \
    --expect-log "went on after the hold" "$T/stop_host.lua" | grep -E '^uninit|FAIL' | tr '\n' ' '
  grep -ho "went on after the hold.*" "$W/held_$c/helvor/held.log" | tail -1 \
    | sed 's/[] \r]*$/ /' | tr -d '\n'
  echo "(default filter: give-up logged, no host call after it, 50 million calls after the stop)"
done

echo "== a script looping in C is given up (16007 within 5 s), its line naming it"
cfg="$W/find.ini"; printf '[logger]\r\noutput=1\r\nfile=find.log\r\nflush=1\r\n' > "$cfg"
$RUN --config "$cfg" --params case=find --uninit-within 5 --uninit-code 16007 --log find.log \
  --expect-log "engine [stop_held] still runs a timer" "$T/stop_held.lua" \
  | grep -E '^uninit|FAIL' | tr '\n' ' '; echo

echo "== the same under a load of twice the cores (16 spinning processes), 12 runs (within 5 s)"
spinners=()
for i in $(seq 16); do (while :; do :; done) & spinners+=($!); done
for i in $(seq 12); do
  $RUN --params case=find --uninit-within 5 --uninit-code 16007 "$T/stop_held.lua" \
    | grep -E '^uninit|FAIL' | tr '\n' ' '
done; echo
kill "${spinners[@]}"; wait "${spinners[@]}" 2> /dev/null

echo "== three engines on one thread, each using its grace (0 within the 5 s ceiling), 4 runs"
for i in 1 2 3 4; do
  $RUN --uninit-within 7 "$T/stop_crowd.lua" "$T/stop_crowd_peer.lua" | grep -E '^uninit|FAIL' \
    | tr '\n' ' '
done; echo

echo "== 18 engines x 200 sockets x 200 timers at the stop (0 in under 2 s), 10 runs a mode"
$B/tests/peers/loopback/loopback start "$W/lbs" > /dev/null
for mode in mixed stream silent; do
  echo -n "$mode: "
  for i in $(seq 10); do
    $RUN --timeout 60 --params "$(cat "$W/lbs/params"),engines=18,sockets=200,timers=200,mode=$mode" \
      --uninit-within 10 --reinit "$T/stop_sockets.lua" | grep -E '^uninit|FAIL' | cut -d' ' -f2-4 \
      | tr '\n' ' '
  done; echo
done
echo -n "one engine, 600 sockets: "
for i in $(seq 10); do
  $RUN --timeout 60 --params "$(cat "$W/lbs/params"),engines=1,sockets=600,timers=200" \
    --uninit-within 10 --reinit "$T/stop_sockets.lua" | grep -E '^uninit|FAIL' | cut -d' ' -f2-4 \
    | tr '\n' ' '
done; echo
$B/tests/peers/loopback/loopback stop "$W/lbs" > /dev/null

echo "== every message of 2000 answers of 1 MiB taken and dropped without release (+64 MB)"
$RUN --timeout 300 "$T/probe_drop.lua" | tail -1
echo "== dropped without release: a parser per answer (6000 x 512 KiB), a 200 MB heap, released, kept"
for p in answers=6000,size=524288,fresh=1 heap=200 release=1 keep=1; do
  $RUN --timeout 300 --params "$p" "$T/probe_drop.lua" | tail -1
done

echo "== a log file stalled for 8 s (a full FIFO nobody reads): the stop within 5 s, its lines logged"
for flush in 1 0; do
  cfg="$W/stall$flush.ini"
  printf '[logger]\r\noutput=1\r\nfile=stop_log.log\r\nflush=%s\r\n' $flush > "$cfg"
  for c in print hold quiet; do
    lines=(--uninit-code 16007 --expect-log "given up after" --expect-log "engines stopped")
    [ $c = quiet ] && lines=(--uninit-code 0)
    echo -n "flush=$flush $c: "
    $RUN --config "$cfg" --params case=$c --stall-log 8 --log stop_log.log --uninit-within 5 \
      "${lines[@]}" "$T/stop_log.lua" | grep -E '^uninit|FAIL' | tr '\n' ' '; echo
  done
done
echo -n "a log read at 4 KiB every 50 ms, flush=0, the lines in it when the stop returns: "
$RUN --config "$W/stall0.ini" --params case=hold --slow-log 50 --expect-log-by-stop \
  --log stop_log.log --uninit-within 5 --uninit-code 16007 --expect-log "given up after" \
  --expect-log "engines stopped" "$T/stop_log.lua" | grep -E '^uninit|FAIL' | tr '\n' ' '; echo

echo "== each engine's grace is its own (4101 handlers run to their end)"
$RUN --uninit-within 5 --expect-out "4101 end a" --expect-out "4101 end b" \
  --expect-out "4101 end c" "$T/stop_grace.lua" "$T/stop_grace_peer.lua" | grep -E '^uninit|FAIL'

echo "== print and package.loadlib without the framework"
taskset -c $CORES $B/tests/luac/luac_bare $B/test/fixtures/luac_ext/ | head -1

echo "== 20 starts in a row, then 200 ms apart: engines per thread (the first engine is on 6)"
for apart in 0 200; do
  mkdir -p "$W/burst$apart"
  $RUN --work "$W/burst$apart" --timeout 30 --uninit-within 5 \
    --params "apart=$apart,log_output=1,log=burst.log,log_filter=-1" \
    "$T/start_burst.lua" "$T/start_burst_pee.lua" | grep -E 'started|FAIL' | tr '\n' ' '
  echo -n "apart=$apart: "
  grep -o 'l_engine_[0-9], eng = p' "$W/burst$apart/helvor/burst.log" | cut -d, -f1 | sort \
    | uniq -c | awk '{printf "%s %s  ", $2, $1}'
  echo -n " highest occupancy: "
  grep -o 'occupancy: [0-9]*' "$W/burst$apart/helvor/burst.log" | sort -k2 -n | tail -1
done

echo "== a peer pipelining empty answers into a script that takes the first (5 s)"
$RUN --timeout 60 --pipeline-peer "$T/probe_pipeline.lua" | tail -1

echo "== no descriptor free"
$RUN --nofile 96 --uninit-within 5 "$T/fd_exhaust.lua" | grep -E 'FAIL|localhost|uninit'

echo "== XML: one 8 MiB code refused by the byte cap, one of 1 MiB"
mkdir -p "$W/xml"; $RUN --work "$W/xml" "$T/probe_xmlcode.lua"
taskset -c $CORES $B/bench/luac_bench --xml

echo "== 128 flooded sockets never read (10 s)"
$B/tests/peers/loopback/loopback start "$W/lb" > /dev/null
mkdir -p "$W/flood"; $RUN --work "$W/flood" --timeout 300 --params @"$W/lb/params" \
  "$T/probe_flood128.lua" | tail -3
$B/tests/peers/loopback/loopback stop "$W/lb" > /dev/null

echo "== HTTP parse against bare http_parser_execute, 20 runs (goal at most 3x)"
for i in $(seq 20); do
  taskset -c $CORES $B/bench/luac_bench --http | grep ratio | tr -s " " | tr "\n" " "; echo
done
