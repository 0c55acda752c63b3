#!/usr/bin/env bash
# One shard of a campaign per task of a Slurm job array; options after the script's name are the
# campaign's:
#   sbatch tools/shards/slurm.sbatch --runs 10000 --seed 1
# --shard env takes K from SLURM_ARRAY_TASK_ID less SLURM_ARRAY_TASK_MIN (over
# SLURM_ARRAY_TASK_STEP) and M from SLURM_ARRAY_TASK_COUNT, so --array may start at 0 or 1, or
# step, but not list ids. Each task writes $RESULTS/shard-ID (RESULTS: results, on a file system
# every node shares). Once every task has ended, merge; a task that failed is named:
#   sbatch --dependency=afterany:JOBID --wrap 'boatsim campaign --merge results/shard-* --out results/all'
#SBATCH --job-name=boatsim-campaign
#SBATCH --array=0-7
#SBATCH --cpus-per-task=4
#SBATCH --output=boatsim-campaign-%A_%a.log
set -euo pipefail
boatsim=${BOATSIM:-boatsim}
results=${RESULTS:-results}
mkdir -p "$results"
# Exit 1 (runs that failed) still leaves a whole report; anything else fails the task.
"$boatsim" campaign --shard env --jobs "${SLURM_CPUS_PER_TASK:-1}" "$@" \
    --out "$results/shard-$SLURM_ARRAY_TASK_ID" || [ $? -eq 1 ]
