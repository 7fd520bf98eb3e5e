#!/usr/bin/env bash
# Installs what is missing, builds the desktop viewer and starts it.
# Arguments go to `vantrel-viewer` (e.g. --demo, or a DICOM file or folder).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target vantrel-viewer
exec build/viewer/vantrel-viewer "$@"
