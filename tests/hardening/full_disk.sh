#!/usr/bin/env bash
# full_disk.sh SIZE [KIND]: a store on a file system of SIZE (2m, 12m) is
# filled by sends until they fail; KIND is tmpfs (the default), ext4-4k or
# ext4-1k (ext4 of 4 KiB or 1 KiB blocks on a loop device, where a block
# the runtime or SQLite did not allocate before it maps a file is a fault
# when it is touched). On the full disk every message stored is
# received exactly once (the first by a JVM when RUN_JAVA is given), sends
# keep failing with the storage status, purge and compact work, and once the
# takes have freed space the sends work again. A queue whose journal was
# emptied to nothing (mqlocal compact) is drained on a disk filled by another
# queue through the reserve, which the next send that needs a page makes
# whole again.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

size=${1:?usage: full_disk.sh SIZE [tmpfs|ext4-4k|ext4-1k]}
kind=${2:-tmpfs}
private_mounts "$@"
[ -n "${MQRT_TEST_HELPER:-}" ] || fail "MQRT_TEST_HELPER is not set"

store=$work/store
case $kind in
  tmpfs)
    mkdir -p "$store"
    mount -t tmpfs -o "size=$size,mode=0700" tmpfs "$store"
    cleanup_steps+=("umount '$store'")
    ;;
  ext4-4k | ext4-1k)
    command -v mkfs.ext4 >/dev/null || skip "mkfs.ext4 is missing (e2fsprogs)"
    truncate -s "$size" "$work/disk.img"
    mkfs.ext4 -q -F -m 0 -b "${kind#ext4-}" "$work/disk.img" || fail "mkfs.ext4 of $size failed"
    mkdir -p "$work/disk"
    mount -o loop "$work/disk.img" "$work/disk" 2>/dev/null || skip "this machine does not mount a loop device"
    cleanup_steps+=("umount '$work/disk'")
    store=$work/disk/store
    mkdir -m 0700 "$store"
    ;;
  *) fail "no file system of kind $kind" ;;
esac
size="$size $kind"
full='MQ_ERROR_MESSAGE_STORAGE_FAILED (0xC00E002A)'
body_size=1000

# The disk is filled, and met, by recoverable messages: express ones are
# kept in memory (mqlocal/DESIGN.md note 16).
# fill QUEUE: sends bodies "0", "1", ... of body_size bytes until one fails,
# which must fail for the full disk (100,000 would not fit in 12 MB); prints
# how many went in.
fill() {
  local answer
  answer=$(MQLOCAL_STORE=$store "$MQRT_TEST_HELPER" fill "DIRECT=OS:.\\private\$\\$1" $body_size 100000)
  [[ $answer =~ ^sent\ ([0-9]+)\ 0xC00E002A$ ]] || fail "filling $1 on $size: $answer"
  [ "${BASH_REMATCH[1]}" -gt 0 ] || fail "not one send fitted into $1 on $size"
  echo "${BASH_REMATCH[1]}"
}

# expect_bodies QUEUE N FILE: FILE holds the bodies 0 .. N-1 of fill, each
# once, one a line.
expect_bodies() {
  local q=$1 n=$2
  cut -c1-12 "$3" | tr -d x | sort -n >"$work/numbers"
  seq 0 $((n - 1)) >"$work/expected"
  diff -q "$work/expected" "$work/numbers" >/dev/null ||
    fail "$q on $size: not the $n messages stored, each once: $(diff "$work/expected" "$work/numbers" | head -5)"
}

# receive_all QUEUE FILE MAX: every message left on QUEUE, by one receiver
# process, into FILE (the bodies, one a line); at most MAX, so that a
# message received again and again shows at once.
receive_all() {
  MQLOCAL_STORE=$store "$MQRT_TEST_HELPER" receive-all "DIRECT=OS:.\\private\$\\$1" 0 "$3" >"$work/taken" ||
    fail "receiving from $1 on the full $size disk: $(tail -1 "$work/taken")"
  tail -n +2 "$work/taken" >"$2"
}

# expect_failed_send QUEUE WHEN: a send of another body of the same size
# fails with the storage status, and mqlocal says the disk is full.
# receive_together QUEUE FILE MAX: receive_all by three receiver processes
# at once, then by one for any they left (a receiver that finds the queue
# locked for a moment ends), into FILE.
receive_together() {
  local i pids=()
  for i in 1 2 3; do
    MQLOCAL_STORE=$store "$MQRT_TEST_HELPER" receive-all "DIRECT=OS:.\\private\$\\$1" 0 "$3" >"$work/taken.$i" &
    pids+=($!)
  done
  for i in 1 2 3; do
    wait "${pids[i - 1]}" || fail "receiver $i on the full $size disk: $(tail -1 "$work/taken.$i")"
  done
  receive_all "$1" "$work/rest" "$3"
  for i in 1 2 3; do tail -n +2 "$work/taken.$i"; done | cat - "$work/rest" >"$2"
}

expect_failed_send() {
  local rc=0 pad
  pad=$(printf "%${body_size}s" '' | tr ' ' x)
  mq send "DIRECT=OS:.\\private\$\\$1" --text "$pad" --recoverable >/dev/null 2>"$work/send.err" || rc=$?
  [ $rc -eq 1 ] && grep -Fq "$full" "$work/send.err" && grep -Fq "is full" "$work/send.err" ||
    fail "a send to $1 on the full $size disk $2 exited $rc: $(cat "$work/send.err")"
}

reserve_size() { stat -c %s "$store/reserve"; }

mq create 'private$\kept' >/dev/null
n=$(fill kept)
if [ "${size%% *}" = 12m ]; then
  # The journal has gone round its cycle and stays at its working size.
  wal=$(stat -c %s "$store/queue-1.db-wal")
  [ "$wal" -gt 2000000 ] || fail "the journal is $wal bytes, short of its working size"
fi
expect_failed_send kept "before any receive"

# The first message through the library in a JVM, the others by receivers
# in several processes at once.
first=0
if [ -n "${RUN_JAVA:-}" ]; then
  rc=0
  MQLOCAL_STORE=$store "$RUN_JAVA" receive 'DIRECT=OS:.\private$\kept' 1000 "$work/got" >"$work/trace" 2>"$work/jvm.err" || rc=$?
  [ $rc -eq 0 ] || fail "the JVM receiving on the full disk exited $rc: $(cat "$work/jvm.err")"
  [ "$(cut -c1-2 "$work/got")" = 0x ] || fail "the JVM received '$(cut -c1-40 "$work/got")' on the full disk"
  no_jni_warning "$work/jvm.err"
  first=1
else
  echo "note: no RUN_JAVA, every message is received by the test helper" >&2
fi
receive_together kept "$work/bodies" $((n + 1))
[ $first -eq 0 ] || head -n1 "$work/got" >>"$work/bodies"
expect_bodies kept "$n" "$work/bodies"
echo "$size: $n messages stored and received on the full disk" >&2

# Filled again: a purge on the full disk, then sends work.
n=$(fill kept)
expect_failed_send kept "after a refill"
mq purge 'private$\kept' >"$work/purge" 2>&1 || fail "mqlocal purge on the full $size disk: $(cat "$work/purge")"
grep -Fqx "purged $n messages from private\$\\kept" "$work/purge" || fail "purge said: $(cat "$work/purge")"
mq send 'DIRECT=OS:.\private$\kept' --text after >/dev/null || fail "no send once the purge freed space"
mq purge 'private$\kept' >/dev/null

# Filled again, a few taken: a compaction on the full disk gives their pages
# back, then sends work.
n=$(fill kept)
for i in $(seq 1 20); do
  mq receive 'DIRECT=OS:.\private$\kept' --timeout 0 >/dev/null || fail "receive $i after the refill failed"
done
mq compact >"$work/compact" 2>&1 || fail "mqlocal compact on the full $size disk: $(cat "$work/compact")"
[[ $(cat "$work/compact") =~ ([0-9]+)\ bytes\ before,\ ([0-9]+)\ after ]] || fail "compact said: $(cat "$work/compact")"
[ "${BASH_REMATCH[2]}" -lt "${BASH_REMATCH[1]}" ] || fail "compact on the full disk gave nothing back: $(cat "$work/compact")"
mq send 'DIRECT=OS:.\private$\kept' --text after >/dev/null || fail "no send once compact freed space"
mq check >/dev/null || fail "the store is not sound after the full disk"

# A queue whose journal was emptied to nothing, on a disk another queue
# filled: its receives take the reserve, and it keeps what they left free.
mq purge 'private$\kept' >/dev/null
for i in 0 1 2; do mq send 'DIRECT=OS:.\private$\kept' --text "$i" --recoverable >/dev/null; done
mq compact >/dev/null
[ "$(stat -c %s "$store/queue-1.db-wal")" -eq 0 ] || fail "compact left a journal of $(stat -c %s "$store/queue-1.db-wal") bytes"
[ "$(reserve_size)" -eq 262144 ] || fail "the reserve is $(reserve_size) bytes"
mq create 'private$\filler' >/dev/null
filler=$(fill filler)
receive_all kept "$work/bodies" 4
expect_bodies kept 3 "$work/bodies"
kept_back=$(reserve_size)
[ "$kept_back" -gt 0 ] && [ "$kept_back" -lt 262144 ] || fail "the reserve is $kept_back bytes after the receives it made room for"
expect_failed_send filler "with the reserve used"
# It may make the reserve larger, with blocks that ext4 lets be allocated
# again only once its journal committed their release; never smaller.
[ "$(reserve_size)" -ge "$kept_back" ] || fail "a failed send took the reserve from $kept_back to $(reserve_size) bytes"
receive_all filler "$work/bodies" $((filler + 1))
expect_bodies filler "$filler" "$work/bodies"
# The filler's file is cut at its checkpoint; then the next send that needs
# a page makes the reserve whole first.
mq compact >/dev/null
fill kept >/dev/null
[ "$(reserve_size)" -eq 262144 ] || fail "the reserve was not made whole again: $(reserve_size) bytes"
mq check >/dev/null || fail "the store is not sound after the full disk"
echo "ok: full disk of $size"
