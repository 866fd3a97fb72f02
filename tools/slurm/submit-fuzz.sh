#!/bin/sh
# A fault campaign across a Slurm cluster: SHARDS array tasks of fuzz.sbatch, then, once
# every task has ended (however it ended), fuzz-merge.sbatch, which merges their results
# into DIR/campaign.jsonl and the campaign's report into DIR/report.txt; the merge job's exit
# status is the campaign's verdict (linksim fuzz --merge). Prints the merge job's id.
#
#   tools/slurm/submit-fuzz.sh [--wait] IMAGE CASES SEED SHARDS DIR
#
# --wait returns only when the merge job has ended, with its exit status. Paths must be
# reachable from every node (a shared file system); LINKSIM names the program
# (default: linksim on the PATH). Extra sbatch options go in SBATCH_* variables (sbatch
# reads SBATCH_PARTITION, SBATCH_ACCOUNT, ... itself).
set -eu
wait=""
if [ "${1:-}" = "--wait" ]; then
  wait="--wait"
  shift
fi
if [ $# -ne 5 ]; then
  echo "usage: submit-fuzz.sh [--wait] IMAGE CASES SEED SHARDS DIR" >&2
  exit 2
fi
image=$1 cases=$2 seed=$3 shards=$4 dir=$5
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
rm -f "$dir"/shard-*.jsonl
array=$(sbatch --parsable --array="1-$shards" --output="$dir/shard-%a.txt" \
  "$here/fuzz.sbatch" "$image" "$cases" "$seed" "$dir")
array=${array%%;*}  # "id;cluster" on a multi-cluster set-up
exec sbatch --parsable $wait --dependency="afterany:$array" --output="$dir/report.txt" \
  "$here/fuzz-merge.sbatch" "$dir"
