# Run with cmake -P -DTOOL=<duskway-update-feed-address>: the configure step's
# check of DUSKWAY_UPDATE_FEED_URL, through the same function and a tool built
# from the same sources, against the table the updater's own rule is tested
# with. Each refused address would stop the configure step.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/DuskwayUpdateFeed.cmake)

file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../support/update_feed_addresses.txt lines)
set(count 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^(accept|refuse) (.*)$")
    set(verdict ${CMAKE_MATCH_1})
    set(url "${CMAKE_MATCH_2}")
    duskway_acceptable_update_feed_url("${TOOL}" "${url}" ok)
    if(verdict STREQUAL "accept" AND NOT ok)
      message(SEND_ERROR "refused, should be accepted: ${url}")
    elseif(verdict STREQUAL "refuse" AND ok)
      message(SEND_ERROR "accepted, should be refused: ${url}")
    endif()
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count LESS 20)
  message(SEND_ERROR "only ${count} addresses read from the table")
endif()
