#!/usr/bin/env bash
# stress.sh PROCESSES THREADS MESSAGES [FIGURES]: PROCESSES JVMs of THREADS
# threads each send and receive MESSAGES distinct bodies through the Java
# class on one queue. Every message must be received exactly once, every
# trace line must be whole, and no JVM may warn or leave a handle open.
# Then one JVM holds another queue with MQ_DENY_RECEIVE_SHARE while the
# others try to receive from it: each of their calls must be refused at
# once, and the holder must still get the message sent to it. The figures
# are printed, and appended to FIGURES if given.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

processes=${1:?usage: stress.sh PROCESSES THREADS MESSAGES [FIGURES]}
threads=${2:?}
messages=${3:?}
figures=${4:-}
per_thread=$((messages / (processes * threads)))
[ $((per_thread * processes * threads)) -eq "$messages" ] || fail "$messages is not a multiple of $processes x $threads"

store=$work/store
export MQLOCAL_OPEN_HANDLES_REPORT=$work/handles
now_ms() { date +%s%3N; }

# ---- every message exactly once --------------------------------------------
fn='DIRECT=OS:.\private$\stress'
mq create 'private$\stress' >/dev/null
start=$(now_ms)
pids=()
for p in $(seq 1 "$processes"); do
  MQLOCAL_STORE=$store "$RUN_JAVA" stress "$fn" "$p" "$threads" "$per_thread" \
    "$work/sent.$p" "$work/received.$p" >"$work/trace.$p" 2>"$work/jvm.$p" &
  pids+=($!)
done
for i in "${!pids[@]}"; do
  rc=0
  wait "${pids[i]}" || rc=$?
  [ $rc -eq 0 ] || fail "stress JVM $((i + 1)) exited $rc: $(tail -3 "$work/jvm.$((i + 1))")"
done
elapsed_ms=$(($(now_ms) - start))

cat "$work"/sent.* | sort >"$work/sent"
cat "$work"/received.* | sort >"$work/received"
[ "$(wc -l <"$work/sent")" -eq "$messages" ] || fail "$(wc -l <"$work/sent") sends were made, not $messages"
[ -z "$(uniq -d "$work/sent")" ] || fail "two sends had the same body"
duplicates=$(uniq -d "$work/received" | wc -l)
[ "$duplicates" -eq 0 ] || fail "$duplicates messages were received more than once: $(uniq -d "$work/received" | head -3)"
lost=$(comm -23 "$work/sent" "$work/received" | wc -l)
[ "$lost" -eq 0 ] || fail "$lost messages were never received: $(comm -23 "$work/sent" "$work/received" | head -3)"
strange=$(comm -13 "$work/sent" "$work/received" | wc -l)
[ "$strange" -eq 0 ] || fail "$strange received bodies were never sent: $(comm -13 "$work/sent" "$work/received" | head -3)"
mq receive "$fn" --timeout 0 >/dev/null 2>&1 && fail "a message was left on the queue"
for p in $(seq 1 "$processes"); do
  trace_lines_whole "$work/trace.$p"
  no_jni_warning "$work/trace.$p" "$work/jvm.$p"
done

# ---- exclusive receive ------------------------------------------------------
fx='DIRECT=OS:.\private$\exclusive'
mq create 'private$\exclusive' >/dev/null
MQLOCAL_STORE=$store "$RUN_JAVA" hold-exclusive "$fx" 300000 "$work/held" >"$work/trace.holder" 2>"$work/jvm.holder" &
holder=$!
cleanup_steps+=("kill -9 $holder 2>/dev/null")
# The holder has the queue once an open of it is refused for sharing.
held=0
for _ in $(seq 1 300); do
  rc=0
  mq receive "$fx" --timeout 0 >/dev/null 2>"$work/probe.err" || rc=$?
  if grep -q MQ_ERROR_SHARING_VIOLATION "$work/probe.err"; then held=1; break; fi
  [ $rc -ne 0 ] || fail "a receive got a message from the empty exclusive queue"
  sleep 0.1
done
[ $held -eq 1 ] || fail "the holder never took the queue for exclusive receive: $(cat "$work/jvm.holder")"

others=$((processes > 1 ? processes - 1 : 1))
attempts=3
pids=()
for p in $(seq 1 "$others"); do
  MQLOCAL_STORE=$store "$RUN_JAVA" refused "$fx" "$threads" "$attempts" "$work/refused.$p" \
    >"$work/trace.refused.$p" 2>"$work/jvm.refused.$p" &
  pids+=($!)
done
for i in "${!pids[@]}"; do
  rc=0
  wait "${pids[i]}" || rc=$?
  [ $rc -eq 0 ] || fail "refused JVM $((i + 1)) exited $rc: $(tail -3 "$work/jvm.refused.$((i + 1))")"
done
refused_calls=0
slowest_refused=0
for p in $(seq 1 "$others"); do
  r=$work/refused.$p
  [ "$(sed -n 's/^got_messages=//p' "$r")" -eq 0 ] || fail "a receive got past the exclusive holder"
  ms=$(sed -n 's/^slowest_ms=//p' "$r")
  [ "$ms" -gt "$slowest_refused" ] && slowest_refused=$ms
  n=$(sed -n 's/^calls=//p' "$r")
  refused_calls=$((refused_calls + n))
  [ "$(grep -cxF "$OPEN_FAILED" "$work/trace.refused.$p")" -eq "$n" ] || fail "not every refused call printed its open-failed line"
  trace_lines_whole "$work/trace.refused.$p"
  no_jni_warning "$work/trace.refused.$p" "$work/jvm.refused.$p"
done
# A refused open returns at once; an accepted one would wait out its 5 s.
[ "$slowest_refused" -lt 4000 ] || fail "a refused receive took $slowest_refused ms: it waited instead of being refused"

# The holder was receiving all along: it gets the next message, and then the
# queue is free for everyone again.
mq send "$fx" --text for-the-holder >/dev/null
rc=0
wait $holder || rc=$?
[ $rc -eq 0 ] || fail "the holder exited $rc"
[ "$(cat "$work/held")" = for-the-holder ] || fail "the holder got '$(cat "$work/held")'"
no_jni_warning "$work/trace.holder" "$work/jvm.holder"
mq send "$fx" --text after-the-holder >/dev/null
mq receive "$fx" --timeout 0 --raw >"$work/after" || fail "the queue stayed locked after the holder closed it"
no_open_handles "$work/handles"

rate=$((messages * 1000 / (elapsed_ms > 0 ? elapsed_ms : 1)))
echo "stress: $processes processes x $threads threads, $messages messages in $((elapsed_ms / 1000)).$((elapsed_ms % 1000 / 100)) s ($rate messages/s), each received exactly once (0 lost, 0 duplicated); exclusive receive: $refused_calls receives refused, the slowest in $slowest_refused ms; 0 handles left open"
if [ -n "$figures" ]; then
  {
    echo "stress_processes=$processes"
    echo "stress_threads=$threads"
    echo "stress_messages=$messages"
    echo "stress_seconds=$((elapsed_ms / 1000)).$((elapsed_ms % 1000 / 100))"
    echo "stress_messages_per_second=$rate"
    echo "stress_lost=$lost"
    echo "stress_duplicated=$duplicates"
    echo "stress_refused_calls=$refused_calls"
    echo "stress_slowest_refused_ms=$slowest_refused"
  } >>"$figures"
fi
