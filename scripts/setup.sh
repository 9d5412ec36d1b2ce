#!/usr/bin/env bash
# Installs what Tarmeno needs on a Debian 12 machine, and brings in JUCE 8 as plain source from the next
# Debian suite, unpacked inside the project (never installed system-wide), with the project's few changes to it
# (scripts/juce-patches/*.patch, each explained at its top) applied.
#   scripts/setup.sh           what building and running need: the toolchain, the framework's system
#                              libraries, libsndfile and libebur128, the packaging tools
#                              (scripts/build.sh run, build and package)
#   scripts/setup.sh --tests   also what the tests and benchmarks add: the real hosts and peer plug-ins, the
#                              file makers, sanitizers, the format check (scripts/build.sh test, .ci/run)
# Safe to run again: it skips what is already there.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
deps="$here/.deps"
juce_version="8.0.6+ds-2"          # the framework release the project is built and tested with
juceaide_version="7.0.5+ds-1"      # Debian 12's own package: its juceaide runs here, the newer one does not

case "${1:-}" in
  "") with_tests=0 ;;
  --tests) with_tests=1 ;;
  *) echo "usage: scripts/setup.sh [--tests]" >&2; exit 2 ;;
esac

packages=(
  # toolchain
  cmake g++ ccache pkg-config ninja-build patch
  # the framework's system libraries (Debian builds JUCE against them)
  libflac-dev libvorbis-dev libogg-dev libpng-dev libjpeg-dev zlib1g-dev
  libasound2-dev libfreetype-dev libfontconfig1-dev libx11-dev libxext-dev libxinerama-dev
  libxrandr-dev libxcursor-dev libgl-dev fonts-dejavu-core
  # the command-line tool: its audio files (libsndfile; FFmpeg's libraries for MP4/M4A, Matroska/WebM, AAC)
  # and its loudness reports
  libsndfile1-dev libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libebur128-dev
  # the Debian package: its dependencies worked out from the linked libraries, its icons scaled from the logo
  dpkg-dev file netpbm
)
test_packages=(
  clang libclang-rt-14-dev             # clang and its sanitizer runtimes: sanitizers, fuzzer
  clang-format                         # the format check that CI runs first
  libgtest-dev libbenchmark-dev        # the test and benchmark frameworks
  lilv-utils ardour jalv jackd2 xvfb xauth x11-utils   # the real hosts the tests drive (jalv on a JACK
                                                     # server without a sound card), and a display without a screen
  sox ffmpeg                           # the tool's tests make their files the way recorders and editors do
  liblilv-dev lv2-dev x42-plugins lsp-plugins-lv2 calf-plugins zam-plugins   # the LV2 host benchmark and its anchors
  valgrind   # the LV2 host benchmark's instruction counts (callgrind)
  parallel jq rsync openssh-client openssh-server   # the recipe for batches over many machines, run by the tests
                                                     # over SSH to sshd processes of their own (docs/command-line.md)
  attr acl   # the in-place tests set extended attributes and ACLs and read them back
  lintian man-db bash-completion desktop-file-utils   # the package's checks, its manual page and completion
  ladspa-sdk    # pluginval, built by the tests from ../shared/validators, hosts LADSPA too (ladspa.h)
)
if [ "$with_tests" -eq 1 ]; then
  packages+=("${test_packages[@]}")
fi

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_if_needed apt-get update -qq
  sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The sources are unpacked again when the release or the project's changes to it change.
patches=("$here"/scripts/juce-patches/*.patch)
juce_id="$juce_version patches $(cat "${patches[@]}" | sha256sum | cut -c 1-16)"
stamp="$deps/juce/.version"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$juce_id" ] && [ -x "$deps/juceaide/juceaide" ]; then
  exit 0
fi

# A private apt configuration that names the next suite on the same mirror the machine already uses.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
uri=""
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  uri=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources)
fi
if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
  uri=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; exit } }' /etc/apt/sources.list)
fi
if [ -z "$uri" ]; then
  echo "setup: cannot find the Debian mirror in the system's apt sources" >&2
  exit 1
fi
mkdir -p "$work/lists/partial" "$work/archives/partial"
{
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri trixie main"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri bookworm main"
} > "$work/sources.list"
apt_opts=(-o Dir::Etc::sourcelist="$work/sources.list" -o Dir::Etc::sourceparts=/nonexistent
          -o Dir::State::Lists="$work/lists" -o Dir::Cache::archives="$work/archives"
          -o Debug::NoLocking=1 -qq)
apt-get "${apt_opts[@]}" update
(
  cd "$work"
  apt-get "${apt_opts[@]}" download "juce-modules-source=$juce_version" "juce-modules-source-data=$juce_version" \
      "juce-modules-source=$juceaide_version" 2>/dev/null || {
    # juce-modules-source appears twice; download the two versions one at a time
    apt-get "${apt_opts[@]}" download "juce-modules-source=$juce_version" "juce-modules-source-data=$juce_version"
    apt-get "${apt_opts[@]}" download "juce-modules-source=$juceaide_version"
  }
) || { echo "setup: JUCE $juce_version could not be fetched from the package archive" >&2; exit 1; }

rm -rf "$deps/juce" "$deps/juceaide" "$work/x8" "$work/x7"
mkdir -p "$deps/juce" "$deps/juceaide"
for f in "$work"/juce-modules-source*_"${juce_version//+/%2b}"_*.deb "$work"/juce-modules-source*_"$juce_version"_*.deb; do
  [ -f "$f" ] && dpkg-deb -x "$f" "$work/x8"
done
for f in "$work"/juce-modules-source_"${juceaide_version//+/%2b}"_*.deb "$work"/juce-modules-source_"$juceaide_version"_*.deb; do
  [ -f "$f" ] && dpkg-deb -x "$f" "$work/x7"
done
[ -d "$work/x8/usr/share/juce/modules" ] || { echo "setup: JUCE $juce_version package has no modules folder" >&2; exit 1; }
cp -a "$work/x8/usr/share/juce/." "$deps/juce/"
cmake_dir=$(find "$work/x8" -type f -name JUCEUtils.cmake -printf '%h\n' | head -n 1)
[ -n "$cmake_dir" ] || { echo "setup: JUCE $juce_version package has no CMake scripts" >&2; exit 1; }
mkdir -p "$deps/juce/cmake"
cp -a "$cmake_dir/." "$deps/juce/cmake/"
aide=$(find "$work/x7" -type f -name juceaide | head -n 1)
[ -n "$aide" ] || { echo "setup: no juceaide in juce-modules-source $juceaide_version" >&2; exit 1; }
cp "$aide" "$deps/juceaide/juceaide"
chmod +x "$deps/juceaide/juceaide"
for p in "${patches[@]}"; do
  patch --binary -p1 -s -d "$deps/juce" < "$p" || { echo "setup: $p does not apply to JUCE $juce_version" >&2; exit 1; }
done
echo "$juce_id" > "$stamp"
echo "setup: JUCE $juce_version in $deps/juce, with ${#patches[@]} change(s) from scripts/juce-patches"
