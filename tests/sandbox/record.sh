# Shared by the sandbox's stand-ins: appends to the event log that the tests
# read, and holds a command while a test asks for it.
#
# A test holds the n-th run of a command line by creating hold/KEY#n, or
# every run by creating hold/KEY, where KEY is the command line with each /
# written as _; removing the file releases it.
# shellcheck shell=sh
events=${KESTRUNE_SANDBOX_EVENTS:?}
holds=${KESTRUNE_SANDBOX:?}/hold

record() {
  printf '%s %s\n' "$(date +%s.%N)" "$*" >>"$events"
}

# Records that command line $1 starts, then waits while a hold is set on it.
begin() {
  line=$1
  key=$(printf '%s' "$line" | tr / _)
  run=$(awk -v want="run $line" \
    '{ sub(/^[^ ]* /, ""); if ($0 == want) n++ } END { print n + 1 }' \
    "$events")
  record "run $line"
  for hold in "$holds/$key" "$holds/$key#$run"; do
    if [ -e "$hold" ]; then
      record "held $line#$run pid=$$ ppid=$PPID"
      while [ -e "$hold" ]; do sleep 0.01; done
      record "released $line#$run"
    fi
  done
}

# Records how the command line begun last ended.
finish() {
  record "done $line status=$1"
}
