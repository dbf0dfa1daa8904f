# shellcheck shell=bash
# Sourced by scripts/test and scripts/release-test: how many tests each
# ctest run starts side by side.
#
# set_test_jobs: sets test_jobs to CTEST_PARALLEL_LEVEL when that is set (on
# a machine shared with others, the caller's share of its cores), else to
# the CPUs this process may run on (nproc, which follows its affinity:
# taskset or a container's cpuset bound it as well), at least 2. A share the
# caller set bounds each build as well, those the scripts run and those the
# tests run (CMAKE_BUILD_PARALLEL_LEVEL, unless that is set itself);
# otherwise a build takes its own default.
set_test_jobs() {
  if [ -n "${CTEST_PARALLEL_LEVEL:-}" ]; then
    [[ $CTEST_PARALLEL_LEVEL =~ ^[1-9][0-9]*$ ]] || {
      echo "$(basename "$0"): CTEST_PARALLEL_LEVEL must be a number, not '$CTEST_PARALLEL_LEVEL'" >&2
      exit 2
    }
    test_jobs=$CTEST_PARALLEL_LEVEL
    export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$test_jobs}
  else
    test_jobs=$(nproc)
    [ "$test_jobs" -ge 2 ] || test_jobs=2
  fi
}
