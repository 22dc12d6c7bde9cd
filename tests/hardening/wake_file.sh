#!/usr/bin/env bash
# The wake-up file is cut short under a receiver blocked in a receive with no
# time-out, through mqlocal and (when RUN_JAVA is given) in a JVM. The
# receiver must live on, polling, and receive the message sent next; a
# wake-up file of the wrong size is refused with a clear message; an
# emptied one is made whole again by the next process.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

fn='DIRECT=OS:.\private$\waiting'
receivers=(mqlocal)
if [ -n "${RUN_JAVA:-}" ]; then receivers+=(jvm); else echo "note: no RUN_JAVA, the JVM receiver is not tried" >&2; fi

# Starts a receiver with no time-out in the background; its pid in $receiver_pid.
start_receiver() {
  rm -f "$work/got"
  case "$1" in
    mqlocal) MQLOCAL_STORE=$store "$MQLOCAL" receive "$fn" --timeout infinite --raw >"$work/got" 2>"$work/receiver.err" & ;;
    jvm) MQLOCAL_STORE=$store "$RUN_JAVA" receive "$fn" -1 "$work/got" >"$work/trace" 2>"$work/receiver.err" & ;;
  esac
  receiver_pid=$!
  cleanup_steps+=("kill -9 $receiver_pid 2>/dev/null")
  # Blocked once the wake-up file is mapped and it has gone round its loop.
  for _ in $(seq 1 300); do
    grep -q "$store/wake" "/proc/$receiver_pid/maps" 2>/dev/null && break
    kill -0 $receiver_pid 2>/dev/null || fail "the $1 receiver ended at once: $(cat "$work/receiver.err")"
    sleep 0.05
  done
  grep -q "$store/wake" "/proc/$receiver_pid/maps" || fail "the $1 receiver never mapped the wake-up file"
  sleep 0.3
}

# Waits up to 20 s for the receiver to end; its exit status in $receiver_rc.
wait_receiver() {
  for _ in $(seq 1 200); do
    kill -0 $receiver_pid 2>/dev/null || break
    sleep 0.1
  done
  kill -0 $receiver_pid 2>/dev/null && fail "the receiver did not end after the send"
  receiver_rc=0
  wait $receiver_pid || receiver_rc=$?
}

for receiver in "${receivers[@]}"; do
  for size in 0 4096; do
    store=$work/store-$receiver-$size
    mq create 'private$\waiting' >/dev/null
    start_receiver "$receiver"
    truncate -s $size "$store/wake"
    sleep 1  # four of the receiver's polls
    kill -0 $receiver_pid 2>/dev/null || { wait_receiver; fail "$receiver receiver: ended with status $receiver_rc after the wake-up file was cut to $size bytes: $(cat "$work/receiver.err")"; }
    if [ $size -ne 0 ]; then
      rc=0
      mq send "$fn" --text refused >/dev/null 2>"$work/send.err" || rc=$?
      [ $rc -eq 1 ] || fail "a send with a wake-up file of $size bytes exited $rc: $(cat "$work/send.err")"
      grep -Fq "wake-up file $store/wake is $size bytes" "$work/send.err" || fail "the refusal does not say what is wrong: $(cat "$work/send.err")"
      rm "$store/wake"
    fi
    mq send "$fn" --text "after $size" >/dev/null || fail "no send after the wake-up file was cut to $size bytes"
    wait_receiver
    [ $receiver_rc -eq 0 ] || fail "$receiver receiver: exit status $receiver_rc after the wake-up file was cut to $size bytes: $(cat "$work/receiver.err")"
    [ "$(cat "$work/got")" = "after $size" ] || fail "$receiver receiver got '$(cat "$work/got")'"
    [ "$(stat -c %s "$store/wake")" -gt 4096 ] || fail "the wake-up file was not made whole again"
    [ "$receiver" = jvm ] && no_jni_warning "$work/receiver.err"
    echo "ok: $receiver receiver, wake-up file cut to $size bytes"
  done
done
