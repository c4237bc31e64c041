# Warnings and sanitizers live on interface targets so that no global flags leak into dependencies.
add_library(darorod_options INTERFACE)
target_compile_options(darorod_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                                 -Wcast-align -Woverloaded-virtual)
target_compile_features(darorod_options INTERFACE cxx_std_20)

# Sanitizer builds run the test suites only: -O1 and line tables (enough for symbolised reports)
# compile about twice as fast as -O2 -g. UBSan's vptr, alignment and null checks are left out of
# the g++ ASan build: on the coroutine-heavy network code they quadruple its compile time, a null
# dereference is caught by ASan anyway, and the clang fuzz build keeps every check on the parsers.
set(darorod_sanitizer_codegen -O1 -g1)
if(DAROROD_SANITIZE STREQUAL "address")
  target_compile_options(darorod_options INTERFACE ${darorod_sanitizer_codegen}
                                                   -fsanitize=address,undefined -fno-sanitize=vptr,alignment,null
                                                   -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(darorod_options INTERFACE -fsanitize=address,undefined)
elseif(DAROROD_SANITIZE STREQUAL "thread")
  target_compile_options(darorod_options INTERFACE ${darorod_sanitizer_codegen} -fsanitize=thread
                                                   -fno-omit-frame-pointer)
  target_link_options(darorod_options INTERFACE -fsanitize=thread)
elseif(DAROROD_SANITIZE STREQUAL "fuzz")
  # Libraries linked into the fuzz targets: ASan+UBSan plus the fuzzer's coverage hooks; the
  # fuzz executables add -fsanitize=fuzzer themselves (it brings the fuzzer's main).
  target_compile_options(darorod_options INTERFACE -fsanitize=address,undefined,fuzzer-no-link
                                                   -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(darorod_options INTERFACE -fsanitize=address,undefined)
elseif(NOT DAROROD_SANITIZE STREQUAL "")
  message(FATAL_ERROR "DAROROD_SANITIZE must be empty, 'address', 'thread' or 'fuzz'")
endif()
