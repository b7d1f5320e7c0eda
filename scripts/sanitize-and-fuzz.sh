#!/usr/bin/env bash
# Runs after the main test run: the test suite under ASan+UBSan but for the slowest system cases,
# the concurrency tests (the cluster cases included) under TSan, and every fuzz target for a
# bounded time on its corpus. Exits non-zero on any failure.
#
# Environment: VELLGARD_SANITIZE_BUILD_ROOT (default build), VELLGARD_FUZZ_SECONDS (default 30),
# VELLGARD_SANITIZE_STEPS (default "asan tsan fuzz"), VELLGARD_SANITIZE_DRY=1 (only lists the
# tests each sanitizer step would run, from builds configured before).
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_ROOT=${VELLGARD_SANITIZE_BUILD_ROOT:-build}
FUZZ_SECONDS=${VELLGARD_FUZZ_SECONDS:-30}
STEPS=${VELLGARD_SANITIZE_STEPS:-asan tsan fuzz}
JOBS=$(nproc)
FUZZ_TARGETS=(fuzz_cookies fuzz_rfc3339 fuzz_iso_duration fuzz_config fuzz_decision fuzz_nats_reply fuzz_http_rules
    fuzz_site_access)
TSAN_LABELS='nats|http|blackbox|faults'
# The cluster cases and the soak, the slowest, are not run under ASan: the cluster cases run
# plain and under TSan, the soak plain only.
ASAN_EXCLUDE_LABELS='cluster|soak'
# The soak's load is shortened under TSan and still too slow to run at all: with a 30-second load
# the TSan build had not finished after 8 minutes (its time-out is 3), on a loaded 2-core machine.
SOAK_SECONDS=30
TSAN_EXCLUDE='^faults\.soak$'
DRY=${VELLGARD_SANITIZE_DRY:-0}

# Reports also go to files: a service that a black-box case stops after its checks would otherwise
# leave its report only in a log nobody reads.
REPORTS="$ROOT/$BUILD_ROOT/sanitizer-reports"
[[ $BUILD_ROOT = /* ]] && REPORTS="$BUILD_ROOT/sanitizer-reports"
SAN_COMMON="log_path=$REPORTS/report:log_exe_name=1"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_init_order=1:$SAN_COMMON"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:$SAN_COMMON"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp:$SAN_COMMON"

SUMMARY=()
FAILED=0
START=$SECONDS

# step NAME COMMAND...: runs the command, records its result and time.
step() {
    local name=$1 begin=$SECONDS result=ok
    shift
    echo "==> $name"
    if ! "$@"; then
        result=FAILED
        FAILED=1
    fi
    SUMMARY+=("$(printf '%-26s %-7s %5ss' "$name" "$result" $((SECONDS - begin)))")
}

configure_and_build() {  # DIR CMAKE_ARGS... [-- TARGETS...]
    local dir=$1
    shift
    local args=() targets=()
    while (($#)) && [[ $1 != -- ]]; do args+=("$1"); shift; done
    (($#)) && shift
    targets=("$@")
    cmake -S . -B "$dir" "${args[@]}" >/dev/null || return 1
    if ((${#targets[@]})); then
        cmake --build "$dir" -j"$JOBS" --target "${targets[@]}"
    else
        cmake --build "$dir" -j"$JOBS"
    fi
}

# TSan needs a memory layout that some kernels (high mmap_rnd_bits) break; run without address
# randomisation there.
TSAN_WRAP=()
tsan_probe() {
    local probe
    probe=$(mktemp -d)
    printf '#include <thread>\nint main(){int x=0;std::thread t([&]{x=1;});t.join();return x-1;}\n' >"$probe/p.cpp"
    c++ -fsanitize=thread "$probe/p.cpp" -o "$probe/p" -pthread || { rm -rf "$probe"; return 1; }
    if ! TSAN_OPTIONS= "$probe/p" >"$probe/out" 2>&1; then
        if grep -q "unexpected memory mapping" "$probe/out" && TSAN_OPTIONS= setarch "$(uname -m)" -R "$probe/p"; then
            TSAN_WRAP=(setarch "$(uname -m)" -R)
            echo "TSan: running without address randomisation"
        else
            cat "$probe/out"
            rm -rf "$probe"
            return 1
        fi
    fi
    rm -rf "$probe"
}

# No report file may be left, whatever the tests said.
check_reports() {  # PREFIX
    local files
    files=$(find "$REPORTS" -type f -name 'report*' 2>/dev/null)
    [[ -z $files ]] && return 0
    echo "$1: sanitizer reports:"
    for f in $files; do
        echo "--- $f"
        head -n 60 "$f"
    done
    return 1
}

# The test selection of each step, as ctest lists it.
ASAN_SELECT=(-LE "$ASAN_EXCLUDE_LABELS")
TSAN_SELECT=(-L "$TSAN_LABELS" -E "$TSAN_EXCLUDE")
list_selection() {  # DIR SELECTION...
    local dir=$1
    shift
    [[ -f $dir/CTestTestfile.cmake ]] || { echo "$dir: not configured"; return 1; }
    (cd "$dir" && ctest -N "$@")
}

run_asan() {
    ((DRY)) && { list_selection "$BUILD_ROOT/asan" "${ASAN_SELECT[@]}"; return; }
    configure_and_build "$BUILD_ROOT/asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLGARD_SANITIZE=address -DVELLGARD_WERROR=ON \
        -DVELLGARD_SOAK_SECONDS="$SOAK_SECONDS" || return 1
    rm -rf "$REPORTS" && mkdir -p "$REPORTS"
    local rc=0
    (cd "$BUILD_ROOT/asan" && ctest --output-on-failure -j"$JOBS" --timeout 600 "${ASAN_SELECT[@]}") || rc=1
    check_reports "ASan+UBSan" || rc=1
    return $rc
}

run_tsan() {
    ((DRY)) && { list_selection "$BUILD_ROOT/tsan" "${TSAN_SELECT[@]}"; return; }
    tsan_probe || return 1
    "${TSAN_WRAP[@]}" cmake -S . -B "$BUILD_ROOT/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLGARD_SANITIZE=thread -DVELLGARD_WERROR=ON \
        -DVELLGARD_SOAK_SECONDS="$SOAK_SECONDS" >/dev/null || return 1
    "${TSAN_WRAP[@]}" cmake --build "$BUILD_ROOT/tsan" -j"$JOBS" || return 1
    rm -rf "$REPORTS" && mkdir -p "$REPORTS"
    local rc=0
    (cd "$BUILD_ROOT/tsan" &&
        "${TSAN_WRAP[@]}" ctest --output-on-failure -j"$JOBS" --timeout 600 "${TSAN_SELECT[@]}") || rc=1
    check_reports "TSan" || rc=1
    return $rc
}

FUZZ_FIGURES=()
run_fuzz_target() {  # TARGET
    local target=$1 dir="$BUILD_ROOT/fuzz" log rc
    local work="$dir/run/$target"
    rm -rf "$work"
    mkdir -p "$work/new" "$work/artifacts"
    log="$work/log.txt"
    # New inputs go to the scratch directory first on the line; the kept corpus is only read.
    # Reports to the fuzzer's own log, next to the input that caused them.
    ASAN_OPTIONS="halt_on_error=1:detect_leaks=1" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
        "$dir/fuzz/$target" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -timeout=10 -detect_leaks=1 \
        -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/new" "fuzz/corpus/$target" >"$log" 2>&1
    rc=$?
    local done_line execs
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 | sed -E 's/^#[0-9]+[[:space:]]+DONE[[:space:]]+//; s/ +lim:.*//; s/ exec\/s:.*//')
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    FUZZ_FIGURES+=("$(printf '%-18s rc=%-3s execs=%-9s %s' "$target" "$rc" "${execs:-?}" "${done_line:-}")")
    if ((rc != 0)); then
        grep -E 'ERROR|SUMMARY|runtime error|check failed|Test unit written' "$log" | head -n 20
        echo "(full log: $log)"
        return 1
    fi
}

run_fuzz() {
    CC=clang CXX=clang++ configure_and_build "$BUILD_ROOT/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLGARD_FUZZ=ON -DVELLGARD_WERROR=ON \
        -DVELLGARD_TESTS=OFF -- "${FUZZ_TARGETS[@]}" || return 1
    local failed=0
    for target in "${FUZZ_TARGETS[@]}"; do
        run_fuzz_target "$target" || failed=1
    done
    return $failed
}

for s in $STEPS; do
    case $s in
        asan) step "ASan+UBSan: all but $ASAN_EXCLUDE_LABELS" run_asan ;;
        tsan) step "TSan: $TSAN_LABELS" run_tsan ;;
        fuzz) ((DRY)) || step "fuzz: ${FUZZ_SECONDS}s per target" run_fuzz ;;
        *) echo "unknown step $s" >&2; exit 2 ;;
    esac
done

echo
echo "==== sanitizers and fuzzing ===="
printf '%s\n' "${SUMMARY[@]}"
if ((${#FUZZ_FIGURES[@]})); then
    echo "---- fuzz runs"
    printf '%s\n' "${FUZZ_FIGURES[@]}"
fi
echo "total: $((SECONDS - START))s"
if ((FAILED)); then
    echo "RESULT: FAILED"
    exit 1
fi
echo "RESULT: ok"
