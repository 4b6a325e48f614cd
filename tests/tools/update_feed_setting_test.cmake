# Run with cmake -P: which addresses the build setting DUSKWAY_UPDATE_FEED_URL
# takes. Each refused one would stop the configure step.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/DuskwayUpdateFeed.cmake)

set(accepted
  "https://updates.example.org/duskway/feed.json"
  "https://updates.example.org:8443/feed.json?channel=stable"
  "https://[2001:db8::1]/feed.json"
  "http://127.0.0.1:8765/feed.json"
  "http://127.255.0.9/feed.json"
  "http://[::1]:8765/feed.json")
set(refused
  "http://updates.example.org/feed.json"
  "http://localhost:8765/feed.json"
  "http://128.0.0.1/feed.json"
  "http://127.0.0.256/feed.json"
  "http://[::2]/feed.json"
  "ftp://updates.example.org/feed.json"
  "https://"
  "https://updates.example.org/feed\".json"
  "https://updates.example.org/feed\\.json"
  "https://updates.example.org/a feed.json"
  "updates.example.org/feed.json")

foreach(url IN LISTS accepted)
  duskway_acceptable_update_feed_url("${url}" ok)
  if(NOT ok)
    message(SEND_ERROR "refused, should be accepted: ${url}")
  endif()
endforeach()
foreach(url IN LISTS refused)
  duskway_acceptable_update_feed_url("${url}" ok)
  if(ok)
    message(SEND_ERROR "accepted, should be refused: ${url}")
  endif()
endforeach()
