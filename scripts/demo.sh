#!/usr/bin/env bash
# The demo: builds the library (installing what is missing), starts the test
# cluster in a temporary VELK_HOME, runs the example program against it (it
# makes directories, writes a file and reads it back, lists, renames and
# deletes) and stops the cluster.
#   scripts/demo.sh            build in build/plain and run
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh
dir=build/plain
echo "demo: building the library, the test cluster and the example in $dir" \
  "(a few minutes on a first build)"
mkdir -p "$dir"
if ! cmake -S . -B "$dir" -G Ninja >"$dir/demo-configure.log" 2>&1; then
  cat "$dir/demo-configure.log" >&2
  echo "demo: configuring the build failed (the errors are above)" >&2
  exit 1
fi
if ! cmake --build "$dir" --target velk-testcluster hdfs_example -j "$(nproc)"; then
  echo "demo: the build failed (the errors are above)" >&2
  exit 1
fi

home=$(mktemp -d /tmp/velk-demo-XXXXXX)
fifo="$home/control"
mkfifo "$fifo"
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "${pid:-}" ] && wait "$pid" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT

# The cluster reads control lines on its standard input and stops when it closes.
"$dir/testing/cluster/velk-testcluster" --home "$home" <"$fifo" >"$home/ready" 2>"$home/cluster.log" &
pid=$!
exec 3>"$fifo"
for _ in $(seq 1 200); do
  [ -s "$home/ready" ] && break
  sleep 0.1
done
if ! [ -s "$home/ready" ]; then
  echo "demo: the test cluster did not start; its log:" >&2
  cat "$home/cluster.log" >&2
  exit 1
fi
echo "test cluster up: $(head -1 "$home/ready")"

# The C API reads its settings from core-site.xml under VELK_HOME.
mkdir -p "$home/hadoop/hadoop-0.20.2/conf"
cat >"$home/hadoop/hadoop-0.20.2/conf/core-site.xml" <<'XML'
<configuration>
  <property><name>fs.velk.working.dir</name><value>/</value></property>
</configuration>
XML
if ! VELK_HOME="$home" "$dir/examples/hdfs_example" /velk-example; then
  echo "demo: the example failed; the test cluster's log:" >&2
  cat "$home/cluster.log" >&2
  exit 1
fi
echo "demo: the example wrote, read, listed, renamed and deleted files on the test cluster"
