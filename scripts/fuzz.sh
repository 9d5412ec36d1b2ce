#!/usr/bin/env bash
# Fuzzes the state restore (setStateInformation) for SECONDS (default 60) from the kept seeds, under
# AddressSanitizer + UndefinedBehaviorSanitizer, in build/asan (shared with scripts/sanitize.sh).
#   scripts/fuzz.sh [SECONDS]
# New interesting inputs collect in build/asan/tests/hardening/fuzz/corpus; a crash or a broken invariant
# leaves its input in .../fuzz-artifacts/ and makes the script fail. Replay one with
#   build/asan/tests/hardening/fuzz/tarmeno_state_fuzzer <file>
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/sanitizer-builds.sh

seconds=${1:-60}
TARMENO_FUZZ_SECONDS=$seconds configure_asan
cmake --build build/asan --target tarmeno_state_fuzzer
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build/asan --output-on-failure -R '^StateFuzz$' --timeout $((seconds + 600))
