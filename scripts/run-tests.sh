#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test. CI runs exactly this.
#
#   build/           the normal build: all tests
#   build-sanitize/  AddressSanitizer + UndefinedBehaviorSanitizer: the tests labelled
#                    "sanitize" (threads, shared state, parsers of outside input)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

./scripts/install-dependencies.sh

jobs=$(nproc)
configure() { cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${@:2}" >/dev/null; }

configure build-sanitize -DPELVANA_SANITIZE=ON -DPELVANA_BUILD_BENCHMARKS=OFF
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize -L sanitize --output-on-failure -j "$jobs" --no-tests=ignore

configure build
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
