#!/usr/bin/env bash
# One entry point for building, testing and installing Tarmeno on Debian 12.
#   scripts/build.sh run      set up, build (Release), install the plug-ins for this user, level the demo clip
#   scripts/build.sh test     set up, build (Debug, with the tests, warnings as errors) and run every test
#   scripts/build.sh install  install the built plug-ins into ~/.vst3 and ~/.lv2 (after 'run' or 'build')
#   scripts/build.sh build    set up and build (Release) only
#   scripts/build.sh quick    build (Debug) and run the unit tests only: no DAW, no display, no built programs
#   scripts/build.sh package  set up, build (Release) and pack build/package/tarmeno_VERSION_ARCH.deb
# Setting up installs what building and running need; for 'test' also what the tests and benchmarks add.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
release="$top/build/release"
packages="$top/build/package"
testing="$top/build/test"

configure_and_build() {   # <dir> <build type> [cmake args...]
    local dir=$1 type=$2
    shift 2
    cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

install_plugins() {
    local artefacts="$release/Tarmeno_artefacts/Release"
    if [ ! -d "$artefacts/VST3/Tarmeno.vst3" ] || [ ! -d "$artefacts/LV2/Tarmeno.lv2" ]; then
        echo "build first: scripts/build.sh build" >&2
        exit 1
    fi
    mkdir -p "$HOME/.vst3" "$HOME/.lv2" "$HOME/.local/bin"
    # Bundles are replaced whole, never file by file.
    rm -rf "$HOME/.vst3/Tarmeno.vst3" "$HOME/.lv2/Tarmeno.lv2"
    cp -r "$artefacts/VST3/Tarmeno.vst3" "$HOME/.vst3/"
    cp -r "$artefacts/LV2/Tarmeno.lv2" "$HOME/.lv2/"
    install -m 755 "$release/tarmeno" "$HOME/.local/bin/tarmeno"
    install -m 755 "$artefacts/Standalone/Tarmeno" "$HOME/.local/bin/tarmeno-app"
    echo "Installed $HOME/.vst3/Tarmeno.vst3, $HOME/.lv2/Tarmeno.lv2, $HOME/.local/bin/tarmeno and tarmeno-app"
}

case "${1:-}" in
    run)
        "$top/scripts/setup.sh"
        configure_and_build "$release" Release -DTARMENO_TESTS=OFF
        install_plugins
        cd "$top"
        "$release/tarmeno" --force
        ;;
    build)
        "$top/scripts/setup.sh"
        configure_and_build "$release" Release -DTARMENO_TESTS=OFF
        ;;
    install)
        install_plugins
        ;;
    package)
        "$top/scripts/setup.sh"
        # The files in the package and its changelog's entry carry the time of the last commit, so one tree
        # packs to the same bytes.
        SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$top" log -1 --format=%ct 2>/dev/null || date +%s)}
        export SOURCE_DATE_EPOCH
        configure_and_build "$release" Release -DTARMENO_TESTS=OFF -DTARMENO_PACKAGE=ON
        rm -rf "$packages"
        cpack --config "$release/CPackConfig.cmake" -B "$packages"
        rm -rf "$packages/_CPack_Packages"
        ls "$packages"/tarmeno_*.deb
        ;;
    test)
        "$top/scripts/setup.sh" --tests
        configure_and_build "$testing" Debug -DTARMENO_TESTS=ON -DTARMENO_WERROR=ON
        cd "$testing"
        ctest --output-on-failure -j "$jobs"
        ;;
    quick)
        "$top/scripts/setup.sh" --tests
        configure_and_build "$testing" Debug -DTARMENO_TESTS=ON -DTARMENO_WERROR=ON
        cd "$testing"
        ctest --output-on-failure -j "$jobs" -L unit
        ;;
    *)
        sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
        exit 2
        ;;
esac
