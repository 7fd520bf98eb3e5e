#!/usr/bin/env bash
# Installs what is missing, builds vantrel and runs its demo on the built-in phantom.
# Arguments go to `vantrel demo` (e.g. --out DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target vantrel
exec build/cli/vantrel demo "$@"
