#!/usr/bin/env bash
# Configures the source tree afresh in a scratch folder and checks the result:
#   configure_check.sh graph <source> <cmake options...>
#       the target graph (cmake --graphviz) has no circle: no target depends, directly or through
#       others, on a target that depends on it (a target naming itself does not count)
#   configure_check.sh without-test-frameworks <source> <cmake options...>
#       with the tests and the benchmarks off and GoogleTest and Google Benchmark hidden from
#       find_package, the libraries and programs still configure
#   configure_check.sh order <source> <cmake options...>
#       with the Makefile generator, whatever any target links of the objects another target
#       compiles is built before it: the generator's own targets wait for those objects, so that
#       one program builds alone on a fresh tree and a parallel build cannot race
# CMAKE_COMMAND from the environment is the cmake to run. A -G in the options is kept for graph
# and without-test-frameworks; order always uses the Makefile generator, the strictest on order.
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

# "<user> <object target>" for each objects link of a Makefile build tree whose object target is not
# among the targets the user's "all" waits for, directly or through others.
objects_built_out_of_order() {
  local build=$1 make dir
  {
    sed -n 's#^\([^ ]*\.dir\)/all: \([^ ]*\.dir\)/all$#E \1 \2#p' "$build/CMakeFiles/Makefile2"
    # Each target's own rules: "<output>: <object>" for every object its link takes.
    while read -r make; do
      dir=${make#"$build"/}
      dir=${dir%/build.make}
      sed -n 's#^[^ ]*: \(/*[^ ]*\.dir\)/[^ ]*\.o$#\1#p' "$make" | sed "s#^$build/##" | LC_ALL=C sort -u |
        sed "s#^#O $dir #"
    done < <(find "$build" -path '*/CMakeFiles/*.dir/build.make')
  } | awk '
    $1 == "E" { n[$2]++; dep[$2, n[$2]] = $3; next }
    $1 == "O" && $2 != $3 { m++; user[m] = $2; obj[m] = $3 }
    function waits_for(from, to,   i, stack, top, node, seen) {
      top = 1; stack[1] = from; seen[from] = 1
      while (top > 0) {
        node = stack[top--]
        if (node == to) return 1
        for (i = 1; i <= n[node]; i++)
          if (!(dep[node, i] in seen)) { seen[dep[node, i]] = 1; stack[++top] = dep[node, i] }
      }
      return 0
    }
    END { for (i = 1; i <= m; i++) if (!waits_for(user[i], obj[i])) print user[i], obj[i] }' | LC_ALL=C sort -u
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
  order)
    options=()
    while [ $# -gt 0 ]; do
      case $1 in
        -G) shift 2 ;;
        -G*) shift ;;
        *) options+=("$1"); shift ;;
      esac
    done
    configure -G "Unix Makefiles" "${options[@]}"
    [ -f "$work/build/CMakeFiles/Makefile2" ] || fail "cmake wrote no Makefile2"
    unordered=$(objects_built_out_of_order "$work/build")
    [ -z "$unordered" ] || fail "targets that link objects built without order ($(wc -l <<<"$unordered") pairs):
$(head -n 20 <<<"$unordered")"
    [ -f "$work/build/apps/CMakeFiles/tallix.dir/build.make" ] || fail "the tree has no tallix to check"
    echo "every objects link waits for its objects"
    ;;
  *)
    fail "unknown mode $mode"
    ;;
esac
