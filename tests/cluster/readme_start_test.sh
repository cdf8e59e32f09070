#!/usr/bin/env bash
# Runs the README's "start it by hand" commands as they stand there: in a
# script (a background job's standard input is /dev/null) and in an
# interactive shell on a terminal (a background job must not be stopped for
# reading it). Each run starts the cluster, runs the example program against
# it and stops it; no process of the cluster may be left. Run once more with
# no tree (in a script and in the interactive shell), the commands end with a
# message and run nothing more, and the shell they were typed into goes on.
#   readme_start_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$(cd "$2" && pwd)
tmp=$(mktemp -d /tmp/velk-readme-XXXXXX)

# The processes of a cluster whose home is under $tmp (the parent and its servers).
leftovers() { pgrep -f -- "--home $tmp/" || true; }
cleanup() {
  local pids
  pids=$(leftovers)
  # shellcheck disable=SC2086
  [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# The indented block after "Start it by hand", with the tree and the home of
# this run in place of build/plain and /tmp/velk-demo.
awk '/Start it by hand/ {on = 1; next}
     on && /^    / {print substr($0, 5); seen = 1; next}
     on && seen {exit}' "$src/README.md" >"$tmp/readme.sh"
if ! grep -q 'velk-testcluster' "$tmp/readme.sh"; then
  echo "no start-by-hand commands found in README.md" >&2
  exit 1
fi
echo "--- the README's commands:"
cat "$tmp/readme.sh"

# run NAME: runs the commands (home $tmp/NAME) in a script, or for NAME
# "terminal" typed into an interactive shell with job control on a terminal of
# its own; checks that the example ran to its end and that the cluster stopped.
run() {
  local name=$1
  sed -e "s#build/plain/#$build/#g" -e "s#/tmp/velk-demo#$tmp/$name#g" "$tmp/readme.sh" \
    >"$tmp/$name.sh"
  echo "--- $name"
  local rc=0
  if [ "$name" = terminal ]; then
    in_terminal "$tmp/$name.sh" "$tmp/$name.log" 240 || rc=$?
  else
    (cd "$tmp" && timeout 240 bash -e "$tmp/$name.sh") >"$tmp/$name.log" 2>&1 </dev/null || rc=$?
  fi
  cat "$tmp/$name.log"
  if ! grep -q '^done' "$tmp/$name.log"; then  # the example's last line
    echo "$name: the example did not finish against the cluster (exit $rc)" >&2
    exit 1
  fi
  if [ "$name" = terminal ] && ! grep -q 'shell goes 2' "$tmp/$name.log"; then
    echo "$name: the shell did not go on after the commands" >&2
    exit 1
  fi
  for _ in $(seq 1 100); do
    [ -z "$(leftovers)" ] && break
    sleep 0.1
  done
  if [ -n "$(leftovers)" ]; then
    echo "$name: the cluster did not stop:" >&2
    ps -o pid,stat,args -p "$(leftovers | paste -sd, -)" >&2 || true
    exit 1
  fi
}

# in_terminal SCRIPT LOG SECONDS: types SCRIPT into an interactive shell with
# job control on a terminal of its own, then a line of its own (whose output
# differs from its text, which the terminal echoes) and exit.
in_terminal() {
  printf 'echo "shell goes $((1 + 1))"\nexit\n' >>"$1"
  (cd "$tmp" && timeout "$3" script -qec "bash --norc --noprofile -i" /dev/null) \
    >"$2" 2>&1 <"$1"
}

# gone MODE: the tree is missing (as after scripts/test.sh, which deletes its
# trees): the commands must end, saying the cluster is not running, not wait
# for ever, and run neither the example nor the kill after it; typed into an
# interactive shell (MODE terminal), the shell goes on.
gone() {
  local mode=$1
  sed -e "s#build/plain/#$tmp/no-such-tree/#g" -e "s#/tmp/velk-demo#$tmp/gone-$mode#g" \
    "$tmp/readme.sh" >"$tmp/gone-$mode.sh"
  echo "--- gone (no tree, $mode)"
  local rc=0
  if [ "$mode" = terminal ]; then
    in_terminal "$tmp/gone-$mode.sh" "$tmp/gone-$mode.log" 60 || rc=$?
  else
    (cd "$tmp" && timeout 60 bash -e "$tmp/gone-$mode.sh") >"$tmp/gone-$mode.log" 2>&1 \
      </dev/null || rc=$?
  fi
  cat "$tmp/gone-$mode.log"
  if [ "$rc" = 124 ] || ! grep -q 'velk-testcluster is not running' "$tmp/gone-$mode.log"; then
    echo "gone ($mode): the commands did not end when the cluster could not start (exit $rc)" >&2
    exit 1
  fi
  if grep -E 'hdfs_example: No such file|kill: ' "$tmp/gone-$mode.log"; then
    echo "gone ($mode): the commands went on after the cluster could not start" >&2
    exit 1
  fi
  if [ "$mode" = terminal ] && ! grep -q 'shell goes 2' "$tmp/gone-$mode.log"; then
    echo "gone ($mode): the shell did not go on after the commands" >&2
    exit 1
  fi
}

gone script
run script
if command -v script >/dev/null; then
  gone terminal
  run terminal
else
  echo "--- terminal: skipped (no script(1))"
fi
echo "readme start ok"
