#!/usr/bin/env bash
# Runs scripts/run-main twice with a HOME of its own, with a message left in
# the demo's queue between the runs: both runs print the same lines, the
# demo's sends and receives among them, and the default store under that
# HOME is never made.
set -euo pipefail
root=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
for run in 1 2; do
  if ! env -u MQLOCAL_STORE -u XDG_DATA_HOME HOME="$home" "$root/scripts/run-main" >"$home/run$run" 2>&1; then
    echo "FAIL run $run of scripts/run-main:"
    cat "$home/run$run"
    exit 1
  fi
  MQLOCAL_STORE=$root/build/linux/demo-store "$root/build/linux/mqlocal/mqlocal" \
    send 'private$\myQueue' --text 'left from an earlier run'
done
cat "$home/run1"
if ! cmp -s "$home/run1" "$home/run2"; then
  echo "FAIL the second run printed other lines:"
  diff "$home/run1" "$home/run2" || true
  exit 1
fi
grep -q '^java: receiveMessage(String) returned "A labelled, recoverable message"$' "$home/run1" ||
  { echo "FAIL the demo did not receive its second message"; exit 1; }
[ ! -e "$home/.local" ] || { echo "FAIL scripts/run-main made the default store under HOME"; exit 1; }
echo "both runs printed the same $(wc -l <"$home/run1") lines"
