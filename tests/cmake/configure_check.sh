#!/usr/bin/env bash
# Configures the source tree afresh in a scratch folder and checks the result:
#   configure_check.sh graph <source> <cmake options...>
#       the target graph (cmake --graphviz) has no circle: no target depends, directly or through
#       others, on a target that depends on it (a target naming itself does not count)
#   configure_check.sh without-test-frameworks <source> <cmake options...>
#       with the tests and the benchmarks off and GoogleTest and Google Benchmark hidden from
#       find_package, the libraries and programs still configure
# CMAKE_COMMAND from the environment is the cmake to run.
set -euo pipefail
mode=$1 source=$2
shift 2
cmake=${CMAKE_COMMAND:-cmake}
work=$(mktemp -d /tmp/tarvex-configure-XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
configure() {
  "$cmake" -S "$source" -B "$work/build" "$@" >"$work/log" 2>&1 || { cat "$work/log" >&2; fail "configure"; }
}

# The targets on or between circles of a graphviz file: what remains after taking away, again and
# again, every target that nothing depends on or that depends on nothing.
targets_on_circles() {
  awk '
    /^ *"node[0-9]+" \[ label = / {
      match($0, /label = "[^"]*"/)
      name[$1] = substr($0, RSTART + 9, RLENGTH - 10)
      next
    }
    /^ *"node[0-9]+" -> "node[0-9]+"/ {
      if ($1 != $3 && !(($1, $3) in edge)) {
        edge[$1, $3] = 1
        n++; from[n] = $1; to[n] = $3; out[$1]++; in_[$3]++
      }
    }
    END {
      for (k in name) alive[k] = 1
      do {
        changed = 0
        for (k in alive) {
          if (out[k] > 0 && in_[k] > 0) continue
          delete alive[k]
          changed = 1
          for (i = 1; i <= n; i++) {
            if (!gone[i] && (from[i] == k || to[i] == k)) { gone[i] = 1; out[from[i]]--; in_[to[i]]-- }
          }
        }
      } while (changed)
      for (k in alive) print name[k]
    }' "$1" | LC_ALL=C sort
}

case $mode in
  graph)
    configure "$@" --graphviz="$work/graph/targets.dot"
    [ -s "$work/graph/targets.dot" ] || fail "cmake wrote no graph"
    grep -q 'label = "tarvex"' "$work/graph/targets.dot" || fail "the graph has no target tarvex"
    circles=$(targets_on_circles "$work/graph/targets.dot")
    [ -z "$circles" ] || fail "targets on a dependency circle: $(tr '\n' ' ' <<<"$circles")"
    echo "no dependency circle among $(grep -c 'label = ' "$work/graph/targets.dot") graph nodes"
    ;;
  without-test-frameworks)
    configure "$@" -DTARVEX_TESTS=OFF -DTARVEX_BENCH=OFF \
      -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
    targets=$("$cmake" --build "$work/build" --target help)
    for target in tarvex tallix volleyr fexa tarvex_kiro; do
      grep -Eq "^$target(:| )" <<<"$targets" || fail "no target $target without the test frameworks"
    done
    ! grep -q '_test:' <<<"$targets" || fail "test programs are configured with the tests off"
    echo "the libraries and programs configure without GoogleTest and Google Benchmark"
    ;;
  *)
    fail "unknown mode $mode"
    ;;
esac
