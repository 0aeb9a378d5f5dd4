#!/bin/bash
# Installs the Debian packages that NetServer's scripts need, those that
# are missing only. Debian 12; as root, or through sudo.
#
#   scripts/install-deps.sh GROUP...
#
# Groups:
#   build       the library, its examples and tools (native)
#   test        the test suite on Linux (GoogleTest, Python, namespaces, the
#               ABI check's abigail-tools, dpkg-shlibdeps for the .deb,
#               HAProxy for the scale-out and balancer tests, openssl for
#               their throwaway TLS certificate, prometheus_client for the
#               metrics test)
#   windows     the 32-bit Windows cross build and Wine; clang, lld and
#               llvm for the MSVC-ABI host and NetServer.lib; the
#               win32-thread-model compiler for the other-runtime test
#   sanitizers  clang 14 with its sanitizer runtimes and libFuzzer
#   bench       the benchmark's raw echo peers and its report step (Python)
#   plot        the benchmark's plot
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

declare -A group=(
  [build]="cmake make g++ gcc pkg-config libasio-dev libspdlog-dev libfmt-dev libcli11-dev"
  [test]="libgtest-dev googletest python3 python3-prometheus-client iproute2 util-linux abigail-tools dpkg-dev haproxy openssl"
  [windows]="g++-mingw-w64-i686-posix wine wine32:i386 clang-14 lld-14 llvm-14 g++-mingw-w64-i686-win32"
  [sanitizers]="clang-14 libclang-rt-14-dev llvm-14"
  [bench]="libuv1-dev libevent-dev python3"
  [plot]="gnuplot-nox"
)

(($#)) || { sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
packages=()
for name in "$@"; do
  [[ -n ${group[$name]:-} ]] || { echo "install-deps.sh: unknown group '$name'" >&2; exit 2; }
  read -r -a words <<<"${group[$name]}"
  packages+=("${words[@]}")
done

missing=()
for pkg in "${packages[@]}"; do
  # dpkg-query names multi-arch packages with their architecture
  # (wine32:i386); "install ok installed" means really installed.
  if [[ $(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null) != "install ok installed" ]]; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]} == 0)); then
  echo "all ${#packages[@]} packages are installed"
  exit 0
fi
echo "installing: ${missing[*]}"
sudo=()
[[ $(id -u) == 0 ]] || sudo=(sudo)
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo[@]}" dpkg --add-architecture i386
fi
# A few tries: a mirror may fail for a moment.
for try in 1 2 3; do
  if "${sudo[@]}" apt-get update -q && "${sudo[@]}" apt-get install -y -q "${missing[@]}"; then
    exit 0
  fi
  echo "package installation failed (try $try of 3)" >&2
  sleep $((try * 10))
done
exit 1
