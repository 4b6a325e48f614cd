# The test files of an area are linked into few programs: one for its ordinary tests,
# one for those that need a display, and one per file that uses the private Tor network
# (such a file may set up the network for its whole program). ctest still runs each test
# case in a process of its own (the core has process-wide state), and names it
# "<area>.<suite>.<case>" whichever program holds it.
#
# duskway_add_test_files(FILES <files...> LIBS <targets...> [EXTRA_SOURCES <files...>]
#                        [PREFIX <name>] [NO_PCH])
#   The ordinary tests become <prefix>_tests, files named *_gui_test.cpp <prefix>_gui_tests
#   (label "gui": they need a display and a session bus), and each *_tornet_test.cpp the
#   program <area>_<file> (label "tornet", a longer timeout). <prefix> is the area unless
#   given. A file that needs definitions of its own sets them as a source property, which
#   also keeps it out of the shared translation units below.
#
# The ordinary and display programs are unity builds: their test files are compiled as
# one translation unit, so the Asio, GoogleTest and standard-library code they share is
# instantiated and optimised once instead of once a file. Each file therefore keeps its
# helpers in a namespace named after it (files of one unit would share an anonymous
# namespace).
#
# DUSKWAY_TEST_UNITY_BUILD=OFF compiles each test file on its own instead, for the quick
# edit-and-run of one file (only that file is compiled again).
option(DUSKWAY_TEST_UNITY_BUILD "Compile the test files of a program as one translation unit" ON)
#
# Test programs are compiled without optimisation in every build type: they are never
# shipped or measured, and at -O2 they were most of a Release build's time. The code under
# test keeps its build's level, and so do the shared fakes (tests/support), which the
# benchmark links. All of them reuse one precompiled header of GoogleTest's and the
# standard headers (tests/support), compiled with the same options.
set(DUSKWAY_TEST_PROGRAM_OPTIONS -O0)

# What a test that runs the assembled host bundle is told of it: where it lies and whether
# the build signed it.
set(DUSKWAY_HOST_APP_DEFINITIONS DUSKWAY_HOST_APP="${PROJECT_BINARY_DIR}/Duskway.app"
                                 DUSKWAY_BUILD_SIGNS_BUNDLES=$<BOOL:${DUSKWAY_SIGN_BUNDLES}>)

function(duskway_test_program target files label timeout)
  cmake_parse_arguments(ARG "NO_PCH" "" "LIBS;EXTRA_SOURCES" ${ARGN})
  add_executable(${target} ${files} ${ARG_EXTRA_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${target} PRIVATE ${DUSKWAY_TEST_PROGRAM_OPTIONS})
  # ctest starts a program once for each of its test cases. A position-independent one
  # spends half of every start relocating the pointers in the sanitizers' and
  # GoogleTest's data (over a million of them); linked at a fixed address it has none.
  target_link_options(${target} PRIVATE -no-pie)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${DUSKWAY_TEST_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 0)
  # GCC's -Wsubobject-linkage is meant for headers seen by several translation units; in a
  # unity build every test file looks like one to it, though each is compiled once. Inlined
  # across the files of a unit, libstdc++'s variant and optional draw false
  # -Wmaybe-uninitialized from GCC 12; the code under test is still compiled file by file
  # with every warning.
  target_compile_options(${target} PRIVATE
                         $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage -Wno-maybe-uninitialized>)
  if(NOT ARG_NO_PCH)
    target_precompile_headers(${target} REUSE_FROM duskway_test_pch)
  endif()
  set(properties TIMEOUT ${timeout})
  if(label)
    list(APPEND properties LABELS ${label})
  endif()
  if(label STREQUAL "gui")
    # They share one display, where a popup menu fails to show while another test's
    # menu or dialog holds the pointer grab; ctest -j runs them one at a time.
    list(APPEND properties RESOURCE_LOCK display)
  endif()
  get_filename_component(area ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_PREFIX "${area}."
                       PROPERTIES ${properties})
endfunction()

function(duskway_add_test_files)
  cmake_parse_arguments(ARG "NO_PCH" "PREFIX" "FILES;LIBS;EXTRA_SOURCES" ${ARGN})
  get_filename_component(area ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(NOT ARG_PREFIX)
    set(ARG_PREFIX ${area})
  endif()
  set(options LIBS ${ARG_LIBS} EXTRA_SOURCES ${ARG_EXTRA_SOURCES})
  if(ARG_NO_PCH)
    list(APPEND options NO_PCH)
  endif()
  set(plain)
  set(gui)
  foreach(file ${ARG_FILES})
    get_filename_component(name ${file} NAME_WE)
    if(name MATCHES "_tornet_test$")
      duskway_test_program(${area}_${name} ${file} tornet 600 ${options})
    elseif(name MATCHES "_gui_test$")
      list(APPEND gui ${file})
    else()
      list(APPEND plain ${file})
    endif()
  endforeach()
  if(plain)
    duskway_test_program(${ARG_PREFIX}_tests "${plain}" "" 120 ${options})
  endif()
  if(gui)
    duskway_test_program(${ARG_PREFIX}_gui_tests "${gui}" gui 120 ${options})
  endif()
endfunction()
