#!/usr/bin/env bash
# Fetches the source of the libpcap the machine's libpcap0.8 package has (Debian's source package,
# its patches applied) into a cache directory outside the repository, where the build finds it
# (cmake/libpcap.cmake). apt downloads it through a configuration of its own: a deb-src list made
# from the machine's Debian sources, and lists and cache directories of its own, so the machine's
# apt state is left as it is. apt checks every file against the signed index before dpkg-source
# unpacks it. A no-op when the source is already there.
set -euo pipefail

version=${TARVEX_LIBPCAP_VERSION:-1.10.3-1}
upstream=${version%-*}
cache=${TARVEX_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tarvex}
dest="$cache/libpcap-$upstream"

if [ -f "$dest/pcap-linux.c" ] && [ -f "$dest/.tarvex-source-ok" ]; then
  exit 0
fi

command -v dpkg-source >/dev/null || { echo "dpkg-source missing (package dpkg-dev)" >&2; exit 1; }

apt_dir="$cache/apt"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/work"
rm -f "$apt_dir/sources.list.d/"*

# deb-src entries from the machine's own Debian sources, in either of apt's two formats.
shopt -s nullglob
for f in /etc/apt/sources.list.d/*.sources; do
  sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  grep -E '^[[:space:]]*deb[[:space:]]' "$f" | sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /' \
    >"$apt_dir/sources.list.d/$(basename "$f" .list)-src.list" || true
done
shopt -u nullglob

apt_opts=(
  -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::State::status=/var/lib/dpkg/status"
  -o "APT::Sandbox::User=$(id -un)"
  -o "Debug::NoLocking=1"
)
apt-get "${apt_opts[@]}" -qq update
rm -rf "$apt_dir/work" && mkdir -p "$apt_dir/work"
(cd "$apt_dir/work" && apt-get "${apt_opts[@]}" -qq --download-only source "libpcap=$version")

dsc=$(ls "$apt_dir/work"/libpcap_*.dsc)
rm -rf "$dest.partial"
# apt has checked the .dsc and the tarballs against the signed index; dpkg-source checks the
# tarballs against the .dsc once more as it unpacks them.
dpkg-source -x "$dsc" "$dest.partial" >"$apt_dir/unpack.log" 2>&1 || { cat "$apt_dir/unpack.log" >&2; exit 1; }
touch "$dest.partial/.tarvex-source-ok"
rm -f "$cache"/libpcap_*.orig.tar.* "$cache"/libpcap_*.debian.tar.* "$cache"/libpcap_*.dsc
rm -rf "$dest"
mv "$dest.partial" "$dest"
rm -rf "$apt_dir/work"
echo "libpcap $version source in $dest"
