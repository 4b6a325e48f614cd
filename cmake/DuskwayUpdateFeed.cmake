# The update feed's address, written into the host bundle's Info.json before the
# bundle is signed, so that the signature seals it. Like the feed's key, it is
# fixed when the build is configured. Only an address the updater would fetch is
# accepted, judged by the updater's own rule (Platform/Updater/FeedAddress.cpp)
# through a small tool the configure step builds from it: https://, or plain
# http:// to a numeric loopback address (tests and demos on one machine). Without
# one the build's updater never starts.

# Sets OUT to ON when TOOL (tools/update-feed-address) accepts URL, else OFF.
function(duskway_acceptable_update_feed_url tool url out)
  execute_process(COMMAND "${tool}" "${url}" RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE problem)
  if(status STREQUAL "0")
    set(${out} ON PARENT_SCOPE)
  elseif(status STREQUAL "1")
    set(${out} OFF PARENT_SCOPE)
  else()
    message(FATAL_ERROR "${tool} could not judge \"${url}\": ${status} ${problem}")
  endif()
endfunction()

# Builds the tool into the build folder and sets OUT to its path.
function(duskway_build_update_feed_address_tool out)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(DUSKWAY_FEED_ADDRESS_CURL REQUIRED libcurl)
  set(folder ${PROJECT_BINARY_DIR}/update-feed-address)
  set(tool ${folder}/duskway-update-feed-address)
  try_compile(built ${folder}
              SOURCES ${PROJECT_SOURCE_DIR}/tools/update-feed-address/main.cpp
                      ${PROJECT_SOURCE_DIR}/Platform/Updater/FeedAddress.cpp
              CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${PROJECT_SOURCE_DIR};${DUSKWAY_FEED_ADDRESS_CURL_INCLUDE_DIRS}"
              LINK_LIBRARIES ${DUSKWAY_FEED_ADDRESS_CURL_LINK_LIBRARIES}
              CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON
              OUTPUT_VARIABLE log
              COPY_FILE ${tool})
  if(NOT built)
    message(FATAL_ERROR "cannot build the tool that checks DUSKWAY_UPDATE_FEED_URL:\n${log}")
  endif()
  set(${out} ${tool} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  return()
endif()

set(DUSKWAY_UPDATE_FEED_URL "" CACHE STRING
    "The update feed's address: https://, or http:// to 127.0.0.0/8 or [::1]")
set(DUSKWAY_UPDATE_FEED_INFO "")
if(DUSKWAY_UPDATE_FEED_URL)
  duskway_build_update_feed_address_tool(feed_address_tool)
  duskway_acceptable_update_feed_url("${feed_address_tool}" "${DUSKWAY_UPDATE_FEED_URL}" accepted)
  if(NOT accepted)
    message(FATAL_ERROR "DUSKWAY_UPDATE_FEED_URL must be an https:// address, or http:// to a numeric loopback "
                        "address (127.0.0.0/8, [::1]), not \"${DUSKWAY_UPDATE_FEED_URL}\"")
  endif()
  # An entry of its own after the last one of the host's Info.json; the tool
  # has let through only characters JSON takes as they are.
  set(DUSKWAY_UPDATE_FEED_INFO ",\n  \"UpdateFeedURL\": \"${DUSKWAY_UPDATE_FEED_URL}\"")
else()
  message(STATUS "No DUSKWAY_UPDATE_FEED_URL: update checks are not configured for this build")
endif()
