#!/usr/bin/env bash
# vorlu-diag --host through a real sshd: the stage starts its own sshd on 127.0.0.1 and a free
# port (host key, authorised keys and configuration in a directory of its own) and a vorlu-diagd
# as the "remote" server, then runs, watches and stops tests through the forward and compares
# events and exit codes with the same commands run locally; then every failure case with its
# message and exit code; then checks that no ssh and no directory of a client is left. Then the
# benchmark's figure through the forward. Needs root (sshd) and openssh-server (scripts/deps.sh).
source "$(dirname "$0")/lib.sh"
build default
tools=$PWD/build/default/tools
if [ "$(id -u)" -ne 0 ] || [ ! -x /usr/sbin/sshd ] || ! command -v ssh >/dev/null; then
  echo "ssh: needs root, /usr/sbin/sshd and ssh (scripts/deps.sh installs openssh-server)" >&2
  exit 1
fi

work=$(mktemp -d /tmp/vorlu-ssh-XXXXXX)
chmod 700 "$work"
srv=$work/server            # the "remote" server's socket directory
mkdir -m 700 "$srv" "$work/run"  # clients make their forward directories in run/
pids=()
finish() {
  set +e  # some have ended already
  local pid
  for pid in "${pids[@]}"; do kill -CONT "$pid" 2>/dev/null; kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap finish EXIT
failed=0
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }

# waitfor FILE TEXT: until FILE holds TEXT, at most 10 s.
waitfor() {
  local i
  for i in $(seq 1000); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.01
  done
  fail "$1 did not show '$2' within 10 s"
  return 1
}

# --- sshd of our own ---
mkdir -p -m 0755 /run/sshd  # its privilege separation directory
for key in host user bare nofwd; do ssh-keygen -q -t ed25519 -N '' -f "$work/$key"; done
# user: the tools on PATH; bare: a host without vorlu-diag; nofwd: forwarding refused.
{
  echo "environment=\"PATH=$tools:/usr/bin:/bin\" $(cat "$work/user.pub")"
  cat "$work/bare.pub"
  echo "no-port-forwarding,environment=\"PATH=$tools:/usr/bin:/bin\" $(cat "$work/nofwd.pub")"
} >"$work/authorized_keys"
sshd=""
for attempt in $(seq 20); do
  port=$((20000 + RANDOM % 40000))
  cat >"$work/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $work/host
AuthorizedKeysFile $work/authorized_keys
PidFile none
# The keys live in a temporary directory, not in the user's ~/.ssh; no PAM session.
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
AllowStreamLocalForwarding yes
PermitUserEnvironment PATH
SetEnv NARVO_SOCKET_DIR=$srv
EOF
  /usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
  sshd=$!
  for i in $(seq 500); do
    grep -q "Server listening" "$work/sshd.log" && break
    kill -0 "$sshd" 2>/dev/null || break
    sleep 0.01
  done
  if grep -q "Server listening" "$work/sshd.log"; then pids+=("$sshd"); break; fi
  kill "$sshd" 2>/dev/null; wait "$sshd" 2>/dev/null
  sshd=""
done
[ -n "$sshd" ] || { cat "$work/sshd.log"; echo "ssh: sshd did not start" >&2; exit 1; }
echo "--- ssh: sshd $sshd on 127.0.0.1 port $port"

NARVO_SOCKET_DIR=$srv "$tools/vorlu-diagd" >"$work/diagd.log" 2>&1 &
diagd=$!
pids+=("$diagd")
waitfor "$work/diagd.log" "serving" || exit 1

me=$(id -un)
timeout=$(command -v timeout)  # found before a case takes PATH away
host=(--host "$me@127.0.0.1:$port")
trust=(--ssh-option StrictHostKeyChecking=no --ssh-option "UserKnownHostsFile=$work/known_hosts"
  --ssh-option IdentitiesOnly=yes --ssh-option BatchMode=yes)
user=("${host[@]}" "${trust[@]}" --ssh-option "IdentityFile=$work/user")

# diag NAME ARGS...: runs vorlu-diag (bounded); output in NAME.out and NAME.err, exit code in $code.
diag() {
  local name=$1
  shift
  code=0
  XDG_RUNTIME_DIR=$work/run NARVO_SOCKET_DIR=$srv "$timeout" 60 "$tools/vorlu-diag" "$@" \
    >"$work/$name.out" 2>"$work/$name.err" </dev/null || code=$?
}
# background NAME ARGS...: the same, started; its pid in $pid.
background() {
  local name=$1
  shift
  XDG_RUNTIME_DIR=$work/run NARVO_SOCKET_DIR=$srv "$tools/vorlu-diag" "$@" \
    >"$work/$name.out" 2>"$work/$name.err" </dev/null &
  pid=$!
  pids+=("$pid")
}
# expect NAME CODE TEXT: the last command exited CODE and its output or errors show TEXT.
expect() {
  # grep reads the files itself: `cat | grep -q` fails under pipefail whenever grep has matched
  # and left before cat wrote the second file (cat then dies of SIGPIPE).
  if [ "$code" -ne "$2" ] || ! grep -qF -- "$3" "$work/$1.out" "$work/$1.err"; then
    fail "$1: exit $code (want $2), want '$3' in:"
    cat "$work/$1.out" "$work/$1.err"
  else
    echo "ok   $1: exit $code, $(head -c 150 "$work/$1.err" | head -1)"
  fi
}
# events FILE: the readable events without their times.
events() { sed 's/^[0-9:.]*  //' "$1"; }
same() {
  if ! diff <(events "$work/$1.out") <(events "$work/$2.out") >"$work/diff"; then
    fail "$1 and $2 differ:"
    cat "$work/diff"
  else
    echo "ok   $1 = $2 ($(wc -l <"$work/$1.out") lines)"
  fi
}
# leftovers WHAT: no forward directory and no ssh of a client is left.
leftovers() {
  if [ -n "$(ls -A "$work/run")" ] || pgrep -f -- "$work/run/" >/dev/null; then
    fail "$1 left $(ls -A "$work/run") $(pgrep -af -- "$work/run/")"
  fi
}
# reap PID: its exit code in $code, at most 10 s.
reap() {
  local i
  for i in $(seq 1000); do kill -0 "$1" 2>/dev/null || break; sleep 0.01; done
  code=0
  wait "$1" || code=$?
}

echo "--- ssh: the socket path, there and here"
diag path_local socket-path
expect path_local 0 "$srv/VORLU.sock"
diag path_remote "${user[@]}" socket-path
expect path_remote 0 "$srv/VORLU.sock"
[ "$(cat "$work/path_remote.out")" = "$srv/VORLU.sock" ] || fail "socket-path printed more"

echo "--- ssh: run, the same as locally"
diag run_local run Printhead NozzleCheck
expect run_local 0 "ended TESTENDEDREASON_DONE"
diag run_remote "${user[@]}" run Printhead NozzleCheck
expect run_remote 0 "ended TESTENDEDREASON_DONE"
same run_remote run_local
diag run_socket "${user[@]}" --remote-socket "$srv/VORLU.sock" run Printhead NozzleCheck
expect run_socket 0 "ended TESTENDEDREASON_DONE"
same run_socket run_local
diag fail_local run Fuser HeaterCheck
diag fail_remote "${user[@]}" run Fuser HeaterCheck
expect fail_remote 1 "ended TESTENDEDREASON_FAILED"
same fail_remote fail_local

echo "--- ssh: watch, the same as locally"
registered=$(grep -c registerClient "$work/diagd.log")
background watch_local watch
watch_local=$pid
background watch_remote "${user[@]}" watch
watch_remote=$pid
waitfor "$work/watch_local.err" "watching"
waitfor "$work/watch_remote.err" "watching"
for i in $(seq 1000); do
  [ "$(grep -c registerClient "$work/diagd.log")" -ge $((registered + 2)) ] && break
  sleep 0.01
done
diag selftest run Engine SelfTest
waitfor "$work/watch_local.out" "Engine/SelfTest  ended"
waitfor "$work/watch_remote.out" "Engine/SelfTest  ended"
kill -INT "$watch_local" "$watch_remote"
reap "$watch_local"
expect watch_local 0 "Engine/SelfTest  ended TESTENDEDREASON_DONE"
reap "$watch_remote"
expect watch_remote 0 "Engine/SelfTest  ended TESTENDEDREASON_DONE"
same watch_remote watch_local
leftovers watch

echo "--- ssh: a watch whose ssh is killed ends as one whose server is lost"
background watch_cut "${user[@]}" watch
waitfor "$work/watch_cut.err" "watching"
master=$(pgrep -P "$pid" -x ssh || true)
if [ -z "$master" ]; then
  fail "watch_cut: no ssh child of vorlu-diag $pid"
else
  kill -KILL "$master"
fi
reap "$pid"
expect watch_cut 5 "connection to the diagnostics server lost"
leftovers watch_cut

echo "--- ssh: stop, the same as locally"
background long run Printhead NozzleCheck
long=$pid
waitfor "$work/long.out" "started"
diag stop_remote "${user[@]}" stop Printhead NozzleCheck
expect stop_remote 0 "Printhead/NozzleCheck stopped"
reap "$long"
expect long 1 "ended TESTENDEDREASON_FAILED"
diag stop_again "${user[@]}" stop Printhead NozzleCheck
expect stop_again 1 "Printhead/NozzleCheck is not running"

echo "--- ssh: an interrupted run stops its test, its ssh and its directory"
background interrupted "${user[@]}" run Printhead NozzleCheck
waitfor "$work/interrupted.out" "started"
kill -INT "$pid"
reap "$pid"
expect interrupted 130 "interrupted; test stopped"
leftovers interrupted

echo "--- ssh: failures, each with its message and exit code"
PATH=/nonexistent diag no_ssh "${user[@]}" watch
expect no_ssh 6 "ssh is not installed"
diag unreachable --host "$me@127.0.0.1:1" "${trust[@]}" watch
expect unreachable 7 "cannot reach $me@127.0.0.1:1: ssh: connect to host 127.0.0.1 port 1: Connection refused"
diag unknown_host --host "$me@no-such-host.invalid" "${trust[@]}" watch
expect unknown_host 7 "Could not resolve hostname"
kill -STOP "$sshd"  # accepts connections and never answers
started=$SECONDS
diag silent "${user[@]}" run Engine SelfTest --timeout 1
expect silent 7 "no connection to $me@127.0.0.1:$port within 1 s"
[ $((SECONDS - started)) -le 4 ] || fail "silent: took $((SECONDS - started)) s for a bound of 1 s"
background interrupted_setup "${user[@]}" watch
sleep 0.3
kill -INT "$pid"
reap "$pid"
expect interrupted_setup 130 "vorlu-diag: interrupted"
kill -CONT "$sshd"
leftovers "the silent host"
diag auth --host "nobody@127.0.0.1:$port" "${trust[@]}" --ssh-option "IdentityFile=$work/user" watch
expect auth 8 "nobody@127.0.0.1:$port refused the authentication: nobody@127.0.0.1: Permission denied (publickey)."
diag host_key "${host[@]}" --ssh-option StrictHostKeyChecking=yes \
  --ssh-option UserKnownHostsFile=/dev/null --ssh-option BatchMode=yes \
  --ssh-option "IdentityFile=$work/user" watch
expect host_key 8 "the host key of $me@127.0.0.1:$port is not trusted"
diag no_forward "${host[@]}" "${trust[@]}" --ssh-option "IdentityFile=$work/nofwd" watch
expect no_forward 9 "refused to connect the forward to $srv/VORLU.sock"
[ "$(wc -l <"$work/no_forward.err")" -eq 1 ] || fail "no_forward: more than one line"
diag bare "${host[@]}" "${trust[@]}" --ssh-option "IdentityFile=$work/bare" watch
expect bare 5 "has no vorlu-diag to tell its socket path; name the socket with --remote-socket PATH"
diag bare_socket "${host[@]}" "${trust[@]}" --ssh-option "IdentityFile=$work/bare" \
  --remote-socket "$srv/VORLU.sock" run Engine SelfTest
expect bare_socket 0 "ended TESTENDEDREASON_DONE"
diag bad_option "${user[@]}" --ssh-option NoSuchOption=1 watch
expect bad_option 64 "ssh refused an option"
diag bad_host --host "$me@127.0.0.1:99999" watch
expect bad_host 64 "--host wants [USER@]HOST[:PORT]"
diag wrong_socket "${user[@]}" --remote-socket "$work/nothing/VORLU.sock" watch
expect wrong_socket 5 "no diagnostics server is running on $me@127.0.0.1:$port (no socket at $work/nothing/VORLU.sock)"
kill -TERM "$diagd"
wait "$diagd"
for command in "run Engine SelfTest" "stop Engine SelfTest" "watch"; do
  diag no_server "${user[@]}" $command
  expect no_server 5 "no diagnostics server is running on $me@127.0.0.1:$port"
done
leftovers "the failures"

echo "--- ssh: a call through the forward against one here"
"$PWD/build/default/bench/vorlu_bench" --ssh "$me@127.0.0.1:$port" \
  "StrictHostKeyChecking=no" "UserKnownHostsFile=$work/known_hosts" "IdentitiesOnly=yes" \
  "BatchMode=yes" "IdentityFile=$work/user" || fail "the benchmark through the forward"
leftovers "the benchmark"

if [ "$failed" -ne 0 ]; then
  echo "=== ssh: $failed checks FAILED after $(elapsed) s"
  exit 1
fi
echo "=== ssh: every command and failure through sshd passed in $(elapsed) s"
