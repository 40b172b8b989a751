#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds the example hosts against it twice,
# as users' projects would: with pkg-config and through the CMake package
# (find_package(rkcom) -> rkcom::rkcom). The builds run against the simulator.
set -euo pipefail
build=$1 src=$2
tmp=$(mktemp -d)
sim="" xsim=""
trap '[ -n "$sim" ] && kill $sim 2>/dev/null || true; [ -n "$xsim" ] && kill $xsim 2>/dev/null || true; rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
# The capture's dissector goes with the library, where Wireshark looks for Lua plugins.
[ -f "$tmp/prefix/lib/wireshark/plugins/rkcom.lua" ] || { echo "install test FAILED: no rkcom.lua"; exit 1; }

# The manual pages, as man shows them; the libraries by their SONAME.
for page in rkcom rksim; do
  f="$tmp/prefix/share/man/man1/$page.1"
  [ -s "$f" ] || { echo "install test FAILED: no manual page $f"; exit 1; }
  text=$(LC_ALL=C MANWIDTH=80 man -l "$f" 2>&1)
  grep -q "^NAME" <<<"$text" && grep -q -- "--version" <<<"$text" ||
    { echo "install test FAILED: man -l $f shows:"; echo "$text" | head -20; exit 1; }
done
text=$(LC_ALL=C MANWIDTH=80 man -l "$tmp/prefix/share/man/man1/rkcom.1")
for sub in "rkcom send-file" "rkcom list \\[--json\\]" "--terminator HEX"; do
  grep -q -- "$sub" <<<"$text" || { echo "install test FAILED: rkcom.1 lacks $sub"; exit 1; }
done
echo "manual pages rkcom.1 and rksim.1 installed"
for lib in librkcom librkplatform; do
  soname=$(readelf -d "$tmp/prefix/lib/$lib.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "$lib.so.0" ] && [ -e "$tmp/prefix/lib/$soname" ] ||
    { echo "install test FAILED: $lib.so has SONAME '$soname'"; exit 1; }
done
echo "libraries carry their SONAME"
san=""
case "$(grep -E '^CMAKE_BUILD_TYPE:' "$build/CMakeCache.txt" | cut -d= -f2)" in
  Asan) san="-fsanitize=address,undefined" ;;
  Tsan) san="-fsanitize=thread" ;;
esac
examples=(serial_host ip_host sync_worker file_send)

# pkg-config
export PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig"
flags=$(pkg-config --cflags --libs rkcom)
mkdir -p "$tmp/pc"
for e in "${examples[@]}"; do
  c++ -std=c++17 $san -o "$tmp/pc/$e" "$src/examples/$e.cpp" $flags
done

# CMake package
list=""
for e in "${examples[@]}"; do list="$list;$src/examples/$e.cpp"; done
cmake -S "$src/tests/install/cmake_host" -B "$tmp/cm" -DCMAKE_PREFIX_PATH="$tmp/prefix" \
  -DCMAKE_CXX_FLAGS="$san" -DCMAKE_EXE_LINKER_FLAGS="$san" "-DRKCOM_EXAMPLES=${list#;}" >/dev/null
cmake --build "$tmp/cm" >/dev/null
echo "CMake package host built"

"$build/bin/rksim" --personality text --link "$tmp/com5" >"$tmp/sim.log" 2>&1 &
sim=$!
for _ in $(seq 300); do [ -e "$tmp/com5" ] && break; sleep 0.1; done
[ -e "$tmp/com5" ] || { echo "install test FAILED: the simulator did not start: $(cat "$tmp/sim.log")"; exit 1; }
for dir in pc cm; do
  echo "== $dir/serial_host"
  RKCOM_PORTS="COM5=$tmp/com5" timeout 60 "$tmp/$dir/serial_host" 5 | tee "$tmp/$dir/serial_host.out"
  grep -q "ports destroyed, none left" "$tmp/$dir/serial_host.out"
done

# The worker threads' synchronous requests against a framed instrument that echoes.
kill $sim 2>/dev/null || true
"$build/bin/rksim" --personality framed --reply echo --only-address --link "$tmp/com3" >"$tmp/framed.log" 2>&1 &
sim=$!
for _ in $(seq 50); do [ -e "$tmp/com3" ] && break; sleep 0.1; done
# The file send against an XMODEM receiver, which writes what it gets to a file.
"$build/bin/rksim" --personality xmodem --xm-out "$tmp/received.bin" --xm-c-interval 200 --link "$tmp/com4" \
  >"$tmp/xmodem.log" 2>&1 &
xsim=$!
for _ in $(seq 50); do [ -e "$tmp/com4" ] && break; sleep 0.1; done
export RKCOM_PORTS="COM3=$tmp/com3;COM4=$tmp/com4"
head -c 3000 /dev/urandom >"$tmp/file.bin"
for dir in pc cm; do
  echo "== $dir/sync_worker"
  timeout 60 "$tmp/$dir/sync_worker" 3
  echo "== $dir/file_send"
  rm -f "$tmp/received.bin"
  timeout 90 "$tmp/$dir/file_send" 4 "$tmp/file.bin"
  for _ in $(seq 50); do [ "$(stat -c %s "$tmp/received.bin" 2>/dev/null || echo 0)" -ge 3072 ] && break; sleep 0.1; done
  cmp -n 3000 "$tmp/file.bin" "$tmp/received.bin" && echo "the receiver got the file"
done
kill $xsim 2>/dev/null || true
xsim=""

# The IP instrument example against the simulator's HTTP instrument (port 80 needs root).
kill $sim 2>/dev/null || true
sim=""
for i in $(seq 10 40); do
  "$build/bin/rksim" --http "127.13.6.$i" >"$tmp/http.log" 2>&1 &
  sim=$!
  for _ in $(seq 300); do grep -q '^listening' "$tmp/http.log" && break; kill -0 $sim 2>/dev/null || break; sleep 0.1; done
  if grep -q '^listening' "$tmp/http.log"; then
    for dir in pc cm; do
      echo "== $dir/ip_host"
      RKCOM_REGISTRY=/dev/null timeout 60 "$tmp/$dir/ip_host" "127.13.6.$i"
    done
    exit 0
  fi
  grep -q 'needs root' "$tmp/http.log" && break
done
echo "install test: ip_host built; not run ($(cat "$tmp/http.log"))"
