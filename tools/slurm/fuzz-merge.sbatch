#!/bin/sh
# The merge of a campaign's shards (fuzz.sbatch's results in DIR) into DIR/campaign.jsonl,
# the campaign's report on the job's output; its exit status is the campaign's verdict.
#
#   sbatch --dependency=afterany:ARRAY_JOB tools/slurm/fuzz-merge.sbatch DIR
#SBATCH --job-name=linksim-fuzz-merge
#SBATCH --cpus-per-task=1
set -eu
if [ $# -ne 1 ]; then
  echo "usage: sbatch fuzz-merge.sbatch DIR" >&2
  exit 2
fi
dir=$1
exec "${LINKSIM:-linksim}" fuzz --merge "$dir"/shard-*.jsonl --out "$dir/campaign.jsonl"
