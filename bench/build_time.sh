#!/bin/sh
# Times a clean build of a whole source tree at -j2, in a temporary folder,
# beside a reference compile of one fixed file (bench/build_reference.cpp,
# the standard headers most of the tree includes) made in the same run with
# the same compiler and flags: the median of a few compiles before the
# build and a few after it. The ratio of the two is what to compare between
# trees on a shared machine whose speed changes; the slowest files follow,
# each compile timed by a launcher the build runs the compiler through.
#
# Usage: bench/build_time.sh [SOURCE_TREE] [BUILD_TYPE] [REFERENCE_RUNS]
#        (defaults: this tree, RelWithDebInfo (the tree's default), 3 before
#        and 3 after); NETCHECK_BENCH_SLOWEST=N lists N files (default 15).
set -eu
bench=$(cd "$(dirname "$0")" && pwd)
tree=$(cd "${1:-$bench/..}" && pwd)
type=${2:-RelWithDebInfo}
runs=${3:-3}
jobs=2

work=$(mktemp -d /tmp/build-time-XXXXXX)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }

# The compiler launcher: runs one compile and notes its seconds and object.
cat >"$work/timed" <<'LAUNCHER'
#!/bin/sh
begin=$(date +%s.%N)
"$@"
status=$?
object=-
previous=
for arg in "$@"; do
  [ "$previous" = -o ] && object=$arg
  previous=$arg
done
echo "$begin $(date +%s.%N) $object" >>"$(dirname "$0")/compile.times"
exit $status
LAUNCHER
chmod +x "$work/timed"

cmake -S "$tree" -B "$work/build" -DCMAKE_BUILD_TYPE="$type" \
      -DCMAKE_CXX_COMPILER_LAUNCHER="$work/timed" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; exit 1; }
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$work/build/CMakeCache.txt")
upper=$(echo "$type" | tr '[:lower:]' '[:upper:]')
flags=$(sed -n "s/^CMAKE_CXX_FLAGS_$upper:[A-Z]*=//p" "$work/build/CMakeCache.txt")

# Seconds of one reference compile, to the millisecond.
reference() {
  begin=$(now)
  # shellcheck disable=SC2086 # the flags are words
  "$cxx" -std=c++20 $flags -Wall -Wextra -Werror -c "$bench/build_reference.cpp" -o "$work/reference.o"
  echo "$begin $(now)" | awk '{ printf "%.3f\n", $2 - $1 }'
}

: >"$work/reference.times"
i=0
while [ "$i" -lt "$runs" ]; do reference >>"$work/reference.times"; i=$((i + 1)); done

start=$(now)
cmake --build "$work/build" -j "$jobs" >"$work/build.log" 2>&1 || { tail -50 "$work/build.log" >&2; exit 1; }
end=$(now)

i=0
while [ "$i" -lt "$runs" ]; do reference >>"$work/reference.times"; i=$((i + 1)); done

build=$(echo "$start $end" | awk '{ printf "%.1f", $2 - $1 }')
ref=$(sort -n "$work/reference.times" | awk '{ v[NR] = $1 } END {
  if (NR % 2) printf "%.3f", v[(NR + 1) / 2]; else printf "%.3f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }')

echo "tree:      $tree ($(git -C "$tree" rev-parse --short HEAD 2>/dev/null || echo '?'), $type, -j$jobs)"
echo "build:     $build s"
echo "reference: $ref s (median of $((2 * runs)): $(tr '\n' ' ' <"$work/reference.times"))"
echo "ratio:     $(echo "$build $ref" | awk '{ printf "%.1f", $1 / $2 }')"
echo "slowest compiles (s):"
awk '{ printf "%8.1f  %s\n", $2 - $1, $3 }' "$work/compile.times" | sed 's|CMakeFiles/[^/]*\.dir/||' |
  sort -rn | head -"${NETCHECK_BENCH_SLOWEST:-15}"
