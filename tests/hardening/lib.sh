# Shared helpers of the hardening tests (sourced). Each test works in a
# fresh directory of its own, removed when it ends; CTest passes the built
# tools in MQLOCAL, LIBRARY_SEND and RUN_JAVA.

SKIP=77  # CTest's SKIP_RETURN_CODE for these tests

work=$(mktemp -d "${TMPDIR:-/tmp}/tambro-hardening.XXXXXX")
cleanup_steps=()
cleanup() {
  local i
  for ((i = ${#cleanup_steps[@]} - 1; i >= 0; i--)); do eval "${cleanup_steps[i]}" || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

skip() {
  echo "SKIPPED: $*" >&2
  exit $SKIP
}

# The trace lines of sendMessage, as the library prints them.
WELCOME_SEND='LOGS FROM DLL.VORLISK WORLD.WELCOME IN WORLD OF JNI...'
OPENING='LOGS FROM DLL VORLISK NOW TRYING TO OPEN QUEUE DIRECT:OS=...........'
OPEN_FAILED='LOGS FROM DLL VORLISK NOT ABLE TO OPEN QUEUE PLEASE CHECK QUEUE IS THERE....'
SEND_FAILED='itr s flops shows again..'

# Runs the rest of the calling script in a mount namespace of its own, so
# that every file system it mounts goes when it ends, however it ends.
# Skips when this machine does not let it mount.
private_mounts() {
  if [ -z "${TAMBRO_HARDENING_NS:-}" ]; then
    if ! unshare --mount --propagation private true 2>/dev/null; then
      skip "this machine does not allow a private mount namespace (unshare --mount), which the test needs to mount its own file systems"
    fi
    TAMBRO_HARDENING_NS=1 exec unshare --mount --propagation private "$BASH" "$0" "$@"
  fi
  local probe="$work/probe"
  mkdir -p "$probe"
  if ! mount -t tmpfs -o size=64k tmpfs "$probe" 2>/dev/null; then
    skip "this machine does not allow mounting a file system (mount -t tmpfs), which the test needs"
  fi
  umount "$probe"
}

# mq VERB ARGS...: mqlocal on the test's store.
mq() { MQLOCAL_STORE=$store "$MQLOCAL" "$@"; }

# Sends each body given, one mqlocal send each; stops at the first failure.
# Prints the bodies that were sent, one a line.
send_bodies() {
  local fn=$1 body
  shift
  for body in "$@"; do
    mq send "$fn" --text "$body" ${send_option:+"$send_option"} >/dev/null 2>"$work/send.err" || return 0
    echo "$body"
  done
}

# Receives every message left on the queue; prints each body on a line.
drain() {
  local fn=$1
  while mq receive "$fn" --timeout 0 --raw >"$work/body" 2>"$work/receive.err"; do
    cat "$work/body"
    echo
  done
  grep -q MQ_ERROR_IO_TIMEOUT "$work/receive.err" || fail "draining $fn: $(cat "$work/receive.err")"
}

integrity_ok() {
  local answer
  answer=$(sqlite3 "$store/store.db" 'PRAGMA integrity_check' 2>&1) || true
  [ "$answer" = ok ] || fail "integrity check of $store/store.db: $answer"
}

# Every line of the file $1 is one of the library's trace lines, whole, and
# the file ends with a line end: no line was cut or mixed with another.
trace_lines_whole() {
  local bad
  bad=$(grep -vxF -f "$(dirname "${BASH_SOURCE[0]}")/trace_lines.txt" "$1" | head -3) || true
  [ -z "$bad" ] || fail "trace lines not whole in $1: $bad"
  [ ! -s "$1" ] || [ "$(tail -c1 "$1" | od -An -c | tr -d ' ')" = '\n' ] || fail "the trace in $1 ends inside a line"
}

# No warning of -Xcheck:jni in any of the files given.
no_jni_warning() {
  local f
  for f in "$@"; do
    ! grep -n -m3 -e 'WARNING' -e 'FATAL ERROR' "$f" >&2 || fail "the JVM warned in $f"
  done
}

# The handles each process that used the runtime left open, as the runtime
# reported them at exit into the file $1: none, and at least one report.
no_open_handles() {
  [ -s "$1" ] || fail "the runtime wrote no report of open handles to $1"
  ! grep -v 'open_handles=0$' "$1" >&2 || fail "queue handles were left open"
}
