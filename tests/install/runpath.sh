#!/usr/bin/env bash
# No program or library of the build tree searches the current directory for libraries: an
# empty RUNPATH or RPATH entry means just that.
set -euo pipefail
build=$1
bad=0 seen=0
for f in "$build"/bin/* "$build"/lib/*.so*; do
  [ -f "$f" ] && [ ! -L "$f" ] || continue
  head -c 4 "$f" | grep -q $'\x7fELF' || continue
  seen=$((seen + 1))
  while read -r path; do
    case ":$path:" in
      *::*) echo "empty entry in the library path of $f: [$path]"; bad=1 ;;
    esac
  done < <(readelf -d "$f" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*path: \[\(.*\)\]$/\2/p')
done
[ "$seen" -gt 0 ] || { echo "no programs found under $build"; exit 1; }
[ "$bad" -eq 0 ] || { echo "runpath check FAILED"; exit 1; }
echo "$seen files, no empty library path entry"
