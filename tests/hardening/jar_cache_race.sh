#!/usr/bin/env bash
# jar_cache_race.sh [STARTS]: another local user plants a symbolic link on
# the way to the jar's native cache, in a sticky directory both users can
# write, and flips it without pause between a directory of this user's (a
# good cache) and one of its own (libraries of the same names whose
# constructor notes that it ran), while STARTS JVMs of this user (300 by
# default) load the library from TAMBRO.jar alone. Half name the link as
# the cache (-Dtambro.native.cache), half reach it through XDG_CACHE_HOME.
# None may run the other user's code; each either loads or is refused with
# a message that names the other user's link.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

starts=${1:-300}
parallel=8
[ "$(id -u)" -eq 0 ] || skip "a second user can be added (useradd) and run as (setpriv) only by root"
command -v useradd >/dev/null && command -v setpriv >/dev/null || skip "useradd and setpriv are needed"
[ -f "$PLANTED_LIBRARY" ] || fail "no planted library at $PLANTED_LIBRARY"
other=tambro-flip-$$
useradd --system --no-create-home --user-group --shell /usr/sbin/nologin "$other" || fail "useradd $other"
cleanup_steps+=("userdel '$other'")
chmod 755 "$work"

# jvm DESTINATION [VAR=VALUE...] -- JVM-OPTIONS: one start of the driver's
# load on the jar alone; its line of outcome goes to DESTINATION.
jvm() {
  local out=$1 environment=()
  shift
  while [ "$1" != -- ]; do environment+=("$1"); shift; done
  shift
  env "${environment[@]}" PLANTED_MARKER="$work/marker" "$JAVA" -Djava.library.path= "$@" \
    -cp "$TAMBRO_NATIVE_JAR:$HARDENING_JAR" quenlat.com.tabrek.hardening.HardeningDriver load >"$out" 2>&1
}

# This user's good caches, made by a clean start each: the link's targets.
jvm "$work/clean-1" -- "-Dtambro.native.cache=$work/own-cache"
jvm "$work/clean-2" -- "-Dtambro.native.cache=$work/own-xdg/tambro"
grep -qx loaded "$work/clean-1" "$work/clean-2" || fail "a clean start did not load: $(cat "$work/clean-1" "$work/clean-2")"
set_directory=$(cd "$work/own-cache" && ls)

# The other user's look-alikes: the planted library under each name the jar loads.
mkdir -p "$work/evil/cache/$set_directory" "$work/evil/xdg/tambro/$set_directory"
for name in libmqrt.so libTAMBRO.so; do
  cp "$PLANTED_LIBRARY" "$work/evil/cache/$set_directory/$name"
  cp "$PLANTED_LIBRARY" "$work/evil/xdg/tambro/$set_directory/$name"
done
chown -R "$other:$other" "$work/evil"
chmod -R go-w,a+rX "$work/evil"

shared=$work/shared
mkdir "$shared"
chmod 1777 "$shared"
# flip LINK A B, as the other user: LINK names A, then B, then A..., each
# change one rename, so that LINK is never absent; it stays on A for
# ${FLIP_GOOD_US:-5000} µs and on B for ${FLIP_EVIL_US:-500} µs, so that a
# start's checks see A and its load, a moment later, B.
flip() {
  setpriv --reuid="$other" --regid="$other" --clear-groups perl -e '
    my ($link, $good_us, $evil_us, @targets) = @ARGV;
    my @hold = ($good_us / 1e6, $evil_us / 1e6);
    for (my $i = 0; ; $i++) {
      my $next = "$link.next";
      symlink($targets[$i % 2], $next) or die "symlink: $!";
      rename($next, $link) or die "rename: $!";
      select(undef, undef, undef, $hold[$i % 2]);
    }' "$1" "${FLIP_GOOD_US:-5000}" "${FLIP_EVIL_US:-500}" "$2" "$3" &
  cleanup_steps+=("kill $!")
}
setpriv --reuid="$other" --regid="$other" --clear-groups ln -s "$work/own-cache" "$shared/cache"
setpriv --reuid="$other" --regid="$other" --clear-groups ln -s "$work/own-xdg" "$shared/xdg"
flip "$shared/cache" "$work/own-cache" "$work/evil/cache"
flip "$shared/xdg" "$work/own-xdg" "$work/evil/xdg"

pids=()
for ((i = 0; i < starts; i++)); do
  if ((i % 2)); then
    jvm "$work/start-$i" -- "-Dtambro.native.cache=$shared/cache" &
  else
    jvm "$work/start-$i" "XDG_CACHE_HOME=$shared/xdg" -- &
  fi
  pids+=($!)
  if ((${#pids[@]} == parallel)); then
    wait "${pids[@]}" || true
    pids=()
  fi
done
[ ${#pids[@]} -eq 0 ] || wait "${pids[@]}" || true

ran=0
[ ! -f "$work/marker" ] || ran=$(wc -l <"$work/marker")
loaded=$(cat "$work"/start-* | grep -cx loaded) || true
refused=$(cat "$work"/start-* | grep -c "a symbolic link that belongs to $other") || true
echo "$starts starts: $ran ran the other user's code, $loaded loaded the jar's copy," \
  "$refused refused the other user's link"
[ "$ran" -eq 0 ] || fail "$ran of $starts starts ran the other user's code"
for ((i = 0; i < starts; i++)); do
  grep -qx loaded "$work/start-$i" || grep -q "a symbolic link that belongs to $other" "$work/start-$i" \
    || fail "start $i neither loaded nor refused the other user's link: $(cat "$work/start-$i")"
done
