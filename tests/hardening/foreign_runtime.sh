#!/usr/bin/env bash
# Another library named libmqrt.so first on LD_LIBRARY_PATH. The library
# binds the libmqrt.so beside it before anything on LD_LIBRARY_PATH; with
# none beside it, the foreign one fails System.loadLibrary with an
# UnsatisfiedLinkError that names a missing call, and never kills the JVM
# at its first call.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

store=$work/store
fn='DIRECT=OS:.\private$\foreign'
mq create 'private$\foreign' >/dev/null

# round_trip DIR: a JVM with java.library.path=DIR sends and receives one
# message, with the foreign libmqrt.so first on LD_LIBRARY_PATH. Its exit
# status is the driver's; stderr goes to $work/jvm.err.
round_trip() {
  local rc=0
  LD_LIBRARY_PATH=$NOT_MQRT_DIR MQLOCAL_STORE=$store \
    "$JAVA" -Xcheck:jni "-Djava.library.path=$1" -cp "$HARDENING_CLASSPATH" \
    quenlat.com.tabrek.hardening.HardeningDriver round-trip "$fn" hello >"$work/trace" 2>"$work/jvm.err" || rc=$?
  return $rc
}

[ -f "$NOT_MQRT_DIR/libmqrt.so" ] || fail "no foreign libmqrt.so at $NOT_MQRT_DIR"
foreign_symbols=$(nm -D --defined-only "$NOT_MQRT_DIR/libmqrt.so")
! grep -q ' MQ' <<<"$foreign_symbols" || fail "the foreign libmqrt.so has queue calls"

# As built, and as installed (the two files side by side, copied).
round_trip "$(dirname "$TAMBRO_LIBRARY")" || fail "the built library did not use the libmqrt.so beside it: $(cat "$work/jvm.err")"
mkdir "$work/pair"
cp "$TAMBRO_LIBRARY" "$MQRT_LIBRARY" "$work/pair/"
round_trip "$work/pair" || fail "a copied pair did not use the libmqrt.so beside it: $(cat "$work/jvm.err")"
grep -qx 'received=hello' "$work/jvm.err" || fail "the round trip gave: $(cat "$work/jvm.err")"

# Alone: the foreign one is all the loader finds.
mkdir "$work/alone"
cp "$TAMBRO_LIBRARY" "$work/alone/"
rc=0
round_trip "$work/alone" || rc=$?
[ $rc -ne 0 ] || fail "the library worked with a runtime that has none of the four calls"
[ $rc -ne 127 ] || fail "the JVM died at the first call (symbol lookup error) instead of failing the load: $(cat "$work/jvm.err")"
grep -q 'UnsatisfiedLinkError' "$work/jvm.err" || fail "no UnsatisfiedLinkError: $(cat "$work/jvm.err")"
grep -Eq 'undefined symbol: MQ(OpenQueue|ReceiveMessage|SendMessage|CloseQueue)' "$work/jvm.err" ||
  fail "the UnsatisfiedLinkError names no missing call: $(cat "$work/jvm.err")"
grep -q "Found $work/alone/libTAMBRO.so, but the JVM could not load it" "$work/jvm.err" ||
  fail "the error does not say which file was refused: $(cat "$work/jvm.err")"
echo "foreign runtime: the libmqrt.so beside the library was bound first; alone, the load failed with: $(grep -o 'undefined symbol: MQ[A-Za-z]*' "$work/jvm.err" | head -1)"
