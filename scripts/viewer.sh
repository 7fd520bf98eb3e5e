#!/usr/bin/env bash
# Installs what is missing, builds the desktop viewer (build/viewer/vantrel-viewer) and
# starts it. Arguments go to `vantrel-viewer` (e.g. --demo, or a DICOM file or folder,
# taken from the folder you run this from).
set -euo pipefail
# Qt would abort deep inside its start-up without a display; say so before building.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "viewer: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): run it in a desktop session, or under xvfb-run" >&2
  exit 1
fi
root=$(cd "$(dirname "$0")/.." && pwd)
here=$PWD
cd "$root"
source scripts/configure.sh
bash scripts/install-deps.sh
vantrel_configure build >/dev/null
cmake --build build -j "$(vantrel_jobs)" --target vantrel-viewer
cd "$here"
exec "$root/build/viewer/vantrel-viewer" "$@"
