#!/usr/bin/env bash
# Builds the tests with sanitizers and runs them; exits non-zero if a build, a test or a sanitizer fails.
#   scripts/sanitize.sh          both of the below
#   scripts/sanitize.sh asan     every test suite under AddressSanitizer + UndefinedBehaviorSanitizer, in build/asan
#   scripts/sanitize.sh tsan     the concurrency test under ThreadSanitizer, in build/tsan
# Both use clang (the framework is compiled with the same compiler and flags as the tests). build/asan also
# holds the state fuzzer (scripts/fuzz.sh), so the framework is compiled once for both.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/sanitizer-builds.sh

what=${1:-all}
case "$what" in
  asan|all)
    configure_asan
    # Only the in-process test executables: the real-host tests load release-style bundles in other programs.
    # The checks over every float of a domain (label exhaustive) are plain arithmetic with no memory to guard:
    # the ordinary suite runs them, here they would only cost time.
    suites=$(ninja -C build/asan -t targets all | sed -n 's/^\([a-z_]*_tests\): phony$/\1/p' | grep -v -e '^cmake_' -e '^vst3_host_tests$' | sort -u)
    cmake --build build/asan --target $suites
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir build/asan --output-on-failure -LE exhaustive -E '^(StateFuzz|ArdourHost\..*|JalvHost\..*|Lv2Info\..*|Vst3Host\..*|window\.Standalone.*|.*_NOT_BUILT)$' ;;&
  tsan|all)
    configure_tsan
    cmake --build build/tsan --target hardening_tests
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
      ctest --test-dir build/tsan --output-on-failure -R '^Concurrency\.' ;;
  asan) ;;
  *) echo "usage: $0 [asan|tsan|all]" >&2; exit 2 ;;
esac
