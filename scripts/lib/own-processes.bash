# Sourced by the scripts that start processes of their own (scripts/disk-trial, launch-trial,
# bench-listening, pictures): how they signal only what is still theirs, also what a process of
# theirs started, and how a trial run as root builds the program without root writing into the
# checkout. tests/scripts/OwnProcessesTests.bash tries them.
#
# A process's number is given to another process once the first has ended and been collected,
# and bash collects its jobs by itself as they end: a number kept in a variable is proof of
# nothing. Only the shell's own list of its running jobs knows which are still ours.

# Whether `pid` is still one of this shell's own jobs, running.
running() {
  local job
  for job in $(jobs -rp); do
    [[ $job == "$1" ]] && return 0
  done
  return 1
}

# Stops the job `pid` if it still runs (SIGTERM, then SIGKILL after 5 s), and collects it.
stop_pid() {
  local pid=$1
  if running "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do running "$pid" || break; sleep 0.1; done
    if running "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
  fi
  wait "$pid" 2>/dev/null || true
}

# Opens the folder /proc/<pid> of the running job `pid` and puts the descriptor's number in the
# variable named `2`. A path through /proc/self/fd/<descriptor> then reaches that process or,
# once it has ended, nothing (reads fail, globs match nothing): never a later process that got
# the same number. Also in a subshell, which inherits the descriptor. Fails when the job no
# longer runs.
hold_process() {
  local pid=$1 descriptor
  running "$pid" || return 1
  exec {descriptor}<"/proc/$pid" || return 1
  # Still running after the open: the folder opened was the job's own.
  if ! running "$pid"; then
    exec {descriptor}<&-
    return 1
  fi
  printf -v "$2" '%s' "$descriptor"
}

# Starts `command…` as a job under a keeper and puts the keeper's number in `keeper_pid`. The
# keeper is a shell that leads a process group (and session) of its own, in which the command and
# whatever it starts are too (unless they leave it). While the keeper lives, the group's number is
# no other process's, so a signal to the group reaches only them. When the command ends, however
# it ends (its own end, a crash, a kill), the keeper stops what it left running (SIGTERM, SIGKILL
# after 5 s) and exits with the command's status (128 + the signal that ended it); asked to stop (SIGTERM), it asks the command
# first and gives it 10 s. Signal and collect the keeper as any job (stop_pid would not wait).
#
#     start_kept COMMAND [ARGUMENT…]
start_kept() {
  setsid bash -c "$own_processes_keeper" keeper "${BASH_SOURCE[0]}" "$@" &
  keeper_pid=$!
}
read -r -d '' own_processes_keeper <<'KEEPER' || true
source "$1"
shift
# The processes other than the keeper in its group, not yet ended (builtins only: a command the
# keeper started would be in the group too). While the keeper lives, no other process can join it.
others() {
  local stat line pid
  members=()
  for stat in /proc/[0-9]*/stat; do
    read -r line <"$stat" 2>/dev/null || continue
    pid=${stat#/proc/}
    pid=${pid%/stat}
    line=${line##*) }
    [[ ${line%% *} != Z ]] || continue
    line=${line#* * }
    [[ ${line%% *} == "$$" && $pid != "$$" ]] && members+=("$pid")
  done
  ((${#members[@]}))
}
"$@" &
kept=$!
asked=
trap 'kill -TERM "$kept" 2>/dev/null; asked=$SECONDS' TERM
while running "$kept" && { [[ -z $asked ]] || ((SECONDS <= asked + 10)); }; do sleep 0.2; done
status=143
running "$kept" || { wait "$kept" 2>/dev/null; status=$?; }
trap "" TERM
kill -TERM 0
for _ in $(seq 50); do others || exit "$status"; sleep 0.1; done
echo "keeper: killed what $1 left running" >&2
# One by one, so that the keeper lives on to say the command's status.
kill -KILL "${members[@]}" 2>/dev/null
exit "$status"
KEEPER

# Builds the release configuration's `targets` as an ordinary user, never as root inside the
# checkout (root's files there would stop its owner's next build): as the checkout's owner into
# build/release, or, when root owns the checkout, as the trial's user (`uid`, `gid`) into
# /var/tmp/burlix-<name>/<user>/release, with the compiler cache beside it. Sets `build`.
#
#     build_release NAME UID GID [--on-cpus LIST] TARGET...
#
# The checkout must be readable by that user. BURLIX_JOBS: parallel jobs (default: every core).
build_release() {
  local name=$1 uid=$2 gid=$3 root owner builder builder_group folder
  shift 3
  local -a wrap=()
  if [[ ${1:-} == --on-cpus ]]; then wrap=(taskset -c "$2"); shift 2; fi
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  owner=$(stat -c %u "$root")
  if ((owner != 0)); then
    build="$root/build/release" builder=$owner builder_group=$(stat -c %g "$root")
  else
    folder="/var/tmp/burlix-$name/$(id -un "$uid")"
    build="$folder/release" builder=$uid builder_group=$gid
    install -d -o "$uid" -g "$gid" -m 0700 "$folder" "$build"
  fi
  local -a as_builder=(setpriv --reuid="$builder" --regid="$builder_group" --clear-groups --
    env HOME="$(dirname "$build")" CCACHE_DIR="$(dirname "$build")/ccache" PATH="$PATH")
  "${as_builder[@]}" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBURLIX_TESTS=OFF >/dev/null
  "${wrap[@]}" "${as_builder[@]}" cmake --build "$build" -j "${BURLIX_JOBS:-$(nproc)}" --target "$@" >&2
}
