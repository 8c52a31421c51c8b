# libFuzzer targets, in a build of their own:
#   CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKESTUL_FUZZ=ON -DKESTUL_TESTS=OFF
# The library is instrumented too, so coverage guides the fuzzer through
# the code under test and not just through the harness.
option(KESTUL_FUZZ "build the libFuzzer targets in fuzz/ (clang only)" OFF)
if(NOT KESTUL_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KESTUL_FUZZ needs clang (CXX=clang++), not ${CMAKE_CXX_COMPILER_ID}")
endif()

set(KESTUL_FUZZ_SANITIZERS address,undefined)
target_compile_options(kestul_core PRIVATE
  -fsanitize=fuzzer-no-link,${KESTUL_FUZZ_SANITIZERS}
  -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
# Whatever links the instrumented library needs the sanitizer runtimes.
target_link_options(kestul_core INTERFACE
  -fsanitize=fuzzer-no-link,${KESTUL_FUZZ_SANITIZERS})

foreach(name fuzz_mode fuzz_strtonum fuzz_line_buffer)
  add_executable(${name} ${PROJECT_SOURCE_DIR}/fuzz/${name}.cc)
  target_link_libraries(${name} PRIVATE kestul_core)
  target_compile_options(${name} PRIVATE
    -fsanitize=fuzzer,${KESTUL_FUZZ_SANITIZERS}
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,${KESTUL_FUZZ_SANITIZERS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                        ${PROJECT_BINARY_DIR}/fuzz)
endforeach()
