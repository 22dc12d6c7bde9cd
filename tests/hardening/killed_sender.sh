#!/usr/bin/env bash
# A JVM sending from four threads, half its messages express and half
# recoverable, is killed with SIGKILL in the middle of the stream. The store
# must then pass SQLite's integrity check, and every message whose send had
# returned must be on the queue, once.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

store=$work/store
fn='DIRECT=OS:.\private$\stream'
mq create 'private$\stream' >/dev/null

# The stream is bounded, so that the work here (sends, then receives one by
# one) does not grow with the speed of a send.
per_thread=1000
total=$((4 * per_thread))
MQLOCAL_STORE=$store "$RUN_JAVA" send-stream "$fn" 4 $per_thread "$work/sent" >"$work/trace" 2>"$work/jvm.err" &
jvm=$!
cleanup_steps+=("kill -9 $jvm 2>/dev/null")

# Kill it well into the stream, once a number of sends that varies from run
# to run has returned.
target=$((400 + RANDOM % 400))
returned() { if [ -f "$work/sent" ]; then wc -l <"$work/sent"; else echo 0; fi; }
for _ in $(seq 1 3000); do
  [ "$(returned)" -ge $target ] && break
  kill -0 $jvm 2>/dev/null || fail "the sending JVM ended by itself: $(cat "$work/jvm.err")"
  sleep 0.02
done
[ "$(returned)" -ge $target ] || fail "the JVM sent fewer than $target messages in a minute"
kill -9 $jvm
rc=0
wait $jvm || rc=$?
[ $rc -eq 137 ] || fail "the JVM ended with status $rc, not by SIGKILL"

integrity_ok
grep -qxF "$SEND_FAILED" "$work/trace" && fail "a send failed before the kill"

# Only whole lines count: the write of the last one may have been cut short.
sed -n '/^stream-[0-9]*-[0-9]*$/p' "$work/sent" | sort >"$work/returned"
[ "$(wc -l <"$work/returned")" -lt $total ] || fail "the whole stream of $total had returned before the kill"
drain "$fn" | sort >"$work/stored"
[ -z "$(uniq -d "$work/stored")" ] || fail "a message is stored twice: $(uniq -d "$work/stored" | head -3)"
missing=$(comm -23 "$work/returned" "$work/stored")
[ -z "$missing" ] || fail "sends that had returned are not stored: $(echo "$missing" | head -5)"
echo "ok: $(wc -l <"$work/returned") sends had returned, $(wc -l <"$work/stored") messages stored"
