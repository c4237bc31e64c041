# darorod_add_test(NAME <name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest binary per package; tests are discovered when ctest runs, not at build time.
# A package's tests see its folder, so they reach its private headers by their bare names.
function(darorod_add_test)
  if(NOT DAROROD_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock darorod_options)
  target_compile_definitions(${T_NAME} PRIVATE DAROROD_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "DAROROD_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
