#!/usr/bin/env bash
# The test RabbitMQ broker: broker.sh start|stop DIR.
# start: a broker of its own in DIR (own epmd, every port a free loopback one), waits until it
# serves and writes its AMQP port to DIR/port. Users: guest/guest and 'vemor:test@user' with the
# password 'p@ss:w/rd%'. stop: stops that broker and its epmd.
set -euo pipefail

cmd=${1:?start or stop}
dir=${2:?state directory}
node=rabbit@localhost

bin=$(dpkg -L rabbitmq-server | grep 'lib/rabbitmq/bin/rabbitmq-server$' | head -n1)
ctl=$(dpkg -L rabbitmq-server | grep 'lib/rabbitmq/bin/rabbitmqctl$' | head -n1)

broker_env() {
  export HOME=$dir/home
  export RABBITMQ_NODENAME=$node
  export ERL_EPMD_PORT=$(cat "$dir/epmd_port")
  export ERL_EPMD_ADDRESS=127.0.0.1
  # rabbitmqctl is a node of its own: keep its distribution on loopback too.
  export RABBITMQ_CTL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
}

stop() {
  [ -f "$dir/epmd_port" ] || return 0
  (
    broker_env
    "$ctl" -n "$node" stop >/dev/null 2>&1 || true
  )
  if [ -f "$dir/broker.pid" ]; then
    kill "$(cat "$dir/broker.pid")" 2>/dev/null || true
    rm -f "$dir/broker.pid"
  fi
  if [ -f "$dir/epmd.pid" ]; then
    kill "$(cat "$dir/epmd.pid")" 2>/dev/null || true
    rm -f "$dir/epmd.pid"
  fi
  rm -f "$dir/epmd_port" "$dir/port"
}

case $cmd in
start)
  stop
  rm -rf "$dir"
  mkdir -p "$dir/home" "$dir/mnesia" "$dir/log"
  # Three free loopback ports: AMQP, Erlang distribution, epmd.
  read -r amqp dist epmd_port < <(perl -MIO::Socket::INET -e '
    my @s = map { IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 0, Listen => 1)
                  or die "no free port" } 1..3;
    print join(" ", map { $_->sockport } @s), "\n";')
  echo "$epmd_port" >"$dir/epmd_port"
  echo "listeners.tcp.default = 127.0.0.1:$amqp" >"$dir/rabbitmq.conf"
  echo "[]." >"$dir/enabled_plugins"
  epmd -port "$epmd_port" -address 127.0.0.1 </dev/null >"$dir/log/epmd.out" 2>&1 &
  echo $! >"$dir/epmd.pid"
  (
    broker_env
    export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
    export RABBITMQ_NODE_PORT=$amqp
    export RABBITMQ_DIST_PORT=$dist
    export RABBITMQ_CONFIG_FILE=$dir/rabbitmq
    export RABBITMQ_ENABLED_PLUGINS_FILE=$dir/enabled_plugins
    export RABBITMQ_MNESIA_BASE=$dir/mnesia
    export RABBITMQ_LOG_BASE=$dir/log
    export RABBITMQ_LOGS=-
    export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
    "$bin" </dev/null >"$dir/log/broker.out" 2>&1 &
    echo $! >"$dir/broker.pid"
  )
  # The node registers with epmd a while after the start; the AMQP listener opens last.
  up=0
  for _ in $(seq 1 300); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$amqp") 2>/dev/null; then up=1; break; fi
    kill -0 "$(cat "$dir/broker.pid")" 2>/dev/null || break
    sleep 0.2
  done
  if [ "$up" != 1 ] ||
     ! (broker_env && timeout 60 "$ctl" -n "$node" await_startup >"$dir/log/await.out" 2>&1); then
    echo "the test broker did not start; its output:" >&2
    tail -n 40 "$dir/log/broker.out" >&2 || true
    stop
    exit 1
  fi
  # A second user whose name and password need percent-encoding in a URL.
  (
    broker_env
    "$ctl" -n "$node" add_user 'vemor:test@user' 'p@ss:w/rd%' >>"$dir/log/await.out" 2>&1
    "$ctl" -n "$node" set_permissions -p / 'vemor:test@user' '.*' '.*' '.*' >>"$dir/log/await.out" 2>&1
  )
  echo "$amqp" >"$dir/port"
  ;;
stop)
  stop
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
