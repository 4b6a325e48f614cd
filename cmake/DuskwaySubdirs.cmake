# Adds every direct subfolder of ROOT that has a CMakeLists.txt, in name order,
# so that a new layer or test area needs no edit of a shared list.
function(duskway_add_subdirs_with_lists root)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${root} ${root}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${root}/${child} AND EXISTS ${root}/${child}/CMakeLists.txt)
      add_subdirectory(${root}/${child})
    endif()
  endforeach()
endfunction()

# A platform layer: a library named platform_<name> built from every .cpp in the
# calling folder, includable from the repository root ("Platform/<Name>/X.h").
function(duskway_platform_library name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(target platform_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC duskway_support ${ARG_LIBS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE duskway_support ${ARG_LIBS})
  endif()
  set(DUSKWAY_PLATFORM_LIBS ${DUSKWAY_PLATFORM_LIBS} ${target} CACHE INTERNAL "")
endfunction()
