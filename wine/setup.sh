#!/usr/bin/env bash
# Creates a fresh Wine prefix for the Windows tests.
#   wine/setup.sh [COMn=PATH ...] [REGFILE ...]
# COMn=PATH maps a COM port to a device path (a pseudo-terminal link the test harness makes);
# each REGFILE (regedit's format) is imported, e.g. the settings under
# HKEY_LOCAL_MACHINE\Software\Quendal\pelmira\rkcom. WINE_DIR names the folder of the prefix.
set -euo pipefail
source "$(dirname "$0")/env.sh"

wine_server_stop
rm -rf "$WINEPREFIX"
mkdir -p "$WINE_DIR"
echo "setup: new prefix $WINEPREFIX" >&2
timeout -k 5 300 wineboot -i >/dev/null 2>&1 || { echo "setup: wineboot failed" >&2; exit 1; }
timeout 120 wineserver -w || true

# Windows without a display: without this CreateWindowEx fails.
wine_run reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null

for a in "$@"; do
  case "$a" in
    COM[0-9]*=*)
      port=${a%%=*} path=${a#*=}
      wine_run reg add 'HKLM\Software\Wine\Ports' /v "$port" /d "$path" /f >/dev/null ;;
    *)
      [ -f "$a" ] || { echo "setup: no file $a" >&2; exit 1; }
      wine_run reg import "$(winepath -w "$a" 2>/dev/null)" >/dev/null 2>&1 ||
        { echo "setup: importing $a failed" >&2; exit 1; } ;;
  esac
done

# The port mapping is read when the server starts.
wine_server_stop
echo "setup: ready" >&2
