#!/usr/bin/env bash
# Tries scripts/lib/own-processes.bash, which the trial scripts use to signal only what is still
# theirs: a process folder held open sees nothing once its process has ended, even when the number
# is given to another; a kept command's leftovers are stopped however it ended; a root-owned
# checkout is built as the trial's user outside it. Needs root (a process-number namespace and
# the user switch); skipped (77) without.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/lib/own-processes.bash"

[[ $(id -u) -eq 0 ]] || { echo "skipped: needs root"; exit 77; }
unshare --pid --fork --mount-proc true 2>/dev/null || { echo "skipped: no process-number namespace"; exit 77; }
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ---- a held process folder, its number given to another process --------------------------------
# In a namespace of its own, the next number given out can be chosen: the ended job's.
# shellcheck disable=SC2016
seen=$(unshare --pid --fork --mount-proc bash -c '
  source "$1"
  sleep 0.2 &
  job=$!
  hold_process "$job" held || { echo "not held"; exit; }
  wait "$job"
  echo $((job - 1)) >/proc/sys/kernel/ns_last_pid
  sleep 5 &
  stranger=$!
  [[ $stranger == "$job" ]] || { echo "number not given again"; exit; }
  by_number=$(cat "/proc/$job/comm" 2>/dev/null)
  held_tasks=0
  for task in "/proc/self/fd/$held"/task/*; do [[ -e $task ]] && held_tasks=$((held_tasks + 1)); done
  echo "by-number=$by_number held-tasks=$held_tasks"
  kill "$stranger"
' hold "$root/scripts/lib/own-processes.bash")
# The number alone reaches the stranger; the held folder reaches nothing.
[[ $seen == "by-number=sleep held-tasks=0" ]] || fail "a held folder after its process ended: $seen"

# ---- a kept command's leftovers ------------------------------------------------------------------
# The command starts two processes (one ignores SIGTERM), then ends as `how` says.
cat >"$work/command" <<'COMMAND'
#!/usr/bin/env bash
sleep 300 &
echo $! >>"$1"
bash -c 'trap "" TERM; sleep 300' &
echo $! >>"$1"
case $2 in
  killed) kill -KILL $$ ;;
  exits) exit 3 ;;
esac
COMMAND
chmod +x "$work/command"
for how in killed exits; do
  : >"$work/left-$how"
  start_kept "$work/command" "$work/left-$how" "$how" 2>/dev/null
  status=0
  wait "$keeper_pid" || status=$?
  case $how in
    killed) expected=137 ;;
    exits) expected=3 ;;
  esac
  [[ $status == "$expected" ]] || fail "a kept command that $how: the keeper said $status, not $expected"
  # The two were the command's children and are no one's now: gone, not left to init.
  while read -r pid; do
    # An ended one may still wait, a zombie, for init to collect it.
    state=$(ps -o stat=,comm= -p "$pid" 2>/dev/null)
    if [[ $state =~ ^[^Z].*(sleep|bash)$ ]]; then
      fail "a kept command that $how left $pid running"
      kill -KILL "$pid" 2>/dev/null
    fi
  done <"$work/left-$how"
  [[ $(wc -l <"$work/left-$how") -eq 2 ]] || fail "a kept command that $how did not start its two processes"
done

# ---- building with root owning the checkout --------------------------------------------------
# A stand-in cmake says who runs it and where it builds.
mkdir -p "$work/bin"
cat >"$work/bin/cmake" <<'CMAKE'
#!/bin/sh
echo "$(id -u) $*" >>"$CMAKE_SAYS"
CMAKE
chmod +x "$work/bin/cmake"
export CMAKE_SAYS="$work/cmake-says"
touch "$CMAKE_SAYS"
chmod 0666 "$CMAKE_SAYS"
chmod 0755 "$work"
nobody=$(id -u nobody) nogroup=$(id -g nobody)
name="own-processes-test-$$"
(PATH="$work/bin:$PATH" build_release "$name" "$nobody" "$nogroup" burlix; echo "build=$build" >"$work/build")
folder="/var/tmp/burlix-$name/nobody/release"
[[ $(cat "$work/build") == "build=$folder" ]] || fail "built into $(cat "$work/build"), not $folder"
while read -r uid arguments; do
  [[ $uid == "$nobody" ]] || fail "cmake ran as $uid: $arguments"
  [[ $arguments == *"$root/"build* ]] && fail "cmake built inside the checkout: $arguments"
done <"$CMAKE_SAYS"
[[ $(wc -l <"$CMAKE_SAYS") -eq 2 ]] || fail "cmake ran $(wc -l <"$CMAKE_SAYS") times, not twice"
[[ $(stat -c %U "$folder") == nobody ]] || fail "the build folder belongs to $(stat -c %U "$folder")"
rm -rf "/var/tmp/burlix-$name"

if ((failures)); then echo "0 passed, $failures failed"; exit 1; fi
echo "own processes: every case passed"
