#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test. CI runs exactly this.
#
#   build/           the normal build: everything, all tests
#   build-sanitize/  AddressSanitizer + UndefinedBehaviorSanitizer: only the test programs
#                    labelled "sanitize" (threads, shared state, parsers of outside input)
#   build-tsan/      ThreadSanitizer: only the test programs labelled "tsan" (engine threads,
#                    queues, listeners, smoother, the restore and download workers)
#   build-release/   Release, as a packager configures it: only the utility and its tools
#
# These trees are built for checking, not debugging: no debug information and unity batches
# (cmake/BuildOptions.cmake). At the end it prints the wall and CPU time of every phase, so each
# CI log shows where the time went (ARCHITECTURE.md, "Build and CI budget").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

./scripts/install-dependencies.sh

jobs=$(nproc)
# Many tests wait (time-outs, servers, the display), so the test run keeps a few more in flight
# than there are cores.
test_jobs=$(( jobs < 4 ? 4 : jobs ))

summary=()
report() {
    local status=$?
    if [ ${#summary[@]} -gt 0 ]; then
        echo
        echo "== Time per phase (wall s, CPU s = user + system of the phase's processes)"
        printf '%s\n' "${summary[@]}"
    fi
    return $status
}
trap report EXIT

# phase NAME COMMAND...: runs the command and records its wall and CPU time.
phase() {
    local name=$1; shift
    local start end before after
    start=$(date +%s.%N)
    before=$(child_cpu)
    "$@"
    end=$(date +%s.%N)
    after=$(child_cpu)
    summary+=("$(printf '%-22s %8.1f wall %9.1f CPU' "$name" "$(echo "$end - $start" | bc -l)" \
        "$(echo "$after - $before" | bc -l)")")
}
# CPU seconds (user + system) of this shell's finished children so far.
child_cpu() {
    local ticks
    ticks=$(getconf CLK_TCK)
    # Fields 16 and 17 of /proc/PID/stat: cutime and cstime of waited-for children.
    awk -v t="$ticks" '{ printf "%.2f", ($16 + $17) / t }' "/proc/$$/stat"
}

configure() {
    cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DPELVANA_DEBUG_INFO=OFF -DPELVANA_UNITY_BUILD=ON "${@:2}" >/dev/null
}

phase "configure normal" configure build -DPELVANA_TEST_CODE_O1=ON -DPELVANA_WARNINGS_AS_ERRORS=ON
phase "build normal" cmake --build build -j "$jobs"
phase "test normal" ctest --test-dir build --output-on-failure -j "$test_jobs"

# The benchmark script's quick check: every comparison still finds the benchmarks it reads,
# under their names and with their fields, and prints its figure (no goal judged).
phase "benchmarks quick" ./scripts/run-benchmarks.sh --quick build

# The utility in Release. Build types differ in flags the other trees never see (the
# framework's helper targets add some to Release only); a flag that breaks one of them must
# fail here, not at a packager's. The framework's modules and the generated messages come from
# the normal tree (the same sources; the utility's own code is compiled and linked with
# Release's flags), so the phase costs the utility's own libraries, core::platform (which the
# shell links) and the links (ARCHITECTURE.md, "Build and CI budget").
phase "configure release" cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPELVANA_UNITY_BUILD=ON -DPELVANA_BUILD_TESTS=OFF -DPELVANA_BUILD_BENCHMARKS=OFF \
    -DPELVANA_MESSAGES_FROM="$root/build" -DPELVANA_JUCE_FROM="$root/build" >/dev/null
phase "build release" cmake --build build-release --target Pelvana pelvana-restore -j "$jobs"

# The sanitizer trees use the normal tree's generated messages (compiled uninstrumented, with
# the same definitions, in every tree) instead of compiling their own; the ASan/UBSan tree also
# its JUCE modules. The ThreadSanitizer tree compiles the modules instrumented
# (cmake/JuceModules.cmake).
messages=(-DPELVANA_MESSAGES_FROM="$root/build")

phase "configure sanitize" configure build-sanitize -DPELVANA_SANITIZE=address \
    -DPELVANA_TEST_LABEL=sanitize -DPELVANA_BUILD_BENCHMARKS=OFF "${messages[@]}" \
    -DPELVANA_JUCE_FROM="$root/build"
phase "build sanitize" cmake --build build-sanitize --target pelvana_test_programs -j "$jobs"
phase "test sanitize" ctest --test-dir build-sanitize -L sanitize --output-on-failure \
    -j "$test_jobs" --no-tests=ignore

# (An empty PELVANA_JUCE_FROM also clears the value a tree configured by an older script kept.)
phase "configure tsan" configure build-tsan -DPELVANA_SANITIZE=thread \
    -DPELVANA_TEST_LABEL=tsan -DPELVANA_BUILD_BENCHMARKS=OFF "${messages[@]}" -DPELVANA_JUCE_FROM=
phase "build tsan" cmake --build build-tsan --target pelvana_test_programs -j "$jobs"
phase "test tsan" ctest --test-dir build-tsan -L tsan --output-on-failure \
    -j "$test_jobs" --no-tests=ignore
