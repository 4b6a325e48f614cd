# A library of the project, whose headers are included by their path from the checkout's
# root ("Platform/Dispatch/X.h"):
#   duskway_library(<target> SOURCES <files...> [PUBLIC <targets...>] [PRIVATE <targets...>])
# PUBLIC names what the library's headers include, PRIVATE what only its sources use.
function(duskway_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  duskway_export_folder(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  # Its headers are C++20: a program of another project that uses it compiles as C++20 too.
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()

# Lets <target> (PRIVATE) or also what links it (PUBLIC) include the headers of <folder>,
# and no other folder's, by their path from the checkout's root: the target's own tree
# in the build folder holds one link, at the folder's place, to the folder. A header is
# then found only where its library is linked.
function(duskway_export_folder target scope folder)
  file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${folder})
  set(tree ${PROJECT_BINARY_DIR}/include/${target}/${scope})
  get_filename_component(parent ${tree}/${relative} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${folder} ${tree}/${relative} SYMBOLIC)
  target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${tree}>)
endfunction()

# The targets defined in <directory> and the folders below it.
function(duskway_collect_targets directory out)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory ${subdirectories})
    duskway_collect_targets(${subdirectory} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()
