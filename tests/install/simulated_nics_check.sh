#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks that no installed library, program or object
# file carries the simulated NICs (sim/nic, namespace tvx::simnic), which are for tests only; in a
# build without the NIC register hook, none carries the hook either.
#   simulated_nics_check.sh <build dir> <nm> ON|OFF (the build's TARVEX_NIC_REGISTER_HOOK)
set -euo pipefail
build=$1 nm=$2 hook=$3
cmake=${CMAKE_COMMAND:-cmake}
work=$(mktemp -d /tmp/tarvex-simnic-XXXXXX)
trap 'rm -rf "$work"' EXIT

"$cmake" --install "$build" --prefix "$work/prefix" >"$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }
# Mangled names: the simulated NICs' namespace, and the hook's two names.
pattern='3tvx6simnic'
case $hook in
  ON | on | 1 | TRUE | true) ;;
  *) pattern="$pattern|_ZN3tvx4kiro3nic(15g_register_hook|21install_register_hook)" ;;
esac

files=()
while IFS= read -r -d '' file; do
  [[ $file == *.a ]] || head -c 4 "$file" | grep -q $'\x7fELF' && files+=("$file")
done < <(find "$work/prefix" -type f -print0)
[ ${#files[@]} -gt 0 ] || { echo "FAIL: nothing installed to look at" >&2; exit 1; }
# One nm over all of them, each line led by its file.
"$nm" -A "${files[@]}" 2>/dev/null | grep -E "$pattern" >"$work/hits" || true
if [ -s "$work/hits" ]; then
  sed "s|$work/prefix/||" "$work/hits" | head -20 >&2
  echo "FAIL: $(cut -d: -f1 "$work/hits" | sort -u | wc -l) of ${#files[@]} installed files carry simulated-NIC symbols" >&2
  exit 1
fi
echo "no simulated-NIC symbol in ${#files[@]} installed files"
