# e_tarvo_add_test_dir(<dir> LIBS <libs...>): one GoogleTest executable per
# test_*.cpp file in <dir>, registered with ctest test by test.
function(e_tarvo_add_test_dir dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS "${dir}/test_*.cpp")
  foreach(src IN LISTS test_sources)
    get_filename_component(name "${src}" NAME_WE)
    add_executable(${name} "${src}")
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} e_tarvo_test_support GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()

# Shell-level checks of the source tree's scripts, run by ctest like the rest.
if(E_TARVO_BUILD_TESTS)
  find_program(E_TARVO_BASH bash REQUIRED)
  add_test(NAME setup_groups COMMAND "${E_TARVO_BASH}" "${CMAKE_SOURCE_DIR}/scripts/check_setup_groups.sh")
  set_tests_properties(setup_groups PROPERTIES TIMEOUT 60)
endif()
