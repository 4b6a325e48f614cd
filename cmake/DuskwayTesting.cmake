# Every test file is its own program: each test case runs in a process of its own
# (the core has process-wide state).
#
# duskway_add_test_files(FILES <files...> LIBS <targets...> [EXTRA_SOURCES <files...>])
#   Files named *_tornet_test.cpp get the ctest label "tornet" and a longer timeout;
#   files named *_gui_test.cpp get the label "gui" (they need a display and a session bus).
# The test programs share a precompiled header (tests/support) except in Release
# builds, which are made for GCC's -O2 warnings: through a precompiled header GCC 12
# no longer treats libstdc++'s code as a system header's and reports its false
# -Warray-bounds there.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(DUSKWAY_TEST_PCH OFF)
else()
  set(DUSKWAY_TEST_PCH ON)
endif()

function(duskway_add_test_files)
  cmake_parse_arguments(ARG "" "" "FILES;LIBS;EXTRA_SOURCES" ${ARGN})
  get_filename_component(area ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  foreach(file ${ARG_FILES})
    get_filename_component(name ${file} NAME_WE)
    set(target "${area}_${name}")
    add_executable(${target} ${file} ${ARG_EXTRA_SOURCES})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    if(DUSKWAY_TEST_PCH)
      target_precompile_headers(${target} REUSE_FROM duskway_test_pch)
    endif()
    if(name MATCHES "_tornet_test$")
      gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_PREFIX "${area}." PROPERTIES LABELS tornet TIMEOUT 600)
    elseif(name MATCHES "_gui_test$")
      gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_PREFIX "${area}." PROPERTIES LABELS gui TIMEOUT 120)
    else()
      gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_PREFIX "${area}." PROPERTIES TIMEOUT 120)
    endif()
  endforeach()
endfunction()
