# A library of the project, includable from the repository root ("Platform/Dispatch/X.h"):
#   duskway_library(<target> SOURCES <files...> [PUBLIC <targets...>] [PRIVATE <targets...>])
# PUBLIC names what the library's headers include, PRIVATE what only its sources use.
function(duskway_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  # Its headers are C++20: a program of another project that uses it compiles as C++20 too.
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()
