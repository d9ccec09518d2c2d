#!/usr/bin/env bash
# The RabbitMQ broker that stops after the handshake: a broker of its own (tests/peers/rabbitmq),
# a task-database stand-in and vemor (Release) with non-real-time sessions. After one session
# that goes through, the broker is stopped with SIGSTOP; then SESSIONS asynchronous sessions,
# one every GAP_S seconds; then SIGTERM. Prints every session's answer code, each task's final
# status, the time SIGTERM took and whether wrapperFini ran.
#   tests/stalled_broker_figure.sh [BUILD_DIR] [SESSIONS] [GAP_S]
# Runs vemor in a mount namespace of its own, so that its status file does not touch the
# machine's /brask_status (needs root for unshare).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD=${1:-$ROOT/build/release}
SESSIONS=${2:-8}
GAP=${3:-6}
WORK=$(mktemp -d /tmp/stalled_broker.XXXXXX)
BROKER=$WORK/broker
trap '[ -n "${BEAM:-}" ] && kill -CONT "$BEAM" 2>/dev/null || true;
      "$ROOT/tests/peers/rabbitmq/broker.sh" stop "$BROKER" >/dev/null 2>&1 || true;
      [ -n "${DB_PID:-}" ] && kill "$DB_PID" 2>/dev/null || true;
      [ -n "${VEMOR_PID:-}" ] && kill -9 "$VEMOR_PID" 2>/dev/null || true' EXIT

"$ROOT/tests/peers/rabbitmq/broker.sh" start "$BROKER" >/dev/null
AMQP=$(cat "$BROKER/port")
# The broker's own process: the one listening on the AMQP port (the start script is its parent).
BEAM=$(ss -Hltnp "sport = :$AMQP" | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2)

# Task database: GET ?task_id= answers the task's last status, PUT records the new one.
cat >"$WORK/db.py" <<'EOF'
import http.server, json, sys, urllib.parse
status = {}
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        q = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
        t = q.get("task_id", [""])[0]
        body = json.dumps({"code": 0, "data": [{"task_id": t, "task_status": status.get(t, "1")}]})
        self.send_response(200); self.end_headers(); self.wfile.write(body.encode())
    def do_PUT(self):
        n = int(self.headers.get("Content-Length", "0"))
        j = json.loads(self.rfile.read(n) or b"{}")
        status[j.get("task_id", "")] = j.get("task_status", "?")
        with open(sys.argv[2], "a") as f: f.write("%s %s\n" % (j.get("task_id"), j.get("task_status")))
        self.send_response(200); self.end_headers(); self.wfile.write(b'{"code":0,"data":1}')
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
open(sys.argv[1], "w").write(str(s.server_address[1]))
s.serve_forever()
EOF
python3 "$WORK/db.py" "$WORK/db_port" "$WORK/db.log" &
DB_PID=$!
for _ in $(seq 50); do [ -s "$WORK/db_port" ] && break; sleep 0.1; done
DB=$(cat "$WORK/db_port")

cp "$ROOT/etc/vemor.toml" "$WORK/vemor.toml"
[ -n "${LOG_LEVEL:-}" ] && sed -i "s/^level = \"info\"/level = \"$LOG_LEVEL\"/" "$WORK/vemor.toml"
sed -i 's/^port = 5090.*/port = 0/; s/^max = 2 .*/max = 8/' "$WORK/vemor.toml"
cat >>"$WORK/vemor.toml" <<EOF
[downAsync]
rabHost = "amqp://127.0.0.1:$AMQP/"
rabUser = "guest"
rabPass = "guest"
rabQueue = "stalled-figure"
nrtDBUrl = "http://127.0.0.1:$DB/tasks"
EOF
cd "$WORK"
export LD_LIBRARY_PATH="$BUILD/test/wrapper:$BUILD/codecs${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
unshare -m sh -c "mount -t tmpfs none /brask_status && exec '$BUILD/bin/vemor' -m 0 -c vemor.toml \
  -p demo -g demo -s aiservice -u http://127.0.0.1:1" >out.txt 2>err.txt &
VEMOR_PID=$!
for _ in $(seq 100); do grep -q 'blocking for grpcserver.Serve' err.txt 2>/dev/null && break; sleep 0.1; done
ADDR=$(grep -o 'host2ip->ip:[^,]*,port:[0-9]*' err.txt | head -1 | sed 's/host2ip->ip://; s/,port:/:/')
CALL="$BUILD/bin/vemor_call"
session() {
  "$CALL" -addr "$ADDR" -op AIIn -state stream -status 2 -handle "async-$1" -text "frame $1" \
    -header downMethod=async -header task_id="T$1" | head -1
}
echo "before the stop: $(session 0)"
for _ in $(seq 100); do grep -q '^T0 3' "$WORK/db.log" 2>/dev/null && break; sleep 0.1; done
kill -STOP "$BEAM"
echo "broker stopped (SIGSTOP of pid $BEAM, $(ps -o comm= -p "$BEAM"))"
for i in $(seq 1 "$SESSIONS"); do
  echo "session $i: $(session "$i")"
  sleep "$GAP"
done
START=$(date +%s.%N)
kill -TERM "$VEMOR_PID"
wait "$VEMOR_PID" || true
END=$(date +%s.%N)
VEMOR_PID=
echo "sigterm_s $(echo "$END - $START" | bc)"
if grep -q 'wrapperFini and library close skipped' out.txt err.txt vemor.log 2>/dev/null; then
  echo "wrapperFini skipped"
else
  grep -q 'aiService.Finit: fini success!' out.txt && echo "wrapperFini called (fini success)"
fi
echo "task statuses (last of each):"
for i in $(seq 0 "$SESSIONS"); do
  echo "  T$i $(grep "^T$i " "$WORK/db.log" | tail -1 | cut -d' ' -f2 | tr -d '\n') ($(grep "^T$i " "$WORK/db.log" | cut -d' ' -f2 | tr '\n' ' '))"
done
echo "publish failures logged: $(grep -c 'dataPostBack produce rmq message fail' vemor.log || true)"
echo "work dir: $WORK"
