#!/bin/bash
# Start-up of qvlua to the first line of a script, beside the stock lua5.2
# interpreter running the same script. Both are timed as whole processes, one
# run at a time, alternating; printed are the minimum and the median of the
# runs, the ratio of the medians, and what the dynamic loader has to do for
# qvlua: shared libraries loaded, relocations processed, and the symbols
# libqvbase exports.
# Usage: bench/qvlua-startup.sh [path/to/qvlua] [runs]
# With JSON=1 the last line is the figures as one JSON object.
set -euo pipefail
qvlua=${1:-build/bin/qvlua}
runs=${2:-200}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# The first line ends the run: everything before it is start-up.
echo 'os.exit(0)' > "$dir/first.lua"
export QV_LUA_PATH=$dir

# Microseconds of one whole run, timed by the shell itself (no process of
# its own around it).
one_run() {
    local start=$EPOCHREALTIME
    "$@" >/dev/null 2>&1 || true
    local end=$EPOCHREALTIME
    echo $(( (${end/./} - ${start/./}) ))
}

"$qvlua" "$dir/first.lua" >/dev/null 2>&1 # warm the page cache
lua5.2 "$dir/first.lua" >/dev/null 2>&1
: > "$dir/qvlua.us"
: > "$dir/lua.us"
for ((i = 0; i < runs; ++i)); do
    one_run "$qvlua" "$dir/first.lua" >> "$dir/qvlua.us"
    one_run lua5.2 "$dir/first.lua" >> "$dir/lua.us"
done

# min median of a file of numbers
stats() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[1], v[int((NR + 1) / 2)] }'; }
read -r q_min q_med < <(stats "$dir/qvlua.us")
read -r l_min l_med < <(stats "$dir/lua.us")

libdir=$(dirname "$(readlink -f "$qvlua")")/../lib
libs=$(LD_TRACE_LOADED_OBJECTS=1 "$qvlua" | grep -c '=>\|ld-linux' || true)
relocs=$(LD_DEBUG=statistics "$qvlua" "$dir/first.lua" 2>&1 | awk '/final number of relocations:/ { n = $NF } END { print n + 0 }')
exported=$(nm -D --defined-only "$libdir"/libqvbase.so.0 | wc -l)

echo "qvlua:  min $q_min us, median $q_med us ($runs runs)"
echo "lua5.2: min $l_min us, median $l_med us"
echo "ratio of medians: $(awk -v a="$q_med" -v b="$l_med" 'BEGIN { printf "%.2f", a / b }')"
echo "qvlua loads $libs shared libraries and processes $relocs relocations; libqvbase exports $exported symbols"
if [ "${JSON:-0}" = 1 ]; then
    printf '{"qvlua_min_us": %d, "qvlua_median_us": %d, "lua_min_us": %d, "lua_median_us": %d, ' \
        "$q_min" "$q_med" "$l_min" "$l_med"
    printf '"shared_libraries": %d, "relocations": %d, "exported_symbols": %d}\n' "$libs" "$relocs" "$exported"
fi
