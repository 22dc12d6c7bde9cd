#!/usr/bin/env bash
# Checks the Linux natives as they ship (the stripped copies that go into
# the jar and are installed).
#
#   check_natives.sh needs FILE[=CARRIED,...]...
#     Fails on a file that needs a shared object (NEEDED) that is neither
#     glibc's nor one of the CARRIED ones (those the jar carries beside it),
#     or that still holds its symbol table or debug information.
#   check_natives.sh glibc README FILE...
#     Prints the newest glibc symbol version the files need, and fails when
#     it is newer than the minimum README states ("glibc X.Y or later").
set -euo pipefail
export LC_ALL=C

# glibc's own shared objects on x86-64.
glibc='libc.so.6 libm.so.6 libpthread.so.0 libdl.so.2 librt.so.1 libresolv.so.2 libutil.so.1 ld-linux-x86-64.so.2'

mode=$1
shift
fail=0
case $mode in
  needs)
    for entry in "$@"; do
      file=${entry%%=*}
      carried=
      [ "$entry" != "$file" ] && carried=${entry#*=}
      [ -e "$file" ] || { echo "FAIL $file: not built"; fail=1; continue; }
      needed=$(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
      echo "$file ($(stat -L -c %s "$file") bytes) needs: $(echo $needed)"
      for lib in $needed; do
        case " $glibc ${carried//,/ } " in
          *" $lib "*) ;;
          *) echo "FAIL $file needs $lib, which is neither glibc's nor carried beside it"; fail=1 ;;
        esac
      done
      sections=$(readelf -S -W "$file")
      if grep -qE '\] \.(symtab|debug_[a-z]+) ' <<<"$sections"; then
        echo "FAIL $file holds its symbol table or debug information: it ships stripped"
        fail=1
      fi
    done
    ;;
  glibc)
    readme=$1
    shift
    stated=$(grep -oE 'glibc [0-9]+\.[0-9]+ or later' "$readme" | head -1 | grep -oE '[0-9]+\.[0-9]+' || true)
    [ -n "$stated" ] || { echo "FAIL $readme states no minimum glibc (\"glibc X.Y or later\")"; exit 1; }
    newest=0.0
    for file in "$@"; do
      [ -e "$file" ] || { echo "FAIL $file: not built"; fail=1; continue; }
      own=$(objdump -T "$file" | grep -oE '\(GLIBC_[0-9]+\.[0-9]+(\.[0-9]+)?\)' | tr -d '()' |
            sed 's/^GLIBC_//' | sort -uV | tail -1)
      echo "$file needs glibc $own"
      newest=$(printf '%s\n%s\n' "$newest" "$own" | sort -V | tail -1)
    done
    echo "newest glibc needed: $newest; $readme states $stated"
    if [ "$(printf '%s\n%s\n' "$stated" "$newest" | sort -V | tail -1)" != "$stated" ]; then
      echo "FAIL the natives need glibc $newest, newer than the $stated that $readme states"
      fail=1
    fi
    ;;
  *) echo "usage: check_natives.sh needs FILE[=CARRIED,...]... | glibc README FILE..." >&2; exit 2 ;;
esac
exit $fail
