#!/usr/bin/env bash
# Holds rkcom.dll's real export table against src/rkcom.def and wine/exports.txt.
#   wine/check-exports.sh [BUILD_DIR]     (default build/win32)
# Fails when
#  - the DLL exports a name the .def does not list, or lacks one it lists (names and count);
#  - the name table is not in byte order (the loader looks names up by binary search);
#  - a .def entry is not in the interface list, or maps to another internal symbol;
#  - an interface function is implemented (its symbol is defined in the library's objects)
#    but not exported;
#  - one of our DLLs needs a mingw runtime DLL beside it.
set -euo pipefail
export LC_ALL=C
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/win32}
dll=$build/bin/rkcom.dll
def=${RKCOM_DEF:-$top/src/rkcom.def}
list=${RKCOM_EXPORTS:-$top/wine/exports.txt}
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
nm=${NM:-i686-w64-mingw32-nm}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
err() { echo "check-exports: $*" >&2; fail=1; }

[ -f "$dll" ] || { echo "check-exports: no $dll" >&2; exit 1; }

# The DLL's name table, in table order.
"$objdump" -p "$dll" | awk '
  /^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
  on && /^[ \t]*\[ *[0-9]+\]/ { sub(/^[ \t]*\[ *[0-9]+\] /, ""); print; next }
  on && NF == 0 { on = 0 }' >"$tmp/dll"

# .def entries: exported name and internal symbol.
awk '
  /^[ \t]*;/ || /^[ \t]*$/ || /^[ \t]*(LIBRARY|EXPORTS)/ { next }
  { line = $0; sub(/;.*/, "", line); gsub(/[ \t]+/, "", line)
    n = split(line, p, "="); print p[1], (n > 1 ? p[2] : p[1]) }' "$def" >"$tmp/def"
awk '/^[ \t]*#/ || NF < 2 { next } { print $1, $2 }' "$list" >"$tmp/list"

cut -d' ' -f1 "$tmp/def" | sort >"$tmp/def.names"
sort "$tmp/dll" >"$tmp/dll.sorted"
sort -c "$tmp/dll" 2>/dev/null || err "the DLL's name table is not sorted: $(tr '\n' ' ' <"$tmp/dll")"
[ "$(sort -u "$tmp/def.names" | wc -l)" = "$(wc -l <"$tmp/def.names")" ] || err "the .def lists a name twice"
comm -23 "$tmp/def.names" "$tmp/dll.sorted" | while read -r n; do echo "check-exports: listed in the .def, not exported: $n" >&2; done
comm -13 "$tmp/def.names" "$tmp/dll.sorted" | while read -r n; do echo "check-exports: exported, not in the .def: $n" >&2; done
cmp -s "$tmp/def.names" "$tmp/dll.sorted" || err "export table and .def differ ($(wc -l <"$tmp/dll") exported, $(wc -l <"$tmp/def.names") in the .def)"

while read -r name internal; do
  want=$(awk -v n="$name" '$1 == n { print $2 }' "$tmp/list")
  if [ -z "$want" ]; then err "not an export of the interface: $name"
  elif [ "$want" != "$internal" ]; then err "$name maps to $internal, the interface has $want"
  fi
done <"$tmp/def"

# Implemented but not exported: a listed internal symbol defined in the library's objects.
objs=$(find "$build/src/CMakeFiles/rkcom.dir" -name '*.obj' 2>/dev/null || true)
if [ -n "$objs" ]; then
  # shellcheck disable=SC2086
  "$nm" -g --defined-only $objs 2>/dev/null | awk '$2 == "T" { print $3 }' | sort -u >"$tmp/defined"
  while read -r name internal; do
    if grep -qx -- "_$internal" "$tmp/defined"; then
      grep -qx -- "$name" "$tmp/def.names" && continue
      line=$name; [ "$name" = "$internal" ] || line="$name = $internal"
      err "implemented but not exported (add '$line' to src/rkcom.def): $name"
      continue
    fi
    # Defined under another convention or signature (a stdcall size that differs, a C name
    # where the interface has a C++ one, or the reverse): the host would not find it.
    base=$name
    case "$name" in
      \?*) base=${name#\?}; base=${base%%@@*} ;;
      _*@[0-9]*) base=${name#_}; base=${base%@*} ;;
    esac
    other=$(grep -E -- "^(_${base}|_${base}@[0-9]+|__Z[0-9]+${base}.*)\$" "$tmp/defined" | head -3 | tr '\n' ' ' || true)
    [ -z "$other" ] || err "$name needs the symbol _$internal, the library defines $other"
  done <"$tmp/list"
else
  err "no objects of rkcom under $build/src/CMakeFiles/rkcom.dir"
fi

# Only system DLLs and our own: everything of the compiler's runtime is linked in.
for f in "$build"/bin/*.dll "$build"/bin/*.exe; do
  [ -f "$f" ] || continue
  bad=$("$objdump" -p "$f" | awk '/DLL Name:/ { print $3 }' | grep -Ei '^(libgcc|libstdc|libwinpthread|libssp)' || true)
  [ -z "$bad" ] || err "$(basename "$f") needs runtime DLLs: $bad"
done

if [ $fail -eq 0 ]; then
  echo "check-exports: rkcom.dll exports $(wc -l <"$tmp/dll") names, as src/rkcom.def lists them;" \
       "$(( $(wc -l <"$tmp/list") - $(wc -l <"$tmp/dll") )) of the interface's $(wc -l <"$tmp/list") are still to come"
fi
exit $fail
