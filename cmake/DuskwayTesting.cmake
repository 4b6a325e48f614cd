# Every test file is its own program: a broken area never hides the others,
# and each test case runs in a process of its own (the core has process-wide state).
#
# duskway_add_test_files(GLOB <pattern> LIBS <targets...> [EXTRA_SOURCES <files...>])
#   Files named *_tornet_test.cpp get the ctest label "tornet" and a longer timeout;
#   files named *_gui_test.cpp get the label "gui" (they need a display and a session bus).
function(duskway_add_test_files)
  cmake_parse_arguments(ARG "" "GLOB" "LIBS;EXTRA_SOURCES" ${ARGN})
  file(GLOB test_files CONFIGURE_DEPENDS ${ARG_GLOB})
  list(SORT test_files)
  foreach(file ${test_files})
    get_filename_component(name ${file} NAME_WE)
    get_filename_component(area ${file} DIRECTORY)
    get_filename_component(area ${area} NAME)
    set(target "${area}_${name}")
    string(REPLACE "/" "_" target ${target})
    add_executable(${target} ${file} ${ARG_EXTRA_SOURCES})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    if(name MATCHES "_tornet_test$")
      gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_PREFIX "${area}." PROPERTIES LABELS tornet TIMEOUT 600)
    elseif(name MATCHES "_gui_test$")
      gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_PREFIX "${area}." PROPERTIES LABELS gui TIMEOUT 120)
    else()
      gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_PREFIX "${area}." PROPERTIES TIMEOUT 120)
    endif()
  endforeach()
endfunction()
