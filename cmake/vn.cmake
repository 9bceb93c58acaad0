# vn_module(NAME SOURCES a.cpp ... DEPS vn_x lib ...)
# Defines the static library vn_<NAME>, rooted at src/ for includes.
function(vn_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vn_${name} STATIC ${ARG_SOURCES})
  target_include_directories(vn_${name} PUBLIC ${VN_SRC})
  target_link_libraries(vn_${name} PUBLIC ${ARG_DEPS})
endfunction()

# vn_test(NAME SOURCES a_test.cpp ... DEPS vn_x ...)
# One GoogleTest binary per module, registered with CTest.
function(vn_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} vn_testing GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
