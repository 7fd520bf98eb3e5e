#!/usr/bin/env bash
# Installs what is missing, builds vantrel (build/cli/vantrel) and runs its demo on the
# built-in phantom. Arguments go to `vantrel demo`; a relative --out DIR is taken from the
# folder you run this from, like the default vantrel-demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
here=$PWD
cd "$root"
source scripts/configure.sh
bash scripts/install-deps.sh
vantrel_configure build >/dev/null
cmake --build build -j "$(vantrel_jobs)" --target vantrel
cd "$here"
exec "$root/build/cli/vantrel" demo "$@"
