#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine, and nothing
# that is already there. Safe to run again.
#
#   scripts/setup.sh          the build and the tests
#   scripts/setup.sh --fuzz   also clang and its libFuzzer runtime (scripts/fuzz.sh);
#                             QVN_SETUP_FUZZ=1 asks the same
set -euo pipefail

with_fuzz="${QVN_SETUP_FUZZ:-0}"
for arg in "$@"; do
  case "$arg" in
    --fuzz) with_fuzz=1 ;;
    *) echo "setup: unknown argument $arg" >&2; exit 2 ;;
  esac
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  g++ cmake make pkg-config
  protobuf-compiler libprotobuf-dev
  libcjson-dev libsqlite3-dev libgmp-dev
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev
  libarchive-dev libgtest-dev
  sqlite3 coreutils
)
if [ "$with_fuzz" = "1" ]; then
  # libclang-rt-dev holds libFuzzer and clang's sanitizer runtimes.
  packages+=(clang libclang-rt-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

sodium_ok() {
  local v
  v=$(pkg-config --modversion libsodium 2>/dev/null) || return 1
  dpkg --compare-versions "$v" ge 1.0.19
}

if sodium_ok; then
  exit 0
fi

# Debian 12 ships libsodium 1.0.18, which lacks AEGIS-256 and HKDF-SHA256. The
# unstable suite's build only needs a newer libc than Debian 12 has, so its two
# packages are fetched with a private apt configuration; the machine's own
# sources stay as they are.
mirror=""
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  mirror=$(awk '/^URIs:/ {for (i = 2; i <= NF; i++) if ($i !~ /security/) {print $i; exit}}' "$f")
  [ -n "$mirror" ] && break
done
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror=$(awk '$1 == "deb" && $0 !~ /security/ {for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) {print $i; exit}}' /etc/apt/sources.list | head -n 1)
fi
if [ -z "$mirror" ]; then
  echo "setup: no Debian mirror found in the apt configuration" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/state/lists/partial" "$work/cache/archives/partial" "$work/parts" "$work/debs"
echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror unstable main" > "$work/sources.list"
apt_private=(
  -o "Dir::Etc::SourceList=$work/sources.list"
  -o "Dir::Etc::SourceParts=$work/parts"
  -o "Dir::State=$work/state"
  -o "Dir::State::status=/var/lib/dpkg/status"
  -o "Dir::Cache=$work/cache"
  -o "Acquire::Languages=none"
  -o "APT::Sandbox::User=root"
)
echo "setup: fetching libsodium from the unstable suite"
apt-get "${apt_private[@]}" update -qq
( cd "$work/debs" && apt-get "${apt_private[@]}" download libsodium-dev )
dev_deb=$(ls "$work"/debs/libsodium-dev_*.deb)
runtime=$(dpkg-deb -f "$dev_deb" Depends | tr ',' '\n' | sed -n 's/^ *\(libsodium[0-9][0-9a-z.+-]*\).*/\1/p' | head -n 1)
if [ -z "$runtime" ]; then
  echo "setup: cannot tell libsodium's runtime package from $dev_deb" >&2
  exit 1
fi
( cd "$work/debs" && apt-get "${apt_private[@]}" download "$runtime" )
$SUDO dpkg -i "$work"/debs/*.deb

if ! sodium_ok; then
  echo "setup: libsodium 1.0.19 or later is still missing" >&2
  exit 1
fi
