#!/usr/bin/env bash
# soak.sh CALLS [FIGURES]: one JVM with -Xcheck:jni makes CALLS native calls
# over all five entry points and their paths (a message received, a failed
# open, a zero time-out, a body over 1,000,000 bytes, a send to a missing
# queue, a null argument), each result checked. Afterwards: no JNI warning,
# every trace line whole, no queue handle left open in the runtime, and the
# resident memory flat after warm-up, the first quarter of the calls (growth
# from then to the end within SOAK_RSS_GROWTH_KB, default 8192). The figures are printed, and appended to FIGURES if given.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

calls=${1:?usage: soak.sh CALLS [FIGURES]}
figures=${2:-}
allowed_growth=${SOAK_RSS_GROWTH_KB:-8192}

store=$work/store
for q in soak soakBig myQueue; do mq create "private\$\\$q" >/dev/null; done
head -c 1000001 /dev/zero | tr '\0' b >"$work/big"
mq send 'DIRECT=OS:.\private$\soakBig' --file "$work/big" >/dev/null

# A fixed, pre-touched heap: what grows after warm-up is then the native side.
rc=0
HARDENING_JVM_OPTIONS="-Xms128m -Xmx128m -XX:+AlwaysPreTouch -XX:+UseSerialGC" \
  MQLOCAL_STORE=$store MQLOCAL_OPEN_HANDLES_REPORT=$work/handles \
  "$RUN_JAVA" soak "$calls" soak "$work/report" >"$work/trace" 2>"$work/jvm.err" || rc=$?
[ $rc -eq 0 ] || fail "the soak JVM exited $rc: $(tail -5 "$work/jvm.err")"

value() { sed -n "s/^$1=//p" "$work/report"; }
[ "$(value calls)" -ge "$calls" ] || fail "only $(value calls) calls were made"
[ "$(value wrong_results)" -eq 0 ] || fail "$(value wrong_results) calls gave a wrong result, the first at $(value first_wrong)"
no_jni_warning "$work/trace" "$work/jvm.err"
trace_lines_whole "$work/trace"
no_open_handles "$work/handles"
# The soak queue is empty again and the oversized message is still on its own.
mq receive 'DIRECT=OS:.\private$\soak' --timeout 0 >/dev/null 2>&1 && fail "the soak left a message behind"
[ "$(mq receive 'DIRECT=OS:.\private$\soakBig' --timeout 0 --peek --raw | wc -c)" -eq 1000001 ] ||
  fail "the oversized message did not stay on its queue"

# Both ends are measured after a collection; the highest sample in between
# also holds the odd 1,000,000-byte body in flight, so it is told, not judged.
warm=$(value rss_after_warm_up_kb)
max=$(value rss_max_after_warm_up_kb)
end=$(value rss_end_kb)
growth=$((end - warm))
summary="soak: $(value calls) calls in $(value seconds) s; resident memory after warm-up ${warm} kB, at the end ${end} kB (growth ${growth} kB, allowed ${allowed_growth}), highest in between ${max} kB; no JNI warning; 0 handles left open"
echo "$summary"
if [ -n "$figures" ]; then
  {
    echo "soak_calls=$(value calls)"
    echo "soak_seconds=$(value seconds)"
    echo "soak_rss_after_warm_up_kb=$warm"
    echo "soak_rss_max_after_warm_up_kb=$max"
    echo "soak_rss_growth_kb=$growth"
    echo "soak_rss_end_kb=$end"
  } >>"$figures"
fi
[ "$growth" -le "$allowed_growth" ] || fail "resident memory grew by $growth kB after warm-up"
