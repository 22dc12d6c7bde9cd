#!/usr/bin/env bash
# The tests of dist/, one per argument, run by packaging/CMakeLists.txt with
# DIST, LINUX_BUILD, WINDOWS_BUILD_PREFIX, JAVA, CONSUMER and the Maven
# coordinates in the environment:
#   contents     the jar holds the classes (Java 8, as tambro-junit.jar's) and each platform's
#                natives, byte for byte those of dist/ and the Linux build,
#                each matching its natives.list
#   jar_alone    a JVM with an empty java.library.path runs the demo's sends
#                and receives through dist/TAMBRO.jar alone
#   mqlocal      java -jar dist/TAMBRO.jar runs the mqlocal it carries: a queue
#                made, a body sent from standard input and received, and
#                mqlocal's exit codes
#   windows-x86, windows-x64
#                the DLL taken out of the jar passes the build's checks of the
#                shipped file, and the Windows test host loads it under Wine
#   maven        the poms are valid; tambro and tambro-junit, with their sources and
#                javadoc, install into a local repository, and a consumer project
#                built by their coordinates alone passes its JUnit tests (on
#                @TestQueue's queues) and sends and receives
#   maven-jdkN   the consumer's JUnit tests under Maven on JDK N from /usr/lib/jvm;
#                exit 77 (skipped) when there is none
set -euo pipefail

jar=$DIST/TAMBRO.jar
folder=quenlat/com/tabrek/native
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# unpack DIR: the jar's entries under DIR.
unpack() {
  mkdir -p "$1"
  (cd "$1" && "$(dirname "$JAVA")/jar" xf "$jar")
}

# The queue store and the native cache of one test, away from the user's own.
use_own_store() {
  export MQLOCAL_STORE=$work/store
  "$LINUX_BUILD/mqlocal/mqlocal" create 'private$\myQueue' --if-absent >/dev/null
}

jvm_options=(-Xcheck:jni -Djava.library.path= "-Dtambro.native.cache=$work/cache")
if "$JAVA" --enable-native-access=ALL-UNNAMED -version >/dev/null 2>&1; then
  jvm_options+=(--enable-native-access=ALL-UNNAMED)
fi

check_contents() {
  unpack "$work/jar"
  local platforms
  platforms=$(cd "$work/jar/$folder" && ls | tr '\n' ' ')
  [ "$platforms" = "linux-x86_64 windows-x64 windows-x86 " ] || fail "platforms in the jar: $platforms"
  for platform in linux-x86_64 windows-x86 windows-x64; do
    (cd "$work/jar/$folder/$platform" && sha256sum --check --quiet natives.list) \
      || fail "$platform: a native does not match natives.list"
  done
  cmp "$work/jar/$folder/windows-x86/TAMBRO.dll" "$DIST/windows-x86/TAMBRO.dll"
  cmp "$work/jar/$folder/windows-x64/TAMBRO.dll" "$DIST/windows-x64/TAMBRO.dll"
  [ "$(cut -c67- "$work/jar/$folder/linux-x86_64/natives.list" | tr '\n' ' ')" = "libmqrt.so libTAMBRO.so mqlocal " ] \
    || fail "linux-x86_64 natives.list does not load libmqrt.so first, or has no mqlocal"
  for native in libmqrt.so libTAMBRO.so mqlocal; do
    cmp "$work/jar/$folder/linux-x86_64/$native" "$LINUX_BUILD/java/jar-natives/$folder/linux-x86_64/$native"
  done
  mkdir "$work/junit" && (cd "$work/junit" && "$(dirname "$JAVA")/jar" xf "$DIST/tambro-junit.jar")
  local classes=0
  while IFS= read -r -d '' class; do
    classes=$((classes + 1))
    # Bytes 6 and 7 of a class file: its major version, 52 for Java 8.
    [ "$(od -An -j6 -N2 -tu1 "$class" | tr -s ' ')" = " 0 52" ] || fail "$class is not a Java 8 class file"
  done < <(find "$work/jar" "$work/junit" -name '*.class' -print0)
  [ "$classes" -gt 0 ] || fail "no class in the jar"
  echo "contents: 3 platforms, $classes classes (Java 8), natives match dist/ and their lists"
}

check_jar_alone() {
  use_own_store
  local out
  out=$("$JAVA" "${jvm_options[@]}" -cp "$jar:$LINUX_BUILD/java/tambro-demo.jar" quenlat.com.tabrek.demo.MainJob 2>&1)
  echo "$out"
  grep -qx 'java: receiveMessage() returned "Hello from Java: é, €"' <<<"$out" || fail "first receive"
  grep -qx 'java: receiveMessage(String) returned "A labelled, recoverable message"' <<<"$out" || fail "second receive"
  ! grep -q WARNING <<<"$out" || fail "a warning from the JVM"
  ls "$work/cache"/linux-x86_64-*/libTAMBRO.so >/dev/null || fail "nothing was extracted into $work/cache"
}

check_mqlocal() {
  export MQLOCAL_STORE=$work/store
  local queue='DIRECT=OS:.\private$\fromjar' rc=0 out
  "$JAVA" "-Dtambro.native.cache=$work/cache" -jar "$jar" create 'private$\fromjar' || fail "java -jar create exited $?"
  echo "sent through java -jar" | "$JAVA" "-Dtambro.native.cache=$work/cache" -jar "$jar" send "$queue" \
    || fail "java -jar send exited $?"
  out=$("$JAVA" "-Dtambro.native.cache=$work/cache" -jar "$jar" receive "$queue" --raw --timeout 0) \
    || fail "java -jar receive exited $?"
  [ "$out" = "sent through java -jar" ] || fail "java -jar receive gave: $out"
  "$JAVA" "-Dtambro.native.cache=$work/cache" -jar "$jar" receive "$queue" --timeout 0 2>/dev/null || rc=$?
  [ $rc -eq 1 ] || fail "a receive from an empty queue through java -jar exited $rc, not mqlocal's 1"
  cmp "$work/cache"/linux-x86_64-*/mqlocal "$LINUX_BUILD/mqlocal/shipped/mqlocal" || fail "the extracted mqlocal is not the one the build ships"
  echo "mqlocal: java -jar dist/TAMBRO.jar made a queue, sent and received through the mqlocal it carries"
}

# check_windows x86|x64: the jar's DLL beside the host, as the host finds
# TAMBRO.dll beside itself, and the test MQRT.dll in the Wine prefix's system
# directory, the only one the DLL takes it from.
check_windows() {
  local arch=$1
  local build=${WINDOWS_BUILD_PREFIX}$arch
  unpack "$work/jar"
  mkdir "$work/host"
  cp "$work/jar/$folder/windows-$arch/TAMBRO.dll" "$work/host/"
  # The test variant of the DLL (seamed/), which a few cases load, is the build's.
  cp -r "$build/tests/windows/tambro_host.exe" "$build/tests/windows/seamed" "$work/host/"
  cmp "$work/host/TAMBRO.dll" "$DIST/windows-$arch/TAMBRO.dll"
  for check in pe_tables load_config load_runs_nothing no_seam; do
    cmake "-DDLL=$work/host/TAMBRO.dll" "-DCHECK=$check" -P "$build/tests/windows/dll_checks.cmake" \
      || fail "the jar's windows-$arch DLL fails the check $check"
  done
  export WINEPREFIX=$build/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
  [ -d "$WINEPREFIX" ] || wineboot --init
  local system=system32
  [ "$arch" = x64 ] || system=syswow64
  cp "$build/tests/windows/test_mqrt/MQRT.dll" "$WINEPREFIX/drive_c/windows/$system/"
  local host_cases=(receive send fault fault_points fault_after_close elsewhere allocation stdout_bytes
                    threads)
  [ "$arch" = x64 ] || host_cases+=(stack_probe)
  for host_case in "${host_cases[@]}"; do
    (cd "$work/host" && wine tambro_host.exe "$host_case") || fail "tambro_host $host_case with the jar's windows-$arch DLL"
  done
}

# install_artifacts: tambro and tambro-junit in a local repository of the
# test's own, and the consumer project beside it; sets mvn and base.
install_artifacts() {
  command -v mvn >/dev/null || fail "mvn is not installed (scripts/bootstrap installs it)"
  # Debian's packaged plugins are the only repository: no network is used.
  cat >"$work/settings.xml" <<EOF
<settings>
  <localRepository>$work/repository</localRepository>
  <mirrors>
    <mirror><id>debian</id><mirrorOf>*</mirrorOf><url>file:///usr/share/maven-repo</url></mirror>
  </mirrors>
</settings>
EOF
  mvn=(mvn --batch-mode --quiet -Dstyle.color=never -s "$work/settings.xml")
  # install_one ARTIFACT_ID POM JAR SOURCES JAVADOC DOCUMENTED_PAGE
  install_one() {
    "${mvn[@]}" -f "$2" validate
    "${mvn[@]}" org.apache.maven.plugins:maven-install-plugin:3.1.0:install-file \
      "-Dfile=$3" "-DpomFile=$2" "-Dsources=$4" "-Djavadoc=$5"
    local installed=$work/repository/${TAMBRO_GROUP_ID//.//}/$1/$TAMBRO_VERSION/$1-$TAMBRO_VERSION
    cmp "$installed.jar" "$3"
    cmp "$installed-sources.jar" "$4"
    cmp "$installed-javadoc.jar" "$5"
    "$(dirname "$JAVA")/jar" tf "$installed-javadoc.jar" | grep -qx "$6" || fail "the javadoc of $1 has no $6"
  }
  install_one "$TAMBRO_ARTIFACT_ID" "$DIST/pom.xml" "$jar" "$DIST/TAMBRO-sources.jar" "$DIST/TAMBRO-javadoc.jar" \
    quenlat/com/tabrek/MsmqJniReceiver.html
  install_one "$TAMBRO_JUNIT_ARTIFACT_ID" "$DIST/tambro-junit.pom" "$DIST/tambro-junit.jar" \
    "$DIST/tambro-junit-sources.jar" "$DIST/tambro-junit-javadoc.jar" quenlat/com/tabrek/junit/TestQueue.html
  base=$work/repository/${TAMBRO_GROUP_ID//.//}/$TAMBRO_ARTIFACT_ID/$TAMBRO_VERSION/$TAMBRO_ARTIFACT_ID-$TAMBRO_VERSION
  "$(dirname "$JAVA")/jar" tf "$base-javadoc.jar" | grep -qx 'quenlat/com/tabrek/local/Mqlocal.html' \
    || fail "the javadoc jar documents no Mqlocal"

  cp -r "$CONSUMER" "$work/consumer"
  sed -e "s/@TAMBRO_GROUP_ID@/$TAMBRO_GROUP_ID/" -e "s/@TAMBRO_ARTIFACT_ID@/$TAMBRO_ARTIFACT_ID/" \
      -e "s/@TAMBRO_VERSION@/$TAMBRO_VERSION/" -e "s/@TAMBRO_JUNIT_ARTIFACT_ID@/$TAMBRO_JUNIT_ARTIFACT_ID/" \
      -e "s/@JUNIT_JUPITER_VERSION@/$JUNIT_JUPITER_VERSION/" "$CONSUMER/pom.xml.in" >"$work/consumer/pom.xml"
  # Until the jar carries mqlocal, LocalQueues finds the build's on PATH.
  export PATH=$LINUX_BUILD/mqlocal:$PATH
}

# consumer_tests JAVA_HOME: mvn package with that JDK, which runs the
# consumer's JUnit tests; every one must have run and passed.
consumer_tests() {
  rm -rf "$work/consumer/target"
  # The natives are extracted, and the default store would be, away from the user's own.
  mkdir -p "$work/home"
  HOME=$work/home XDG_CACHE_HOME=$work/cache JAVA_HOME=$1 "${mvn[@]}" -f "$work/consumer/pom.xml" package
  local report=$work/consumer/target/surefire-reports/TEST-example.ConsumerTest.xml
  [ -f "$report" ] || fail "no test report from the consumer on $1"
  local suite
  suite=$(grep -o '<testsuite [^>]*>' "$report")
  for count in 'tests="2"' 'failures="0"' 'errors="0"' 'skipped="0"'; do
    grep -q " $count" <<<"$suite" || fail "the consumer's tests on $1: $suite"
  done
  # @TestQueue deleted every queue it made.
  [ "$(MQLOCAL_STORE=$work/consumer/target/mqlocal-store mqlocal list | wc -l)" = 1 ] \
    || fail "queues left in the consumer's store: $(MQLOCAL_STORE=$work/consumer/target/mqlocal-store mqlocal list)"
  echo "consumer tests on $1: 2 passed"
}

check_maven() {
  install_artifacts
  consumer_tests "$(dirname "$(dirname "$(readlink -f "$JAVA")")")"

  use_own_store
  local body="by coordinates $RANDOM"
  local out
  out=$("$JAVA" "${jvm_options[@]}" -cp "$work/consumer/target/tambro-consumer-1.jar:$base.jar" \
          example.Consumer "$body" 'DIRECT=OS:.\private$\myQueue' 2>&1)
  echo "$out"
  grep -qx "received: $body" <<<"$out" || fail "the consumer did not get its message back"
}

# check_maven_jdk N: the consumer's tests on JDK N, when one is installed.
check_maven_jdk() {
  local home=
  for release_file in /usr/lib/jvm/*/release; do
    if [ ! -L "$(dirname "$release_file")" ] && grep -q "^JAVA_VERSION=\"$1[.\"]" "$release_file"; then
      home=$(dirname "$release_file")
      break
    fi
  done
  if [ -z "$home" ]; then
    echo "JDK $1: none under /usr/lib/jvm, the consumer's tests on it are skipped"
    exit 77
  fi
  install_artifacts
  consumer_tests "$home"
}

case ${1:-} in
  contents) check_contents ;;
  jar_alone) check_jar_alone ;;
  mqlocal) check_mqlocal ;;
  windows-x86) check_windows x86 ;;
  windows-x64) check_windows x64 ;;
  maven) check_maven ;;
  maven-jdk*) check_maven_jdk "${1#maven-jdk}" ;;
  *) echo "usage: checks.sh contents|jar_alone|mqlocal|windows-x86|windows-x64|maven|maven-jdkN" >&2; exit 2 ;;
esac
