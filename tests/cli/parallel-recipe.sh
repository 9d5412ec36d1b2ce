#!/usr/bin/env bash
# The recipe for batches over many machines (docs/command-line.md): GNU parallel runs one tarmeno per file,
# each printing its JSON report, and jq joins the reports into one.
# Usage: parallel-recipe.sh PATH/TO/tarmeno [MODE]
#   local     parallel's local mode (--sshlogin :), no SSH (the default)
#   shared    over SSH, two hosts up and one down; the files sit on a path every host sees
#   transfer  over SSH, the same hosts; each file is sent to its host and the result returned (rsync)
#   resume    over SSH, a batch with a job log is stopped part-way after losing a host, then resumed
# The SSH hosts are this machine under loopback addresses: host-a (127.0.0.2) and host-b (127.0.0.3) are
# served by sshd processes of the test's own (their own keys, config, port and home folder), host-down
# (127.0.0.4) is an address where nothing listens. The machine's own SSH set-up (its config, ~/.ssh,
# port 22) is never read or changed.
set -euo pipefail
tarmeno=$(realpath "$1")
mode=${2:-local}
case "$mode" in
  local | shared | transfer | resume) ;;
  *) echo "usage: parallel-recipe.sh PATH/TO/tarmeno [local|shared|transfer|resume]" >&2; exit 2 ;;
esac

work=$(mktemp -d)
sshd_pids=()
recipe_pid=""
stop_hosts() {
  local pid
  for pid in ${sshd_pids[@]+"${sshd_pids[@]}"}; do
    kill "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
  done
  sshd_pids=()
}
stop_recipe() {
  if [ -n "$recipe_pid" ]; then
    kill "$recipe_pid" 2> /dev/null || true
    wait "$recipe_pid" 2> /dev/null || true
  fi
}
trap 'stop_recipe; stop_hosts; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP   # so that a test stopped from outside still stops what it started
# parallel keeps its own files under ~/.parallel: a private home keeps the user's untouched.
export HOME="$work/home"
mkdir -p "$HOME"
unset SSH_AUTH_SOCK

fail() {
  echo "parallel-recipe ($mode): $*" >&2
  if [ -s "$work/batch/report.json" ]; then
    echo "--- the joined report: file, leveled, error" >&2
    jq -r '.files[] | "\(.input) \(.ok) \(.error)"' "$work/batch/report.json" >&2 || true
  fi
  for f in "$work"/batch/errors*.txt "$work"/runs.log "$work"/batch/jobs.log "$work"/ssh/sshd-*.log; do
    [ -s "$f" ] && { echo "--- ${f#"$work"/}" >&2; grep -v '^JUCE v' "$f" >&2 || true; }
  done
  exit 1
}

# takeNN.wav: COUNT files of SECONDS of pink noise at several levels, and one that is not audio.
make_batch() {
  local count=$1 seconds=$2 i
  mkdir -p "$work/batch/in"
  for ((i = 1; i <= count; i++)); do
    sox -q -n -r 48000 -c 1 "$(printf '%s/batch/in/take%02d.wav' "$work" "$i")" synth "$seconds" pinknoise \
      vol "0.0$((i % 8 + 2))"
  done
  printf 'this is not audio\n' > "$work/batch/in/notes.wav"
}

# The recipe's join: each file's last report (a resumed run may level a file again), by file name.
join_reports() {
  jq -s '[.[].files[]] | group_by(.input | split("/") | last) | map(last)
         | {files: ., failed: map(select(.ok | not)) | length, succeeded: map(select(.ok)) | length}' \
    "$1" > "$2"
}

if [ "$mode" = local ]; then
  make_batch 3 8
  cd "$work/batch"
  mkdir out
  echo ':' > hosts.txt
  parallel --sshloginfile hosts.txt --jobs 2 --halt never \
    "$tarmeno" --quiet --json --loudness -20 {} out/{/} ::: in/*.wav > reports.jsonl 2> errors.txt || true
  join_reports reports.jsonl report.json
  [ "$(jq '.files | length' report.json)" = 4 ] || fail "expected four files in the report"
  [ "$(jq '.succeeded' report.json)" = 3 ] || fail "expected three leveled files"
  [ "$(jq '.failed' report.json)" = 1 ] || fail "expected the one that is not audio to fail"
  jq -e '[.files[] | select(.ok) | .delivered.integratedLufs | . > -20.2 and . < -19.8] | all' report.json \
    > /dev/null || fail "a delivered loudness is off target"
  jq -e '[.files[] | select(.ok) | .delivered.truePeakDbtp <= -1] | all' report.json > /dev/null \
    || fail "a true peak is over the ceiling"
  for i in 1 2 3; do [ -s "out/take0$i.wav" ] || fail "out/take0$i.wav is missing"; done
  echo "parallel-recipe (local): 3 leveled, 1 refused, one report"
  exit 0
fi

# ---- The hosts -------------------------------------------------------------------------------------------

sshd=/usr/sbin/sshd   # sshd must be started by its absolute path: it runs itself again for each login
[ -x "$sshd" ] || fail "$sshd is missing (scripts/setup.sh --tests installs openssh-server)"
for tool in ssh ssh-keygen rsync parallel jq sox; do
  command -v "$tool" > /dev/null || fail "$tool is missing (scripts/setup.sh --tests installs it)"
done
# rsync's -e and sshd's config take the folder's paths unquoted.
case "$work" in *[[:space:]]*) fail "the temporary folder $work has white space in its path" ;; esac
# sshd run by root needs its privilege separation folder, which only its service makes.
if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
  mkdir -p -m 0755 /run/sshd
fi

ssh_dir="$work/ssh"
user=$(id -un)
mkdir -p "$ssh_dir" "$work/hosts/a" "$work/hosts/b" "$work/bin" "$work/faults/lose-host" "$work/faults/stop-batch"
chmod 700 "$ssh_dir"
ssh-keygen -q -t ed25519 -N '' -C tarmeno-test-host -f "$ssh_dir/host_key"
ssh-keygen -q -t ed25519 -N '' -C tarmeno-test-user -f "$ssh_dir/user_key"
cp "$ssh_dir/user_key.pub" "$ssh_dir/authorized_keys"

# The tarmeno each host has on its PATH: it notes every run in the run log ("start HOST PID FILE", "end
# HOST STATUS FILE", and "orphan HOST PID FILE" for a tool cut off from its job), plays a fault the test
# planted for the run's place in the log (parallel orders jobs its own way, so faults go by run, not by
# file), and runs the built tool.
{
  echo '#!/usr/bin/env bash'
  printf 'root=%q\ntool=%q\n' "$work" "$tarmeno"
  cat << 'EOF'
name=${!#}          # the recipes name the file last
name=${name##*/}
echo "start $RECIPE_HOST $$ $name" >> "$root/runs.log"
run=$(awk -v pid=$$ '$1 == "start" { n++ } $1 == "start" && $3 == pid { print n; exit }' "$root/runs.log")
if [ -f "$root/faults/lose-host/$run" ]; then
  # The host goes down while leveling this file: its server takes no more logins, and the job ends as a
  # dropped connection ends it, with ssh's status 255 and no report.
  kill "$(cat "$root/hosts/$RECIPE_HOST.pid")"
  echo "end $RECIPE_HOST 255 $name" >> "$root/runs.log"
  exit 255
fi
if [ -f "$root/faults/stop-batch/$run" ]; then
  # The batch is stopped while this file is leveled, as when the machine running parallel goes down, and
  # the host finishes the file though its report is lost with the connection: the tool runs on in a session
  # of its own, out of reach of parallel's clean-up on the host, which ends this job when it sees sshd gone.
  setsid -f bash -c 'echo "orphan $1 $$ $2" >> "$0/runs.log"; shift 2; exec "$@" > /dev/null 2>&1' \
    "$root" "$RECIPE_HOST" "$name" "$tool" "$@" < /dev/null
  until grep -q "^orphan .* $name\$" "$root/runs.log"; do sleep 0.05; done
  kill -TERM "$(cat "$root/parallel.pid")"
  exec sleep 60
fi
"$tool" "$@"
status=$?
echo "end $RECIPE_HOST $status $name" >> "$root/runs.log"
exit "$status"
EOF
} > "$work/bin/tarmeno"
chmod +x "$work/bin/tarmeno"

# HOST ADDRESS PORT: the server of one host, with the home folder and PATH a machine of its own would have.
write_sshd_config() {
  cat > "$ssh_dir/sshd-$1.conf" << EOF
ListenAddress $2:$3
HostKey $ssh_dir/host_key
AuthorizedKeysFile $ssh_dir/authorized_keys
AllowUsers $user
AuthenticationMethods publickey
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
# The key files sit in the temporary folder, whose parent anyone may write to.
StrictModes no
PidFile none
X11Forwarding no
AllowTcpForwarding no
PrintMotd no
SetEnv HOME=$work/hosts/$1 PATH=$work/bin:/usr/local/bin:/usr/bin:/bin RECIPE_HOST=$1
# Every host logs in to this user's one home folder; each starts in its own instead.
ForceCommand cd "\$HOME" && exec "\$SHELL" -c "\$SSH_ORIGINAL_COMMAND"
EOF
  "$sshd" -t -f "$ssh_dir/sshd-$1.conf" || fail "sshd refuses its config for host $1"
}

# A port free on the hosts' addresses and unanswered on host-down's; another is tried when one is taken.
port=""
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  candidate=$((20000 + RANDOM % 40000))
  if (exec 3<> "/dev/tcp/127.0.0.4/$candidate") 2> /dev/null; then continue; fi
  for h in a b; do
    write_sshd_config "$h" "127.0.0.$([ "$h" = a ] && echo 2 || echo 3)" "$candidate"
    : > "$ssh_dir/sshd-$h.log"
    "$sshd" -D -f "$ssh_dir/sshd-$h.conf" -E "$ssh_dir/sshd-$h.log" &
    sshd_pids+=($!)
    echo $! > "$work/hosts/$h.pid"
  done
  up=0
  for _ in $(seq 100); do
    up=$(cat "$ssh_dir"/sshd-a.log "$ssh_dir"/sshd-b.log | grep -c 'Server listening' || true)
    [ "$up" = 2 ] && break
    kill -0 "${sshd_pids[0]}" 2> /dev/null && kill -0 "${sshd_pids[1]}" 2> /dev/null || break
    sleep 0.1
  done
  if [ "$up" = 2 ]; then
    port=$candidate
    break
  fi
  stop_hosts
done
[ -n "$port" ] || fail "no free port for the test's sshd after ten tries"

# The client's own config (-F: ~/.ssh and the system's config stay unread), and the hosts' key.
cat > "$ssh_dir/config" << EOF
Host host-a
  HostName 127.0.0.2
Host host-b
  HostName 127.0.0.3
Host host-down
  HostName 127.0.0.4
Host *
  Port $port
  User $user
  IdentityFile $ssh_dir/user_key
  IdentitiesOnly yes
  IdentityAgent none
  UserKnownHostsFile $ssh_dir/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
  ConnectTimeout 5
EOF
echo "[127.0.0.2]:$port,[127.0.0.3]:$port $(cut -d' ' -f1-2 "$ssh_dir/host_key.pub")" > "$ssh_dir/known_hosts"
ssh_cmd="ssh -F $ssh_dir/config"
for h in a b; do
  [ "$($ssh_cmd "host-$h" 'echo "$PWD $(command -v tarmeno)"')" = "$work/hosts/$h $work/bin/tarmeno" ] \
    || fail "host-$h does not log in to its own folder with tarmeno on its PATH"
done

# ---- The batch -------------------------------------------------------------------------------------------

if [ "$mode" = resume ]; then count=20; else count=12; fi
make_batch "$count" 2
cd "$work/batch"
printf '2/host-a\n2/host-b\n2/host-down\n' > hosts.txt
# What the batch should come to: every file leveled in one go, on this machine.
"$tarmeno" --quiet --preset podcast -o ref in/*.wav > /dev/null 2>&1 || true
[ "$(find ref -name '*.wav' | wc -l)" = "$count" ] || fail "the reference run did not level $count files"

# The recipe as docs/command-line.md gives it, with the test's ssh config; a guard ends a run that hangs. It
# runs in the background so that a signal to the test is handled at once, not after the run.
recipe() {
  local status=0
  timeout -k 10 300 bash -c 'echo $$ > "$0"; exec "$@"' "$work/parallel.pid" \
    parallel --ssh "$ssh_cmd" --sshloginfile hosts.txt --retries 3 --halt never "$@" &
  recipe_pid=$!
  wait "$recipe_pid" || status=$?
  recipe_pid=""
  return "$status"
}

# NAMES, and only they, in out/, each with the bytes of the reference.
check_outputs() {
  local name extra
  for name in "$@"; do
    cmp -s "out/$name" "ref/$name" || fail "out/$name is missing or differs from a run in one go"
  done
  extra=$(find out -type f | sed 's|^out/||' | sort | comm -23 - <(printf '%s\n' "$@" | sort))
  [ -z "$extra" ] || fail "out/ holds files it should not: $extra"
}

# The joined report: every file once, COUNT leveled, the file that is not audio refused.
check_report() {
  join_reports reports.jsonl report.json
  [ "$(jq '.files | length' report.json)" = $((count + 1)) ] || fail "expected $((count + 1)) files in the report"
  [ "$(jq '.succeeded' report.json)" = "$count" ] || fail "expected $count leveled files"
  jq -e '.failed == 1 and ([.files[] | select(.ok | not) | .input | endswith("/notes.wav")] == [true])' \
    report.json > /dev/null || fail "expected notes.wav, and only it, refused"
}

leveled=()
for ((i = 1; i <= count; i++)); do leveled+=("$(printf 'take%02d.wav' "$i")"); done

if [ "$mode" = shared ] || [ "$mode" = transfer ]; then
  if [ "$mode" = shared ]; then
    mkdir out
    recipe "tarmeno --quiet --json --preset podcast {} $work/batch/out/{/} || [ \$? = 1 ]" \
      ::: "$work"/batch/in/*.wav > reports.jsonl 2> errors.txt || true
    where="$work/batch/in/"
  else
    recipe --workdir ... --transferfile {} --return out/{/} --cleanup \
      'tarmeno --quiet --json --preset podcast -o out {} || [ $? = 1 ]' ::: in/*.wav > reports.jsonl 2> errors.txt \
      || true
    where="$work/hosts/"
  fi
  check_report
  check_outputs "${leveled[@]}"
  # Each file ran once, on a host that is up (one that is down takes no login, so no run is noted for it):
  # the refusal of the file that is not audio is an answer, not tried again elsewhere.
  for name in "${leveled[@]}" notes.wav; do
    [ "$(grep -c "^start .* $name\$" "$work/runs.log")" = 1 ] || fail "$name did not run exactly once"
    status=0
    [ "$name" = notes.wav ] && status=1
    grep -q "^end [ab] $status $name\$" "$work/runs.log" || fail "$name did not end with status $status"
  done
  # parallel gives each host its two slots at the start, so both hosts level files.
  for h in a b; do grep -q "^end $h 0 " "$work/runs.log" || fail "host-$h leveled nothing"; done
  # Shared: each host read the files where they sit. Sent: each read its own copy.
  jq -e --arg w "$where" '[.files[] | .input | startswith($w)] | all' report.json > /dev/null \
    || fail "a file was read from elsewhere than $where"
  left=$(find "$work/hosts/a" "$work/hosts/b" -type f -o -type l)
  [ -z "$left" ] || fail "files left on the hosts: $left"
  echo "parallel-recipe ($mode): $count leveled on host-a and host-b, host-down skipped, 1 refused, one report"
  exit 0
fi

# ---- resume: a long batch, stopped and resumed -----------------------------------------------------------

mkdir out
printf '%s\n' "$work"/batch/in/*.wav > batch.txt
# The host of the 3rd run goes down; the batch stops as the 9th run starts.
touch "$work/faults/lose-host/3" "$work/faults/stop-batch/9"
archive() {
  recipe --joblog jobs.log --resume-failed \
    "tarmeno --quiet --json --preset podcast --force {} $work/batch/out/{/} || [ \$? = 1 ]" :::: batch.txt \
    >> reports.jsonl
}
archive 2> errors-1.txt || true
# A job cut off by the stop may run on until its host notices the dropped connection; the resumed run
# starts once all have ended, so that the run log tells the two runs apart.
for pid in $(awk '$1 == "start" || $1 == "orphan" { print $3 }' "$work/runs.log"); do
  for _ in $(seq 300); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2> /dev/null && fail "a run cut off by the stop (process $pid) did not end"
done
cut_off=$(awk '$1 == "orphan" { print $4 }' "$work/runs.log")
[ -n "$cut_off" ] && [ -f "out/$cut_off" ] || fail "the file cut off by the stop ($cut_off) was not finished on its host"
lost=$(awk '$1 == "start" && ++n == 3 { print $2 }' "$work/runs.log")
[ -n "$lost" ] && ! $ssh_cmd "host-$lost" true 2> /dev/null || fail "the host of the third run was not lost"
# batch.txt's line numbers are parallel's job numbers.
done_first=$(awk -F'\t' 'NR > 1 && $7 == 0 { print $1 }' jobs.log | sort -n)
[ "$(echo "$done_first" | grep -c .)" -le "$count" ] || fail "the first run was not stopped part-way"
echo "resumed" >> "$work/runs.log"

archive 2> errors-2.txt || true
check_report
check_outputs "${leveled[@]}"
[ -z "$(find out -name '*.tmp')" ] || fail "a stopped run's temporary file is left in out/"
# Every file ends with one successful entry in the job log, and the resumed run left the files done before
# the stop alone.
for ((seq = 1; seq <= count + 1; seq++)); do
  [ "$(awk -F'\t' -v s="$seq" 'NR > 1 && $1 == s && $7 == 0' jobs.log | wc -l)" = 1 ] \
    || fail "job $seq ($(sed -n "${seq}p" batch.txt)) is not logged done exactly once"
done
for seq in $done_first; do
  name=$(sed -n "${seq}p" batch.txt)
  name=${name##*/}
  if sed '1,/^resumed$/d' "$work/runs.log" | grep -q " $name\$"; then
    fail "$name was done before the stop, yet leveled again"
  fi
done
rerun=$(sed '1,/^resumed$/d' "$work/runs.log" | grep -c '^end [ab] 0 ' || true)
echo "parallel-recipe (resume): host-$lost lost at the 3rd run, stopped at the 9th with" \
  "$(echo "$done_first" | grep -c .) of $((count + 1)) files done and $cut_off cut off; resumed: $rerun" \
  "leveled, all $count as in one go, one report"
