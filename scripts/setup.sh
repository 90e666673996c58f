#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (as root; a no-op when all are there).
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config clang libpcap-dev libsnappy-dev liblzf-dev libzmq3-dev
          libibverbs-dev flex bison googletest libgtest-dev libgmock-dev libbenchmark-dev iproute2 ethtool tcpdump netsniff-ng softflowd)
# The 64-bit Arm build (scripts/build_arm.sh): the cross compiler, the emulator its tests run
# under, and the arm64 builds of the outside libraries it links, from Debian's multiarch archive.
packages+=(g++-aarch64-linux-gnu qemu-user libpcap-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64)
if ! dpkg --print-foreign-architectures | grep -qx arm64 && [ "$(id -u)" -eq 0 ]; then
  dpkg --add-architecture arm64
fi
# The KVM host support's test hot-plugs into a real QEMU (TCG, no KVM needed).
packages+=(qemu-system-x86)
# dpkg-source unpacks the libpcap source package that the build patches and compiles.
packages+=(dpkg-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root or install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Debian's libpcap source, which the build patches with the libpcap adapter and compiles; fetched
# once into a cache outside the repository.
"$(dirname "$0")/fetch_libpcap_source.sh"
