#!/bin/sh
# One shard of a fault campaign as a task of a Slurm job array: task K of M runs the
# cases whose index modulo M is K-1 and writes them to DIR/shard-K.jsonl (its report to
# the task's output). submit-fuzz.sh submits the array and the merge after it.
#
#   sbatch --array=1-64 tools/slurm/fuzz.sbatch IMAGE CASES SEED DIR
#
# LINKSIM names the program (default: linksim on the PATH); sbatch passes the
# environment on to the task.
#SBATCH --job-name=linksim-fuzz
#SBATCH --cpus-per-task=1
#SBATCH --output=slurm-fuzz-%A_%a.out
set -eu
if [ $# -ne 4 ] || [ -z "${SLURM_ARRAY_TASK_ID:-}" ]; then
  echo "usage: sbatch --array=1-M fuzz.sbatch IMAGE CASES SEED DIR (a task of a job array)" >&2
  exit 2
fi
image=$1 cases=$2 seed=$3 dir=$4
exec "${LINKSIM:-linksim}" fuzz --rx "$image" --cases "$cases" --seed "$seed" \
  --shard "$SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT" --out "$dir/shard-$SLURM_ARRAY_TASK_ID.jsonl" \
  --fixtures "$dir/fixtures"
