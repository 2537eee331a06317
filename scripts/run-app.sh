#!/usr/bin/env bash
# Installs the dependencies, builds the restore utility and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

./scripts/install-dependencies.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target Pelvana -j "$(nproc)"

app=$(find build -type f -name 'Vell Pelvana' -perm -u+x | head -n 1)
if [ -z "${DISPLAY:-}" ]; then
    echo "No DISPLAY: starting the utility on a virtual display (xvfb-run)." >&2
    exec xvfb-run -a "$app"
fi
exec "$app"
