# The update feed's address, written into the host bundle's Info.json before the
# bundle is signed, so that the signature seals it. Like the feed's key, it is
# fixed when the build is configured. Only an address the updater would fetch is
# accepted: https://, or plain http:// to a numeric loopback address (tests and
# demos on one machine). Without one the build's updater never starts.

# Sets OUT to ON when URL is an address the setting accepts, else OFF. Only
# characters of a URL (RFC 3986) that JSON takes as they are pass.
function(duskway_acceptable_update_feed_url url out)
  set(tail "(/[-A-Za-z0-9._~!$&'()*+,;=:@%/?#]*)?")
  set(port "(:[0-9]+)?")
  set(octet "([0-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5])")
  set(name "[A-Za-z0-9]([-A-Za-z0-9.]*[A-Za-z0-9])?")
  if(url MATCHES "^https://(${name}|\\[[0-9A-Fa-f:.]+\\])${port}${tail}$"
     OR url MATCHES "^http://(127\\.${octet}\\.${octet}\\.${octet}|\\[::1\\])${port}${tail}$")
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  return()
endif()

set(DUSKWAY_UPDATE_FEED_URL "" CACHE STRING
    "The update feed's address: https://, or http:// to 127.0.0.0/8 or [::1]")
set(DUSKWAY_UPDATE_FEED_INFO "")
if(DUSKWAY_UPDATE_FEED_URL)
  duskway_acceptable_update_feed_url("${DUSKWAY_UPDATE_FEED_URL}" accepted)
  if(NOT accepted)
    message(FATAL_ERROR "DUSKWAY_UPDATE_FEED_URL must be an https:// address, or http:// to a numeric loopback "
                        "address (127.0.0.0/8, [::1]), not \"${DUSKWAY_UPDATE_FEED_URL}\"")
  endif()
  # An entry of its own after the last one of the host's Info.json.
  set(DUSKWAY_UPDATE_FEED_INFO ",\n  \"UpdateFeedURL\": \"${DUSKWAY_UPDATE_FEED_URL}\"")
else()
  message(STATUS "No DUSKWAY_UPDATE_FEED_URL: update checks are not configured for this build")
endif()
