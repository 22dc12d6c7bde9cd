#!/usr/bin/env bash
# Checks of MsmqJniReceiver's Java face against the rest of the tree, one per
# argument, run by java/CMakeLists.txt with JAVAP, CLASSES_JAR and SOURCE_DIR
# (the checkout) in the environment:
#   constants  its access and share-mode constants have the values of mqrt.h
#   traces     README.md's table and the class's javadoc give every trace line
#              of src/jni/entry_point_traces.cpp exactly
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

check_constants() {
  local compiled
  compiled=$("$JAVAP" -constants -cp "$CLASSES_JAR" quenlat.com.tabrek.MsmqJniReceiver)
  for name in MQ_RECEIVE_ACCESS MQ_PEEK_ACCESS MQ_DENY_NONE MQ_DENY_RECEIVE_SHARE; do
    local hex
    hex=$(sed -n "s/^#define $name \\(0x[0-9A-Fa-f]*\\)u\$/\\1/p" "$SOURCE_DIR/include/mqrt/mqrt.h")
    [ -n "$hex" ] || fail "mqrt.h defines no $name"
    grep -qxF "  public static final int $name = $((hex));" <<<"$compiled" \
      || fail "MsmqJniReceiver.$name is not $((hex)), mqrt.h's value: $(grep " $name " <<<"$compiled")"
  done
  echo "the four constants have mqrt.h's values"
}

check_traces() {
  local lines=0
  # Every string literal of the trace texts, without its line end.
  while IFS= read -r line; do
    lines=$((lines + 1))
    grep -qF "| \`$line\`" "$SOURCE_DIR/README.md" || fail "README.md's table lacks: $line"
    grep -qF "<td>{@code $line}" "$SOURCE_DIR/java/src/main/java/quenlat/com/tabrek/MsmqJniReceiver.java" \
      || fail "the javadoc's table lacks: $line"
  done < <(grep -v '^#include' "$SOURCE_DIR/src/jni/entry_point_traces.cpp" | grep -o '"[^"]*"' | sed -e 's/^"//' -e 's/"$//' -e 's/\\n$//' | sort -u)
  [ "$lines" -eq 13 ] || fail "$lines trace texts found in entry_point_traces.cpp, not 13"
  echo "all $lines trace lines are in README.md and the javadoc"
}

case ${1:-} in
  constants) check_constants ;;
  traces) check_traces ;;
  *) echo "usage: face_checks.sh constants|traces" >&2; exit 2 ;;
esac
