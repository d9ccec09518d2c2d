#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run. Idempotent.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config ccache clang libclang-rt-14-dev
  libgrpc++-dev libgrpc-dev protobuf-compiler-grpc protobuf-compiler libprotobuf-dev
  libtomlplusplus-dev nlohmann-json3-dev
  prometheus-cpp-dev libgoogle-perftools-dev
  libcurl4-openssl-dev libcpp-httplib-dev libssl-dev zlib1g-dev uuid-dev
  libspeex-dev libspeexdsp-dev libavcodec-dev libavutil-dev libnuma-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libthrift-dev thrift-compiler libboost-dev
  libzookeeper-mt-dev zookeeper libhiredis-dev redis-server
  libavro-dev libsbc-dev binutils
  gdb procps
)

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
