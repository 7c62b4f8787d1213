# Shared by the sandbox's stand-ins: appends to the event log that the tests
# read, and holds a command while a test asks for it, as the event and hold
# protocol in testbed/sandbox/harness.py says (hold/KEY#N holds the N-th run
# of a command line, hold/KEY every run; KEY is the line with each space
# and / written as _), and keeps what each run started with in
# started/KEY#N: its /proc status (the signal masks), its environment, and
# a copy of each of its descriptors' links (the stand-in's own script's
# among them). Nothing here opens a descriptor in the stand-in before the
# copy: cp opens what it writes in a process of its own.
# shellcheck shell=sh
# The harness's facts, written out by the sandbox's entry.
# shellcheck source=/dev/null
. "${KESTRUNE_SANDBOX:?}/harness.sh"
events=${KESTRUNE_SANDBOX_EVENTS:?}
holds=${KESTRUNE_SANDBOX:?}/hold

record() {
  printf '%s %s\n' "$(date +%s.%N)" "$*" >>"$events"
}

# Records that command line $1 starts, then waits while a hold is set on it.
begin() {
  line=$1
  key=$(hold_key "$line")
  run=$(awk -v want="run $line" \
    '{ sub(/^[^ ]* /, ""); if ($0 == want) n++ } END { print n + 1 }' \
    "$events")
  kept=$KESTRUNE_SANDBOX/started/$key#$run
  rm -rf "$kept"
  mkdir -p "$kept/fd"
  cp /proc/$$/status /proc/$$/environ "$kept/"
  cp -P /proc/$$/fd/* "$kept/fd/"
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
