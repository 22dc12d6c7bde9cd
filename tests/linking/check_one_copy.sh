#!/usr/bin/env bash
# Fails when a process image built here would hold a second copy of one of
# the project's components (the store, the runtime, the library). A copy
# carries the component's state and its fork handlers with it, so two copies
# in one process disagree about message ids, handles and locks.
#
# Usage: check_one_copy.sh LIST ROOT, where each line of LIST is one of
#   component NAME FILE...   the objects or archive a component is built from
#   image FILE               a program or shared object built here
# An image is FILE with every shared object the loader binds for it (ldd)
# that is itself an image of LIST. A component's symbols are those its
# objects define, less weak ones (inline functions and templates, which are
# meant to be repeated) and compiler-made local labels; each must be defined
# by at most one file of each image. Stripped files cannot be checked and fail.
# Files are named relative to ROOT, the build tree.
set -euo pipefail
export LC_ALL=C

list=$1
root=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail=0
images=()
: >"$work/reference"
while read -r kind name rest; do
  case $kind in
    component)
      for file in $rest; do
        # Strong definitions: global ones by any name, local ones only with
        # C++ names (file statics, anonymous namespaces). Never the
        # compiler's labels (.LC0) or clones (f.isra.0, f.cold), nor the
        # implementation's reserved names (std::, __pstl::, __gthread_*),
        # which unoptimised code defines anew in every file that uses them.
        nm --defined-only --format=posix "$file" |
          awk -v c="$name" '$1 ~ /\./ || $1 ~ /^__/ { next }
                            $1 ~ /^_Z(G[VR]|T[VISTHW])?Z?N?[rVK]*L?(S[tabsiod]|[0-9]+__)/ { next }
                            NF >= 2 && $2 ~ /^[TDBRGS]$/ { print $1, c, $2 }
                            NF >= 2 && $2 ~ /^[tdbrgs]$/ && $1 ~ /^_Z/ { print $1, c, $2 }'
      done >>"$work/reference"
      ;;
    image) images+=("$name") ;;
  esac
done <"$list"
sort -u -k1,2 -o "$work/reference" "$work/reference"
for component in $(awk '{ print $2 }' "$work/reference" | sort -u); do
  echo "component $component: $(awk -v c="$component" '$2 == c' "$work/reference" | wc -l) symbols"
done
[ -s "$work/reference" ] || { echo "no component symbols read from $list"; exit 1; }

for image in "${images[@]}"; do
  realpath -m "$image"
done | sort -u >"$work/image-files"

for image in "${images[@]}"; do
  shown=$(realpath -m "$image")
  shown=${shown#"$root/"}
  if [ ! -e "$image" ]; then
    echo "FAIL $shown: not built"
    fail=1
    continue
  fi
  # The files of the image: itself and the images among what ldd binds.
  files=("$(realpath "$image")")
  if ! deps=$(ldd "$image" 2>&1); then
    case $deps in
      *"statically linked"* | *"not a dynamic executable"*) deps= ;;
      *) echo "FAIL $shown: ldd: $deps"; fail=1; continue ;;
    esac
  fi
  if grep -q 'not found' <<<"$deps"; then
    echo "FAIL $shown: the loader finds no $(grep 'not found' <<<"$deps" | awk '{ print $1 }' | paste -sd,)"
    fail=1
    continue
  fi
  while read -r dep; do
    dep=$(realpath "$dep")
    if grep -qxF "$dep" "$work/image-files" && [ "$dep" != "${files[0]}" ]; then
      files+=("$dep")
    fi
  done < <(awk '$2 == "=>" && $3 ~ /^\// { print $3 }' <<<"$deps")

  stripped=
  for file in "${files[@]}"; do
    # Read whole before searching: grep -q ending the pipe early would fail
    # readelf with SIGPIPE, which pipefail reports as no symbol table.
    sections=$(readelf -S -W "$file")
    grep -q ' \.symtab ' <<<"$sections" || stripped+=" ${file#"$root/"}"
  done
  if [ -n "$stripped" ]; then
    echo "FAIL $shown: no symbol table (stripped), so it cannot be checked:$stripped"
    fail=1
    continue
  fi
  for file in "${files[@]}"; do
    nm --defined-only --format=posix "$file" | awk -v f="${file#"$root/"}" 'NF >= 2 { print $1, f }' | sort -u
  done >"$work/defined"
  # name component type file: each component symbol a file of the image defines.
  sort -k1,1 "$work/defined" | join -j1 "$work/reference" - >"$work/held"

  # Which file holds which component, and how much of it when not all.
  summary=$(awk 'NR == FNR { total[$2]++; next }
                 { held[$2 " " $4]++ }
                 END { for (k in held) { split(k, p, " ")
                         n = held[k] == total[p[1]] ? "" : " (" held[k] " of " total[p[1]] " symbols)"
                         print p[1] " in " p[2] n } }' "$work/reference" "$work/held" |
    sort | paste -sd, | sed 's/,/, /g')
  twice=$(awk '{ print $1, $2, $3 }' "$work/held" | sort | uniq -d)
  if [ -z "$twice" ]; then
    echo "ok   $shown: ${summary:-no component}"
    continue
  fi
  fail=1
  for component in $(awk '{ print $2 }' <<<"$twice" | sort -u); do
    count=$(awk -v c="$component" '$2 == c' <<<"$twice" | wc -l)
    holders=$(awk -v c="$component" '$2 == c { print $4 }' "$work/held" | sort -u | paste -sd' ')
    # State first (data and bss), then code; guard variables last. The first
    # three are picked by awk, which reads all of its input: head would end
    # the pipe early, and sort, killed by SIGPIPE, would end the script
    # under pipefail before the other components were reported.
    examples=$(awk -v c="$component" '$2 == c { print ($1 ~ /^_ZGV/ ? 2 : $3 ~ /[bdBD]/ ? 0 : 1), $1 }' <<<"$twice" |
      sort -k1,1n -k2 | awk 'NR <= 3' | cut -d' ' -f2 | c++filt | paste -sd';' | sed 's/;/; /g')
    echo "FAIL $shown: holds the $component twice ($count symbols defined in more than one of: $holders), for instance $examples"
  done
done
exit $fail
