#!/bin/sh
# Runs COUNT copies of a test program at once (the load a race shows itself under) and fails
# when any copy fails. Usage: run_copies.sh COUNT PROGRAM [ARGS...]
count=$1
shift
pids=""
i=0
while [ "$i" -lt "$count" ]; do
  "$@" &
  pids="$pids $!"
  i=$((i + 1))
done
status=0
for pid in $pids; do
  wait "$pid" || status=1
done
exit $status
