# The sanitizer build folders, shared by scripts/sanitize.sh and scripts/fuzz.sh (sourced, not run).
# Debug builds with clang; coverage for the fuzzer is compiled into build/asan as well, so one compile of the
# framework serves the sanitized tests and the fuzzer.

configure_asan() {
  local ignore="-fsanitize-ignorelist=$PWD/scripts/ubsan-ignore.txt"
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined -fno-omit-frame-pointer $ignore" \
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined -fno-omit-frame-pointer $ignore" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DTARMENO_TESTS=ON -DTARMENO_PLUGINVAL=OFF -DTARMENO_FUZZ=ON -DTARMENO_FUZZ_SECONDS="${TARMENO_FUZZ_SECONDS:-60}" >/dev/null
}

configure_tsan() {
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" \
    -DTARMENO_TESTS=ON -DTARMENO_PLUGINVAL=OFF >/dev/null
}
