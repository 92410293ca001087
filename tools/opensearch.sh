#!/usr/bin/env bash
# Runs a local OpenSearch cluster from the server's own jars (no server distribution needed).
#
#   bash tools/opensearch.sh start [--nodes N] [--port P] [--heap SIZE] [--fresh]
#       Installs what it needs once (Java 17, Maven, the jars listed in tools/opensearch/pom.xml,
#       the launcher), starts N nodes (default 1) bound to 127.0.0.1 with HTTP on ports P..P+N-1
#       (default 9200) and transport on P+100.., detached, waits until the cluster is green and
#       prints its URL as the last line. --fresh wipes the cluster's data first. Each node's heap
#       is SIZE (default 512m).
#   bash tools/opensearch.sh stop [--port P]
#       Ends the nodes that `start` started for the cluster on port P (from their pid files).
#   bash tools/opensearch.sh install
#       Only installs.
#
# Everything lives under .opensearch/ (or $VESK_OPENSEARCH_HOME): lib/ and classes/ for the
# program, cluster-P/ for each cluster's data, logs and pid files.
# $VESK_OPENSEARCH_START_TIMEOUT bounds the wait for green, in seconds (default 180).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SRC="$ROOT/tools/opensearch"
HOME_DIR="${VESK_OPENSEARCH_HOME:-$ROOT/.opensearch}"
LIB="$HOME_DIR/lib"
CLASSES="$HOME_DIR/classes"

die() { echo "opensearch.sh: $*" >&2; exit 1; }

usage() {
  sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'
}

install_packages() {
  local missing=()
  command -v javac >/dev/null 2>&1 || missing+=(openjdk-17-jdk-headless)
  command -v mvn >/dev/null 2>&1 || missing+=(maven)
  command -v curl >/dev/null 2>&1 || missing+=(curl)
  if [ ${#missing[@]} -gt 0 ]; then
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    echo "Installing Debian packages: ${missing[*]}" >&2
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

install_program() {
  install_packages
  mkdir -p "$HOME_DIR"
  # One install at a time: clusters may be started side by side on a fresh checkout.
  exec 9>"$HOME_DIR/.install.lock"
  flock 9
  if [ ! -f "$LIB/.complete" ] || [ "$SRC/pom.xml" -nt "$LIB/.complete" ]; then
    echo "Fetching the OpenSearch jars ..." >&2
    rm -rf "$LIB"
    if ! mvn -q -B -f "$SRC/pom.xml" dependency:copy-dependencies -DoutputDirectory="$LIB" > "$HOME_DIR/mvn.log" 2>&1; then
      tail -n 30 "$HOME_DIR/mvn.log" >&2
      die "could not fetch the jars (mvn dependency:copy-dependencies failed; log in $HOME_DIR/mvn.log)"
    fi
    touch "$LIB/.complete"
  fi
  if [ ! -f "$CLASSES/VeskNode.class" ] || [ "$SRC/VeskNode.java" -nt "$CLASSES/VeskNode.class" ] \
     || [ "$LIB/.complete" -nt "$CLASSES/VeskNode.class" ]; then
    mkdir -p "$CLASSES"
    javac -d "$CLASSES" -cp "$LIB/*" "$SRC/VeskNode.java" || die "could not compile the launcher"
  fi
  exec 9>&-
}

# A pid file names a live node of ours only if that process runs our launcher for this cluster.
pid_is_ours() {
  local pid=$1 dir=$2
  [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' '\n' < "/proc/$pid/cmdline" | grep -qx "path.home=$dir/node-[0-9]*"
}

port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

stop_cluster() {
  local dir=$1 pids=() f pid
  for f in "$dir"/node-*.pid; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    if pid_is_ours "$pid" "$dir"; then
      kill -TERM "$pid" 2>/dev/null || true
      pids+=("$pid")
    fi
    rm -f "$f"
  done
  local waited=0
  for pid in "${pids[@]}"; do
    while kill -0 "$pid" 2>/dev/null && [ $waited -lt 300 ]; do sleep 0.1; waited=$((waited + 1)); done
    if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
  echo "stopped ${#pids[@]} node(s) of $dir" >&2
}

cmd=${1:-}
[ $# -gt 0 ] && shift
NODES=1 PORT=9200 HEAP=512m FRESH=0
while [ $# -gt 0 ]; do
  case "$1" in
    --nodes) NODES=${2:-}; shift 2 || die "--nodes needs a value" ;;
    --port) PORT=${2:-}; shift 2 || die "--port needs a value" ;;
    --heap) HEAP=${2:-}; shift 2 || die "--heap needs a value" ;;
    --fresh) FRESH=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) die "unknown argument: $1" ;;
  esac
done
[[ "$NODES" =~ ^[1-9][0-9]?$ ]] || die "--nodes must be a number from 1 to 99, got '$NODES'"
[[ "$PORT" =~ ^[0-9]+$ ]] && [ "$PORT" -ge 1024 ] && [ $((PORT + 100 + NODES)) -le 65535 ] \
  || die "--port must leave room for $NODES HTTP and transport ports in 1024..65535, got '$PORT'"
[[ "$HEAP" =~ ^[0-9]+[mMgG]$ ]] || die "--heap must look like 512m or 1g, got '$HEAP'"
CLUSTER="$HOME_DIR/cluster-$PORT"

case "$cmd" in
  install)
    install_program
    ;;
  stop)
    [ -d "$CLUSTER" ] || die "no cluster was started on port $PORT"
    stop_cluster "$CLUSTER"
    ;;
  start)
    install_program
    for f in "$CLUSTER"/node-*.pid; do
      [ -f "$f" ] || continue
      pid_is_ours "$(cat "$f")" "$CLUSTER" && die "a cluster is already running on port $PORT (stop it first)"
      rm -f "$f"
    done
    if [ $FRESH -eq 1 ]; then rm -rf "$CLUSTER"; fi
    if [ -f "$CLUSTER/nodes" ] && [ "$(cat "$CLUSTER/nodes")" != "$NODES" ]; then
      die "the cluster on port $PORT was made with $(cat "$CLUSTER/nodes") node(s); add --fresh to start it anew with $NODES"
    fi
    for ((i = 0; i < NODES; i++)); do
      for p in $((PORT + i)) $((PORT + 100 + i)); do
        port_in_use "$p" && die "port $p is in use"
      done
    done
    mkdir -p "$CLUSTER"
    echo "$NODES" > "$CLUSTER/nodes"
    seeds="" managers=""
    for ((i = 0; i < NODES; i++)); do
      seeds+="${seeds:+,}127.0.0.1:$((PORT + 100 + i))"
      managers+="${managers:+,}node-$i"
    done
    for ((i = 0; i < NODES; i++)); do
      node="$CLUSTER/node-$i"
      mkdir -p "$node/config" "$node/data" "$node/logs"
      args=(path.home="$node" path.data="$node/data" path.logs="$node/logs"
        cluster.name="vesk-$PORT" node.name="node-$i"
        network.host=127.0.0.1 http.port=$((PORT + i)) transport.port=$((PORT + 100 + i))
        cluster.routing.allocation.disk.threshold_enabled=false)
      if [ "$NODES" -eq 1 ]; then
        args+=(discovery.type=single-node)
      else
        args+=(discovery.seed_hosts="$seeds" cluster.initial_cluster_manager_nodes="$managers")
      fi
      nohup setsid java -Xms"$HEAP" -Xmx"$HEAP" -XX:+UseSerialGC -Xss1m \
        -Dio.netty.allocator.numDirectArenas=0 -Djava.io.tmpdir="$node" \
        -cp "$CLASSES:$LIB/*" VeskNode "${args[@]}" \
        > "$CLUSTER/node-$i.log" 2>&1 < /dev/null &
      echo $! > "$CLUSTER/node-$i.pid"
    done
    url="http://127.0.0.1:$PORT"
    timeout=${VESK_OPENSEARCH_START_TIMEOUT:-180}
    deadline=$((SECONDS + timeout))
    while :; do
      health=$(curl -s --max-time 5 "$url/_cluster/health?wait_for_status=green&wait_for_nodes=$NODES&timeout=2s" || true)
      if [[ "$health" == *'"status":"green"'* && "$health" == *"\"number_of_nodes\":$NODES,"* ]]; then break; fi
      dead=""
      for ((i = 0; i < NODES; i++)); do
        pid_is_ours "$(cat "$CLUSTER/node-$i.pid")" "$CLUSTER" || dead+=" node-$i"
      done
      if [ -n "$dead" ] || [ $SECONDS -ge $deadline ]; then
        if [ -n "$dead" ]; then echo "opensearch.sh: node(s)$dead ended during start" >&2
        else echo "opensearch.sh: the cluster on port $PORT was not green after ${timeout}s" >&2; fi
        for ((i = 0; i < NODES; i++)); do
          echo "--- last lines of $CLUSTER/node-$i.log" >&2
          tail -n 20 "$CLUSTER/node-$i.log" >&2 || true
        done
        stop_cluster "$CLUSTER"
        exit 1
      fi
      sleep 1
    done
    echo "$url"
    ;;
  ""|-h|--help) usage ;;
  *) die "unknown command '$cmd' (start, stop or install)" ;;
esac
