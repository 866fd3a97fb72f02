#!/usr/bin/env bash
# A fault campaign through tools/slurm/submit-fuzz.sh on a Slurm cluster of one machine
# (Debian's slurm-wlm and munge, started here under this user, in a scratch directory
# with ports of their own, and stopped at the end): the merged report and results file
# must be exactly the local, unsharded run's. Exit 77 (skipped, the reason on stdout)
# only when the daemons are missing or cannot start here.
#
#   slurm_campaign.sh LINKSIM RECEIVER_IMAGE SOURCE_DIR SCRATCH_DIR
set -euo pipefail
linksim=$1 image=$2 source=$3 scratch=$4
cases=56 seed=3 shards=4  # four cases of each family

skip() { echo "SKIPPED: $*"; exit 77; }
for tool in munged mungekey slurmctld slurmd sbatch sinfo; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || skip "$tool is not installed (slurm-wlm, munge)"
done
export PATH="$PATH:/usr/sbin"

d="$scratch/slurm.$$"
rm -rf "$d"
mkdir -p "$d"/{state,spool,log,fuzz} "$d/munge"
chmod 700 "$d/munge"
# The daemons this script started, by the pids they wrote, each waited for (up to 10 s).
stop() {
  local f pid
  for f in "$d/slurmd.pid" "$d/slurmctld.pid" "$d/munge/munged.pid"; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    kill "$pid" 2>/dev/null || continue
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  done
}
trap stop EXIT
logs() { tail -n 20 "$d"/log/*.log 2>/dev/null || true; }

mungekey -c -k "$d/munge/munge.key" >/dev/null 2>&1 || skip "mungekey cannot create a key"
munged -f --socket="$d/munge/sock" --key-file="$d/munge/munge.key" --log-file="$d/log/munged.log" \
  --pid-file="$d/munge/munged.pid" --seed-file="$d/munge/seed" >/dev/null 2>&1 || { logs; skip "munged does not start"; }

# Two free TCP ports in the unprivileged range (other test runs may hold some).
free_port() {
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 20000))
    ss -Hltn "sport = :$p" 2>/dev/null | grep -q . || { echo "$p"; return; }
  done
  echo 0
}
ctld_port=$(free_port) slurmd_port=$(free_port)
host=$(hostname -s)
cpus=$(nproc)
((cpus > 4)) && cpus=4
cat >"$d/slurm.conf" <<END
ClusterName=linkbench
SlurmctldHost=$host(127.0.0.1)
SlurmUser=$(id -un)
SlurmdUser=$(id -un)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
AuthType=auth/munge
AuthInfo=socket=$d/munge/sock
CredType=cred/munge
StateSaveLocation=$d/state
SlurmdSpoolDir=$d/spool
SlurmctldPidFile=$d/slurmctld.pid
SlurmdPidFile=$d/slurmd.pid
SlurmctldLogFile=$d/log/slurmctld.log
SlurmdLogFile=$d/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/builtin
MpiDefault=none
ReturnToService=2
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=fuzz Nodes=ALL Default=YES MaxTime=INFINITE State=UP
END
export SLURM_CONF="$d/slurm.conf"
slurmctld -c -f "$SLURM_CONF" >/dev/null 2>&1 || { logs; skip "slurmctld does not start"; }
slurmd -f "$SLURM_CONF" >/dev/null 2>&1 || { logs; skip "slurmd does not start"; }
for _ in $(seq 60); do
  [ "$(sinfo -h -o %t 2>/dev/null)" = idle ] && break
  sleep 0.5
done
[ "$(sinfo -h -o %t 2>/dev/null)" = idle ] || { logs; skip "the node never became idle: $(sinfo -h -o '%t %E' 2>&1)"; }

# The campaign on the cluster, and the same campaign run here in one piece.
status=0
LINKSIM="$linksim" timeout 300 "$source/tools/slurm/submit-fuzz.sh" --wait "$image" "$cases" "$seed" "$shards" \
  "$d/fuzz" >/dev/null || status=$?
"$linksim" fuzz --rx "$image" --cases "$cases" --seed "$seed" --out "$d/local.jsonl" >"$d/local.txt" 2>/dev/null || true

fail() { echo "FAILED: $*"; logs; exit 1; }
[ "$status" -eq 0 ] || fail "the merge job ended with status $status: $(cat "$d/fuzz/report.txt" 2>/dev/null)"
for k in $(seq "$shards"); do
  [ -s "$d/fuzz/shard-$k.jsonl" ] || fail "array task $k left no results"
done
cmp -s "$d/fuzz/report.txt" "$d/local.txt" ||
  fail "the merged report differs from the local run's: $(diff "$d/fuzz/report.txt" "$d/local.txt" | head -20)"
cmp -s "$d/fuzz/campaign.jsonl" "$d/local.jsonl" || fail "the merged results file differs from the local run's"
grep -q "nothing found" "$d/local.txt" || fail "the local run found something: $(cat "$d/local.txt")"
echo "PASSED: $shards array tasks on $host, merged report and results equal to the local run's"
stop
trap - EXIT
rm -rf "$d"
