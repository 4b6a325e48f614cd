# Appends to the variable `out` the lines of one target: its folder, its sources
# (generator expressions left out) and the libraries it links (LINK) and passes on
# (INTERFACE).
function(duskway_include_rule_lines out target type)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK;INTERFACE" ${ARGN})
  get_target_property(folder ${target} SOURCE_DIR)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${folder})
  set(facts "target\t${target}\t${type}\t${folder}\n")
  foreach(source ${ARG_SOURCES})
    if(source MATCHES "^\\$<")
      continue()
    endif()
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR}/${folder})
    file(RELATIVE_PATH source ${PROJECT_SOURCE_DIR} ${source})
    string(APPEND facts "source\t${target}\t${source}\n")
  endforeach()
  foreach(kind link interface)
    string(TOUPPER ${kind} key)
    foreach(library ${ARG_${key}})
      # A static library's private links reach its users' link lines only, not their includes.
      if(library AND NOT library MATCHES "^\\$<LINK_ONLY:")
        string(APPEND facts "${kind}\t${target}\t${library}\n")
      endif()
    endforeach()
  endforeach()
  set(${out} "${${out}}${facts}" PARENT_SCOPE)
endfunction()

# Writes what scripts/check-includes needs to hold every include to the link lists:
# each target of the project with its folder, its sources and the libraries it links
# (PUBLIC and PRIVATE) and passes on to those that link it (PUBLIC only), one fact a
# line, tab-separated:
#   target <name> <type> <folder>     source <name> <file>
#   link <name> <library>             interface <name> <library>
# Folders and files are relative to the checkout. Called once, after every folder.

function(duskway_write_include_rules file)
  duskway_collect_targets(${PROJECT_SOURCE_DIR} targets)
  set(lines)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(fuzz_entry ${target} DUSKWAY_FUZZ_ENTRY)
    if(fuzz_entry)
      # A fuzzer is built by hand with clang (cmake/DuskwayFuzzing.cmake) from the libraries it names.
      get_target_property(libraries ${target} DUSKWAY_FUZZ_LIBS)
      duskway_include_rule_lines(lines ${target} EXECUTABLE SOURCES ${fuzz_entry} LINK ${libraries})
    elseif(type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      get_target_property(sources ${target} SOURCES)
      get_target_property(links ${target} LINK_LIBRARIES)
      get_target_property(interfaces ${target} INTERFACE_LINK_LIBRARIES)
      duskway_include_rule_lines(lines ${target} ${type} SOURCES ${sources} LINK ${links} INTERFACE ${interfaces})
    endif()
  endforeach()
  file(WRITE ${file} "${lines}")
endfunction()
