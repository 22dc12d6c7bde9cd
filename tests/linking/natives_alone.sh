#!/usr/bin/env bash
# Runs the shipped natives where nothing but glibc is installed, as in a slim
# container image: a root directory holding the loader and libc.so.6 alone,
# the natives, and natives_alone_main. mqlocal creates a queue there and
# lists it; natives_alone_main loads libmqrt.so and libTAMBRO.so, binding
# every symbol, and opens the queue. chroot needs root: exit 77 (skipped)
# for anyone else.
#
# Usage: natives_alone.sh DRIVER LIBMQRT LIBTAMBRO MQLOCAL
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "skipped: chroot needs root"; exit 77; }
driver=$1 libmqrt=$2 libtambro=$3 mqlocal=$4
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
loader=$(readelf -l "$driver" | sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p')
libc=$(readlink -f "$(dirname "$(readlink -f "$loader")")/libc.so.6")
[ -e "$libc" ] || libc=$(readlink -f /lib/x86_64-linux-gnu/libc.so.6)
mkdir -p "$root$(dirname "$loader")" "$root/lib/x86_64-linux-gnu" "$root/natives" "$root/tmp"
# /dev/shm, which a container's runtime mounts in every container, holds the
# express messages (mqlocal/DESIGN.md note 16).
mkdir -p -m 1777 "$root/dev/shm"
cp "$(readlink -f "$loader")" "$root$loader"
cp "$libc" "$root/lib/x86_64-linux-gnu/libc.so.6"
cp "$libmqrt" "$root/natives/libmqrt.so"
cp "$libtambro" "$root/natives/libTAMBRO.so"
cp "$mqlocal" "$root/natives/mqlocal"
cp "$driver" "$root/driver"
echo "the root holds: $(cd "$root" && find . -type f | sort | tr '\n' ' ')"
chroot=$(command -v chroot)
run() { env -i MQLOCAL_STORE=/store "$chroot" "$root" "$@"; }
run /natives/mqlocal create 'private$\alone'
run /natives/mqlocal list | grep -q '^private\$\\alone ' || { echo "FAIL mqlocal did not list the queue"; exit 1; }
run /driver /natives/libmqrt.so /natives/libTAMBRO.so
