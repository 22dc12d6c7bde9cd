#!/usr/bin/env bash
# store_faults.sh FAULT: the store is made unusable in one way (full-disk,
# read-only, not-a-database, damaged), then a send is tried through mqlocal
# and through the library. Both must fail, with a negative status and the
# library's send-failed line; mqlocal must say in plain words what is wrong;
# nothing crashes, and nothing already stored is lost. FAULT other-user has a
# second local user try to read, forge and redirect a user's messages.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

fault=${1:?usage: store_faults.sh full-disk|read-only|not-a-database|damaged|other-user}
case "$fault" in
  full-disk | read-only) private_mounts "$@" ;;
esac

fn='DIRECT=OS:.\private$\kept'
store=$work/store
mkdir -p "$store"

# Express messages are kept in memory, outside the store directory
# (mqlocal/DESIGN.md note 16): the faults of the disk are made and met with
# recoverable sends where they concern the messages.
send_option=

# A send that must fail: mqlocal's exit status and words, then the library's
# lines. $1 is what mqlocal must say, $2 the body (default: a short one).
expect_failed_send() {
  local words=$1 body=${2:-refused} rc=0
  mq send "$fn" --text "$body" ${send_option:+"$send_option"} >/dev/null 2>"$work/mq.err" || rc=$?
  [ $rc -eq 1 ] || fail "mqlocal send exited $rc on a $fault store: $(cat "$work/mq.err")"
  grep -Eq 'MQ_ERROR_[A-Z_]+ \(0xC[0-9A-F]{7}\)' "$work/mq.err" || fail "no negative status named: $(cat "$work/mq.err")"
  grep -Fq "$words" "$work/mq.err" || fail "mqlocal did not say '$words': $(cat "$work/mq.err")"

  # The library's send is express: on a full disk it goes in.
  [ "$fault" != full-disk ] || return 0
  rc=0
  MQLOCAL_STORE=$store "$LIBRARY_SEND" "$fn" "$body" >"$work/trace" 2>"$work/library.err" || rc=$?
  [ $rc -eq 0 ] || fail "the library's send exited $rc: $(cat "$work/library.err")"
  [ "$(head -n1 "$work/trace")" = "$WELCOME_SEND" ] || fail "no welcome line: $(cat "$work/trace")"
  [ "$(tail -n1 "$work/trace")" = "$SEND_FAILED" ] || fail "the send-failed line is not the last: $(cat "$work/trace")"
  [ "$(grep -cxF "$SEND_FAILED" "$work/trace")" -eq 1 ] || fail "not one send-failed line: $(cat "$work/trace")"
}

# Every body in the file $1 is on the queue, and nothing else is.
expect_exactly() {
  drain "$fn" | sort >"$work/found"
  sort "$1" >"$work/wanted"
  diff "$work/wanted" "$work/found" >&2 || fail "the stored messages changed"
}

case "$fault" in
  full-disk)
    # A small file system of its own, filled by sends of 16 KB bodies.
    mount -t tmpfs -o size=768k,mode=0700 tmpfs "$store"
    cleanup_steps+=("umount '$store'")
    mq create 'private$\kept' >/dev/null
    # A second queue, whose wake-up counter lies on a page of the wake-up
    # file that nothing touches before the disk is full.
    mq create 'private$\other' >/dev/null
    pad=$(printf '%16384s' '' | tr ' ' x)
    send_option=--recoverable
    bodies=()
    for i in $(seq 1 200); do bodies+=("stored-$i-$pad"); done
    send_bodies "$fn" "${bodies[@]}" >"$work/stored"
    n=$(wc -l <"$work/stored")
    [ "$n" -gt 0 ] && [ "$n" -lt 200 ] || fail "$n of 200 sends fitted on a 768 KB file system"
    # A body as large as those that no longer fitted.
    expect_failed_send "is full" "refused-$pad"
    # An express one goes in, through mqlocal and through the library: the
    # disk holds no express message.
    mq send "$fn" --text "express-$pad" >/dev/null 2>"$work/mq.err" || fail "express send on the full disk: $(cat "$work/mq.err")"
    echo "express-$pad" >>"$work/stored"
    MQLOCAL_STORE=$store "$LIBRARY_SEND" "$fn" "library-$pad" >"$work/trace" 2>"$work/library.err" || fail "the library's send exited $?"
    ! grep -qxF "$SEND_FAILED" "$work/trace" || fail "the library's express send failed on the full disk: $(cat "$work/trace")"
    echo "library-$pad" >>"$work/stored"
    # Receives that wait on the full disk: no signal, the time-out.
    other='DIRECT=OS:.\private$\other'
    rc=0
    mq receive "$other" --timeout 300 >/dev/null 2>"$work/receive.err" || rc=$?
    [ $rc -eq 1 ] && grep -q MQ_ERROR_IO_TIMEOUT "$work/receive.err" || fail "mqlocal receive on the full disk exited $rc: $(cat "$work/receive.err")"
    if [ -n "${RUN_JAVA:-}" ]; then
      rc=0
      MQLOCAL_STORE=$store "$RUN_JAVA" receive "$other" 300 "$work/got" >"$work/trace" 2>"$work/jvm.err" || rc=$?
      [ $rc -eq 0 ] || fail "the JVM receiving on the full disk exited $rc: $(cat "$work/jvm.err")"
      [ "$(cat "$work/got")" = null ] || fail "the JVM received '$(cat "$work/got")' from an empty queue"
      no_jni_warning "$work/jvm.err"
    fi
    # Given room again, the store holds exactly what was sent and takes more.
    mount -o remount,size=16m "$store"
    integrity_ok
    expect_exactly "$work/stored"
    mq send "$fn" --text after >/dev/null || fail "no send after the disk got room again"
    ;;

  read-only)
    mq create 'private$\kept' >/dev/null
    send_bodies "$fn" stored-1 stored-2 stored-3 >"$work/stored"
    # Root ignores file modes; a read-only bind mount binds root as well.
    mount --bind "$store" "$store"
    mount -o remount,bind,ro "$store"
    cleanup_steps+=("umount '$store' 2>/dev/null")
    expect_failed_send "read-only file system"
    rc=0
    mq list >/dev/null 2>"$work/list.err" || rc=$?
    [ $rc -eq 1 ] || fail "mqlocal list exited $rc on a read-only store"
    umount "$store"
    integrity_ok
    expect_exactly "$work/stored"
    ;;

  not-a-database)
    # Private, as the store's own files are: what is refused is its contents.
    (umask 077 && for i in $(seq 1 100); do echo "line $i of a file that is not a queue store"; done >"$store/store.db")
    before=$(sha256sum <"$store/store.db")
    expect_failed_send "is not a queue store database"
    [ "$(sha256sum <"$store/store.db")" = "$before" ] || fail "the runtime changed a file that is not its database"
    ;;

  damaged)
    send_option=--recoverable
    mq create 'private$\kept' >/dev/null
    for i in $(seq 1 40); do echo "stored-$i-$(printf '%3000s' '' | tr ' ' y)"; done >"$work/bodies"
    mapfile -t bodies <"$work/bodies"
    send_bodies "$fn" "${bodies[@]}" >"$work/stored"
    [ "$(wc -l <"$work/stored")" -eq 40 ] || fail "not every send of the set-up went through"
    # Everything into the main file, then garbage over the page of the
    # queue-name index: the messages table itself stays readable.
    sqlite3 "$store/store.db" 'PRAGMA wal_checkpoint(TRUNCATE)' >/dev/null
    page_size=$(sqlite3 "$store/store.db" 'PRAGMA page_size')
    page=$(sqlite3 "$store/store.db" "SELECT rootpage FROM sqlite_master WHERE type = 'index' AND tbl_name = 'queues'")
    [ -n "$page" ] || fail "the store has no index on the queue names to damage"
    head -c "$page_size" /dev/urandom | dd of="$store/store.db" bs="$page_size" seek=$((page - 1)) conv=notrunc status=none
    before=$(sha256sum <"$store/store.db")
    expect_failed_send "is damaged"
    [ "$(sha256sum <"$store/store.db")" = "$before" ] || fail "the failed sends changed the damaged store"
    [ "$(sqlite3 "$store/queue-1.db" 'SELECT count(*) FROM messages')" -eq 40 ] || fail "messages were lost from the damaged store"
    ;;

  other-user)
    [ "$(id -u)" -eq 0 ] || skip "a second user can be added (useradd) and run as (setpriv) only by root"
    command -v useradd >/dev/null && command -v setpriv >/dev/null || skip "useradd and setpriv are needed"
    other=tambro-other-$$
    useradd --system --no-create-home --user-group --shell /usr/sbin/nologin "$other" || fail "useradd $other"
    cleanup_steps+=("userdel '$other'")
    chmod 755 "$work"  # the other user reaches the directories made for it below
    # The other user runs a copy of mqlocal in the test's directory: the
    # build tree may lie where only its owner gets in (a clone in /root, or
    # under mktemp -d).
    mkdir -m 755 "$work/bin"
    cp "$MQLOCAL" "$work/bin/mqlocal"
    chmod 755 "$work/bin/mqlocal"
    # as_other STORE [umask] -- ARGS: mqlocal as the other user on STORE.
    as_other() {
      local dir=$1 mask=$2
      shift 3
      setpriv --reuid="$other" --regid="$other" --clear-groups \
        env MQLOCAL_STORE="$dir" sh -c 'umask "$0"; exec "$@"' "$mask" "$work/bin/mqlocal" "$@"
    }
    as_other "$work/none" 022 -- --help >/dev/null 2>"$work/err" ||
      fail "the other user cannot run $work/bin/mqlocal (every directory above it must let others in): $(cat "$work/err")"
    # expect_refused WHO WORDS ARGS...: the command fails (exit 1), saying WORDS.
    expect_refused() {
      local who=$1 words=$2 rc=0
      shift 2
      "$@" >"$work/out" 2>"$work/err" || rc=$?
      [ $rc -eq 1 ] || fail "$who: '$*' exited $rc: $(cat "$work/out" "$work/err")"
      grep -Fq "$words" "$work/err" || fail "$who did not hear '$words': $(cat "$work/err")"
      ! grep -q secret "$work/out" || fail "$who read the message"
    }

    # The first user's store, in a directory that others may write.
    mq create 'private$\kept' >/dev/null
    mq send "$fn" --text secret >/dev/null
    chmod 777 "$store"
    expect_refused "the other user" "belongs to user root" as_other "$store" 022 -- receive "$fn" --raw
    expect_refused "the other user" "belongs to user root" as_other "$store" 022 -- send "$fn" --text forged
    expect_refused "the owner" "has mode 0777" mq receive "$fn" --raw
    # The other user puts a database of its own in place of store.db.
    setpriv --reuid="$other" --regid="$other" --clear-groups sh -c \
      "umask 077; mv '$store/store.db' '$store/moved.db' && sqlite3 '$store/store.db' 'CREATE TABLE mine(x)'"
    before=$(sha256sum <"$store/store.db")
    chmod 700 "$store"
    expect_refused "the owner" "belongs to user $other" mq send "$fn" --text into-the-trap
    MQLOCAL_STORE=$store "$LIBRARY_SEND" "$fn" into-the-trap >"$work/trace" 2>&1 || fail "the library's send exited $?"
    [ "$(tail -n1 "$work/trace")" = "$SEND_FAILED" ] || fail "the library's send did not fail: $(cat "$work/trace")"
    [ "$(sha256sum <"$store/store.db")" = "$before" ] || fail "the owner's runtime wrote into the other user's file"

    # The other user's own store, made under a umask that takes the owner's
    # write bit: every file 0600, and the store works for its owner.
    mkdir "$work/other"
    chown "$other:$other" "$work/other"
    chmod 700 "$work/other"
    own=$work/other/store
    as_other "$own" 0277 -- create 'private$\kept' || fail "the other user could not make its own store"
    as_other "$own" 0277 -- send "$fn" --text mine --recoverable || fail "the other user could not send"
    [ "$(as_other "$own" 0277 -- receive "$fn" --raw)" = mine ] || fail "the other user could not receive"
    [ "$(stat -c %a "$own")" = 700 ] || fail "its store directory is $(stat -c %a "$own")"
    for f in "$own"/*; do
      [ "$(stat -c '%a %U' "$f")" = "600 $other" ] || fail "$f is $(stat -c '%a %U' "$f")"
    done
    # And the first user may not use it.
    expect_refused "root" "belongs to user $other" env MQLOCAL_STORE="$own" "$MQLOCAL" list
    ;;

  *)
    fail "unknown fault $fault"
    ;;
esac
echo "ok: $fault"
