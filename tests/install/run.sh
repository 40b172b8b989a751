#!/usr/bin/env bash
# Installs the build into a temporary prefix, compiles the example host against it with
# pkg-config, as a user's project would, and runs it against the simulator.
set -euo pipefail
build=$1 src=$2
tmp=$(mktemp -d)
sim=""
trap '[ -n "$sim" ] && kill $sim 2>/dev/null || true; rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
export PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig"
flags=$(pkg-config --cflags --libs rkcom)
san=""
case "$(grep -E '^CMAKE_BUILD_TYPE:' "$build/CMakeCache.txt" | cut -d= -f2)" in
  Asan) san="-fsanitize=address,undefined" ;;
  Tsan) san="-fsanitize=thread" ;;
esac
c++ -std=c++17 $san -o "$tmp/serial_host" "$src/examples/serial_host.cpp" $flags
"$build/bin/rksim" --personality text --link "$tmp/com5" >"$tmp/sim.log" 2>&1 &
sim=$!
for _ in $(seq 50); do [ -e "$tmp/com5" ] && break; sleep 0.1; done
printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom\\Ports]\n"COM5"="%s"\n' \
  "$tmp/com5" >"$tmp/rkcom.reg"
RKCOM_REGISTRY="$tmp/rkcom.reg" timeout 60 "$tmp/serial_host" 5

# The IP instrument example against the simulator's HTTP instrument (port 80 needs root).
c++ -std=c++17 $san -o "$tmp/ip_host" "$src/examples/ip_host.cpp" $flags
kill $sim 2>/dev/null || true
sim=""
for i in $(seq 10 40); do
  "$build/bin/rksim" --http "127.13.6.$i" >"$tmp/http.log" 2>&1 &
  sim=$!
  for _ in $(seq 50); do grep -q '^listening' "$tmp/http.log" && break; kill -0 $sim 2>/dev/null || break; sleep 0.1; done
  if grep -q '^listening' "$tmp/http.log"; then
    RKCOM_REGISTRY=/nonexistent timeout 60 "$tmp/ip_host" "127.13.6.$i"
    exit 0
  fi
  grep -q 'needs root' "$tmp/http.log" && break
done
echo "install test: ip_host built; not run ($(cat "$tmp/http.log"))"
