# Sourced by the build scripts: how many jobs a build may run at once.
# DEB_BUILD_OPTIONS' parallel=N, as Debian's package builds say it, else
# CMAKE_BUILD_PARALLEL_LEVEL, as CMake's own builds do, else one a processor.
build_jobs() {
  local option
  for option in ${DEB_BUILD_OPTIONS:-}; do
    if [[ "$option" =~ ^parallel=([1-9][0-9]*)$ ]]; then
      echo "${BASH_REMATCH[1]}"
      return
    fi
  done
  if [[ "${CMAKE_BUILD_PARALLEL_LEVEL:-}" =~ ^[1-9][0-9]*$ ]]; then
    echo "$CMAKE_BUILD_PARALLEL_LEVEL"
    return
  fi
  nproc
}
