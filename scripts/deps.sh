#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run. Idempotent.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config ccache clang libclang-rt-14-dev lld-14 clang-format-14
  libgrpc++-dev libgrpc-dev protobuf-compiler-grpc protobuf-compiler libprotobuf-dev
  libtomlplusplus-dev nlohmann-json3-dev rapidjson-dev
  prometheus-cpp-dev libgoogle-perftools-dev
  libcurl4-openssl-dev libcpp-httplib-dev libssl-dev zlib1g-dev uuid-dev
  libspeex-dev libspeexdsp-dev libavcodec-dev libavutil-dev libnuma-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libthrift-dev thrift-compiler libboost-dev
  libzookeeper-mt-dev zookeeper libhiredis-dev redis-server
  libavro-dev libsbc-dev liblua5.2-dev lua-dkjson libhttp-parser-dev binutils
  librabbitmq-dev rabbitmq-server
  libopus-dev libmp3lame-dev libopencore-amrnb-dev libopencore-amrwb-dev libvo-amrwbenc-dev
  gdb procps
)

# The S3-compatible store the event media tests run against: s3rver from the npm registry,
# pinned by tests/peers/s3rver/package-lock.json; reinstalled only when the lock file changes.
install_s3rver() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/tests/peers/s3rver"
  local stamp=$dir/node_modules/.lock-sha256
  local want
  want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  if [ -x "$dir/node_modules/.bin/s3rver" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$want" ]; then
    return 0
  fi
  if ! command -v npm >/dev/null 2>&1; then
    echo "deps: npm (Node 20) is needed for the test store s3rver" >&2
    exit 1
  fi
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$want" >"$stamp"
}
install_s3rver

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: all packages present"
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
