# Sourced by the build scripts. Every one of them configures its folder through
# vantrel_configure, which states every cache option the build depends on: CMake keeps
# what an earlier run set (Release from a demo, warnings as errors from CI), so an option
# left unsaid would carry over and the same script would build differently. The program
# users build (the demo's, the viewer's) has no test hooks; scripts/test.sh turns them on,
# which recompiles only the files that hold one.
#   vantrel_configure DIR [-DOPTION=VALUE ...]   the options given replace the defaults

vantrel_configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_WERROR=OFF -DVANTREL_SANITIZE=OFF \
    -DVANTREL_BENCH=ON -DVANTREL_FUZZ=OFF -DVANTREL_TEST_HOOKS=OFF "$@"
}

# Parallel jobs for building and testing: VANTREL_JOBS, or one per processor.
vantrel_jobs() { echo "${VANTREL_JOBS:-$(nproc)}"; }
