#!/usr/bin/env bash
# Offline flow metering beside softflowd on the same files, whole process each time (start-up,
# table set-up, reading, metering, teardown): bench/vela_pcap_flows streaming the file through
# libpcap into one flow table, against softflowd -r FILE -d -m 512000 without export, and
# `tallix -i pcap:FILE -q`, the flow monitor reading the file through the capture core's pcap back
# end to its end (its time holds the one second it pauses before it flushes its flows). Files are
# generated: 2M packets over 1k flows, 2M packets over 200k flows, and a 10-packet exchange.
#
#   bench/offline_flows.sh [build directory] [repeats] [directory for the files]
# Defaults: build-rel, 5, a temporary directory (removed at the end). Prints min / median / max
# seconds per tool and file, and softflowd's median over ours.
set -euo pipefail
build=$(realpath "${1:-build-rel}")
repeats=${2:-5}
keep=${3:-}
here=$(dirname "$(realpath "$0")")
meter=$build/bench/vela_pcap_flows
tallix=$build/apps/tallix
missing=()
[ -x "$meter" ] || missing+=("$meter (configure with -DTARVEX_BENCH=ON)")
command -v softflowd >/dev/null || missing+=("softflowd (Debian package softflowd)")
command -v python3 >/dev/null || missing+=("python3 (writes the capture files)")
if [ ${#missing[@]} -gt 0 ]; then
  printf 'missing: %s\n' "${missing[@]}" >&2
  exit 2
fi

if [ -n "$keep" ]; then
  work=$keep
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
declare -A files=([flows1k]="2000000 1000" [flows200k]="2000000 200000" [small]="10 10")
for name in flows1k flows200k small; do
  [ -s "$work/$name.pcap" ] || python3 "$here/make_flow_pcap.py" "$work/$name.pcap" ${files[$name]}
done

# softflowd keeps a control socket and a pid file; give it its own.
run_tool() {
  local tool=$1 file=$2
  case $tool in
    vela) "$meter" "$file" >/dev/null ;;
    softflowd) softflowd -r "$file" -d -m 512000 >/dev/null 2>&1 ;;
    # tallix takes the end of the file for a failed receive: its exit status says nothing here.
    tallix) "$tallix" -i "pcap:$file" -q >/dev/null 2>&1 || true ;;
  esac
}

tools=(vela softflowd)
if [ -x "$tallix" ] && { timeout 10 "$tallix" -i "pcap:$work/small.pcap" -q 2>/dev/null || true; } | grep -q '^\[Flow\]'; then
  tools+=(tallix)
else
  echo "tallix -i pcap:FILE printed no flows of $work/small.pcap; left out" >&2
fi

seconds() {
  local t0 t1
  t0=$(date +%s%N)
  run_tool "$1" "$2"
  t1=$(date +%s%N)
  awk -v d=$(( t1 - t0 )) 'BEGIN { printf "%.4f", d / 1e9 }'
}

stats() { sort -g | awk '{ v[NR] = $1 } END { printf "%.4f %.4f %.4f\n", v[1], (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[NR] }'; }

printf '%-10s %-10s %10s %10s %10s\n' file tool min-s median-s max-s
for name in flows1k flows200k small; do
  declare -A runs=()
  for _ in $(seq 1 "$repeats"); do
    for tool in "${tools[@]}"; do  # alternating, so both see the same machine state
      runs[$tool]="${runs[$tool]:-} $(seconds "$tool" "$work/$name.pcap")"
    done
  done
  declare -A median=()
  for tool in "${tools[@]}"; do
    read -r lo med hi < <(tr ' ' '\n' <<<"${runs[$tool]}" | sed '/^$/d' | stats)
    median[$tool]=$med
    printf '%-10s %-10s %10s %10s %10s\n' "$name" "$tool" "$lo" "$med" "$hi"
  done
  for tool in "${tools[@]}"; do
    [ "$tool" = softflowd ] && continue
    printf '%-10s %-10s softflowd median / %s median = %.2fx\n' "$name" "$tool" "$tool" \
      "$(awk -v a="${median[softflowd]}" -v b="${median[$tool]}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
  done
  unset runs median
done
"$meter" "$work/flows200k.pcap" | sed 's/^/vela_pcap_flows on flows200k: /'
