# Sourced by the Wine scripts: one place for the environment of the test prefix.
#   WINE_DIR  the folder that holds the prefix, the helpers and the logs (default: build/win32/wine-run)
wine_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WINE_DIR=${WINE_DIR:-$wine_top/build/win32/wine-run}
export WINEPREFIX=$WINE_DIR/prefix
export WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installers, no menu entries: the prefix is for console tests only.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml,winemenubuilder.exe=d}
unset DISPLAY WAYLAND_DISPLAY
WINE_TIMEOUT=${WINE_TIMEOUT:-120}
# The shim goes in under $LIB so that the 32-bit Wine process loads the 32-bit build and the
# 64-bit helpers around it (shell, timeout, the peer) load the 64-bit one, without ld.so noise.
WINE_SHIM="$WINE_DIR/shim/\$LIB/ptyshim.so"

# wine with a time limit; the exit status is the program's (124 on time-out).
wine_run() { timeout -k 5 "$WINE_TIMEOUT" wine "$@"; }

# The server is started first, without the shim and with its exit dump kept out of the output.
wine_server_start() {
  mkdir -p "$WINE_DIR"
  timeout 30 wineserver -p3 2>>"$WINE_DIR/wineserver.log" || true
}
wine_server_stop() {
  timeout 30 wineserver -w 2>>"$WINE_DIR/wineserver.log" && return 0
  timeout 20 wineserver -k 2>>"$WINE_DIR/wineserver.log" || true
  timeout 20 wineserver -w 2>>"$WINE_DIR/wineserver.log" || true
}

# The shim (32- and 64-bit) and the pty peer, built with the host compiler.
wine_build_helpers() {
  local src=$wine_top/wine
  mkdir -p "$WINE_DIR/shim/lib/i386-linux-gnu" "$WINE_DIR/shim/lib/x86_64-linux-gnu" "$WINE_DIR/bin"
  gcc -m32 -shared -fPIC -O2 -Wall -o "$WINE_DIR/shim/lib/i386-linux-gnu/ptyshim.so" "$src/ptyshim.c" -ldl &&
  gcc -shared -fPIC -O2 -Wall -o "$WINE_DIR/shim/lib/x86_64-linux-gnu/ptyshim.so" "$src/ptyshim.c" -ldl &&
  gcc -O2 -Wall -o "$WINE_DIR/bin/ptypeer" "$src/ptypeer.c"
}
