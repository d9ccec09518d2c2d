#!/usr/bin/env bash
# Installs the Debian packages if needed, builds vemor, the sample engine and the two codec
# plug-ins (Release) and starts vemor on etc/vemor.toml in build/run (its log, vemor.log, lands
# there). Extra arguments are passed to vemor. Stop it with Ctrl-C (SIGINT) or SIGTERM.
#   BUILD_DIR   build directory (default build/release)
#   RUN_DIR     working directory of the process (default build/run)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build/release}"
RUN_DIR="${RUN_DIR:-$ROOT/build/run}"

# Compiler cache entries keyed by paths relative to the clone, shared with scripts/test.sh.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
"$ROOT/scripts/deps.sh"
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
fi
ninja -C "$BUILD_DIR" vemor wrapper vemor_call ombrel tessik

mkdir -p "$RUN_DIR"
cp "$ROOT/etc/vemor.toml" "$RUN_DIR/vemor.toml"
cd "$RUN_DIR"
# The engine plug-in, then the codec plug-ins that the audio-coding dispatcher opens by name.
export LD_LIBRARY_PATH="$BUILD_DIR/test/wrapper:$BUILD_DIR/codecs${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
exec "$BUILD_DIR/bin/vemor" -m 0 -c vemor.toml -p demo -g demo -s aiservice \
  -u http://127.0.0.1:1 "$@"
