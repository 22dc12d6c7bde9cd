#!/usr/bin/env bash
# writelocks_cut.sh TRIALS: in each trial JVMs of several threads send and
# receive through the Java class on one queue, contending for its write
# lock, while the write-lock file is cut short under them (to nothing, or
# to its first page) at a random moment. No JVM may die of a signal, and
# every message must still be received exactly once: the writers go on
# with SQLite's own locking.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$work"  # where a crashing JVM leaves its hs_err file

trials=${1:?usage: writelocks_cut.sh TRIALS}
[ -n "${RUN_JAVA:-}" ] || skip "no RUN_JAVA"
processes=3
threads=4
per_thread=300
fn='DIRECT=OS:.\private$\cut'

for trial in $(seq 1 "$trials"); do
  store=$work/store.$trial
  mq create 'private$\cut' >/dev/null
  pids=()
  for p in $(seq 1 $processes); do
    MQLOCAL_STORE=$store "$RUN_JAVA" stress "$fn" "$p" $threads $per_thread \
      "$work/sent.$trial.$p" "$work/received.$trial.$p" >"$work/trace.$trial.$p" 2>"$work/jvm.$trial.$p" &
    pids+=($!)
    cleanup_steps+=("kill -9 $! 2>/dev/null")
  done
  # Cut once every JVM has the file mapped, a random moment into their work.
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 300); do
      grep -q "$store/writelocks" "/proc/$pid/maps" 2>/dev/null && break
      sleep 0.02
    done
  done
  sleep "0.$((RANDOM % 400 + 50))"
  if [ $((trial % 2)) -eq 1 ]; then size=0; else size=4096; fi
  truncate -s $size "$store/writelocks"
  for i in "${!pids[@]}"; do
    rc=0
    wait "${pids[i]}" || rc=$?
    [ $rc -eq 0 ] || fail "trial $trial: JVM $((i + 1)) exited $rc after the cut to $size bytes: $(tail -3 "$work/jvm.$trial.$((i + 1))")"
  done
  ls "$work"/hs_err* >/dev/null 2>&1 && fail "trial $trial: a JVM crashed"
  # A thread stops receiving after two seconds of an empty queue, while
  # another JVM may still be sending: what is left on the queue was kept.
  while body=$(mq receive "$fn" --raw --timeout 0 2>/dev/null); do
    printf '%s\n' "$body" >>"$work/received.$trial.left"
  done
  cat "$work"/sent."$trial".* | sort >"$work/sent"
  cat "$work"/received."$trial".* | sort >"$work/received"
  [ "$(uniq -d "$work/received" | wc -l)" -eq 0 ] || fail "trial $trial: messages received twice"
  lost=$(comm -23 "$work/sent" "$work/received" | wc -l)
  # A send the library reports as failed (its trace line; the driver cannot
  # tell which body) was never stored; every other one must be received.
  failed=$(cat "$work"/trace."$trial".* | grep -c 'itr s flops shows again' || true)
  [ "$lost" -le "$failed" ] || fail "trial $trial: $lost messages were never received ($failed sends failed)"
  for p in $(seq 1 $processes); do
    no_jni_warning "$work/trace.$trial.$p" "$work/jvm.$trial.$p"
  done
done
echo "$trials trials of $processes JVMs of $threads threads, the write-lock file cut in each: no signal, nothing lost"
