#!/bin/bash
# Start-up of qvlua to the first line of a script, beside the stock lua5.2
# interpreter running the same script. Both are timed as whole processes.
# Usage: bench/qvlua-startup.sh [path/to/qvlua] [runs]
set -euo pipefail
qvlua=${1:-build/bin/qvlua}
runs=${2:-200}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# The first line ends the run: everything before it is start-up.
echo 'os.exit(0)' > "$dir/first.lua"

time_runs() {
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; ++i)); do "$@" >/dev/null 2>&1; done
  end=$(date +%s%N)
  echo "$(( (end - start) / runs / 1000 )) us per run: $*"
}

export QV_LUA_PATH=$dir
time_runs "$qvlua" "$dir/first.lua"
time_runs lua5.2 "$dir/first.lua"
