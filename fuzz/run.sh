#!/bin/bash
# Builds the libFuzzer targets and runs each of them for a bounded time on a
# copy of its seed corpus (the seeds in the tree are never rewritten).
#
#   fuzz/run.sh [SECONDS]        default 60 seconds per target
#
# The targets run side by side.  Prints the number of executions of each,
# and exits non-zero when any of them finds something; the inputs that did
# it are kept under the build directory's fuzz-findings/.
# KESTUL_FUZZ_BUILD names the build directory (default build-fuzz),
# KESTUL_FUZZ_CXX the compiler (default clang++).
set -euo pipefail

seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
	echo "usage: $0 [seconds]" >&2
	exit 2
fi

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${KESTUL_FUZZ_BUILD:-$repo/build-fuzz}
targets=(fuzz_mode fuzz_strtonum fuzz_line_buffer)

CXX=${KESTUL_FUZZ_CXX:-clang++} cmake -S "$repo" -B "$build" -G Ninja \
	-DKESTUL_FUZZ=ON -DKESTUL_TESTS=OFF >/dev/null
ninja -C "$build" "${targets[@]}" >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/kestul-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

declare -A pids
for t in "${targets[@]}"; do
	mkdir -p "$work/$t/artifacts"
	cp -R "$repo/fuzz/corpus/$t" "$work/$t/corpus"
	extra=()
	# A line longer than the 4096-byte buffer needs inputs well past
	# libFuzzer's default length limit.
	[[ $t == fuzz_line_buffer ]] && extra=(-max_len=20000)
	"$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
		-artifact_prefix="$work/$t/artifacts/" "${extra[@]}" "$work/$t/corpus" \
		>"$work/$t/log" 2>&1 &
	pids[$t]=$!
done

failed=0
for t in "${targets[@]}"; do
	status=0
	wait "${pids[$t]}" || status=$?
	runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t/log" | tail -n 1)
	if [[ $status -ne 0 ]] || [[ -n $(ls -A "$work/$t/artifacts") ]]; then
		failed=1
		mkdir -p "$build/fuzz-findings/$t"
		cp -R "$work/$t/artifacts/." "$build/fuzz-findings/$t/"
		echo "$t: FAILED (status $status) after ${runs:-?} executions; inputs in $build/fuzz-findings/$t" >&2
		tail -n 40 "$work/$t/log" >&2
	else
		echo "$t: ${runs:-?} executions in $seconds s"
	fi
done
exit "$failed"
