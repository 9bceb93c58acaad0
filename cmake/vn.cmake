# vn_module(NAME SOURCES a.cpp ... DEPS vn_x lib ...)
# Defines the static library vn_<NAME>, rooted at src/ for includes.
function(vn_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vn_${name} STATIC ${ARG_SOURCES})
  target_include_directories(vn_${name} PUBLIC ${VN_SRC})
  target_link_libraries(vn_${name} PUBLIC ${ARG_DEPS})
endfunction()

# vn_test_options(TARGET)
# The compile options of a test binary's own sources. Test sources are most
# of the build and spend it in GoogleTest's and GoogleMock's templates: a
# batch of store tests compiled in 19 s of CPU at -O0 against 26 s at -O1
# (and a fifth more at -O2), while the code under test keeps the build's own
# optimisation and the tests' own code is a small part of their run time.
# Benchmarks do not take this.
function(vn_test_options name)
  target_compile_options(${name} PRIVATE -O0)
endfunction()

# vn_test(NAME SOURCES a_test.cpp ... DEPS vn_x ...)
# One GoogleTest binary per module, registered with CTest.
function(vn_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} vn_testing GTest::gmock GTest::gtest_main)
  vn_test_options(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# vn_sanitizer_test(NAME SOURCES a_test.cpp ... DEPS vn_x ...)
# A test binary of a sanitizer build (VN_TSAN or VN_ASAN) made of just the
# test files whose cases that build runs, so the instrumented build compiles
# no test it never runs. Not registered with CTest: the Makefile runs it,
# and first checks (scripts/same-tests) that it holds every case its filter
# picks from the full binary of the main build.
function(vn_sanitizer_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} vn_testing GTest::gmock GTest::gtest_main)
  vn_test_options(${name})
endfunction()
