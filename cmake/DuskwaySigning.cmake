# Signing settings of the product. The team and the anchor are part of what the
# programs check, so they are fixed when the build is configured: no variable or
# switch at run time replaces them. A build without an anchor trusts no signature,
# and a build without a signing identity makes unsigned bundles; both are safe, as
# every review then fails.
set(DUSKWAY_TEAM_ID "DUSKWAYDEV" CACHE STRING "Signing team identifier: 10 upper-case letters or digits")
if(NOT DUSKWAY_TEAM_ID MATCHES "^[A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9]$")
  message(FATAL_ERROR "DUSKWAY_TEAM_ID must be 10 upper-case letters or digits, not \"${DUSKWAY_TEAM_ID}\"")
endif()

# Reads the public key file that the setting SETTING names into OUT as its 64
# hex digits; a file that is missing or holds anything else stops the configure.
function(duskway_read_public_key_file setting out)
  set(file "${${setting}}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${setting} names no file: ${file}")
  endif()
  file(READ "${file}" key_text)
  string(STRIP "${key_text}" key_text)
  string(LENGTH "${key_text}" key_length)
  if(NOT key_text MATCHES "^[0-9a-fA-F]+$" OR NOT key_length EQUAL 64)
    message(FATAL_ERROR "${setting} is not a public key file: ${file}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  set(${out} "${key_text}" PARENT_SCOPE)
endfunction()

set(DUSKWAY_ANCHOR_PUBLIC_KEY "" CACHE FILEPATH "The pinned anchor: a public key file (64 hex digits)")
set(DUSKWAY_ANCHOR_PUBLIC_KEY_HEX "")
if(DUSKWAY_ANCHOR_PUBLIC_KEY)
  duskway_read_public_key_file(DUSKWAY_ANCHOR_PUBLIC_KEY DUSKWAY_ANCHOR_PUBLIC_KEY_HEX)
else()
  message(STATUS "No DUSKWAY_ANCHOR_PUBLIC_KEY: the programs trust no signature")
endif()

# The signing identity: the leaf's secret key and its certificate chain, as
# duskway-codesign writes them. Never committed; a distributor keeps their own.
set(DUSKWAY_SIGNING_KEY "" CACHE FILEPATH "Secret key file that signs the bundles")
set(DUSKWAY_SIGNING_CHAIN "" CACHE FILEPATH "Certificate chain file of the signing key")
set(DUSKWAY_SIGN_BUNDLES OFF)
if(DUSKWAY_SIGNING_KEY OR DUSKWAY_SIGNING_CHAIN)
  if(NOT DUSKWAY_SIGNING_KEY OR NOT DUSKWAY_SIGNING_CHAIN)
    message(FATAL_ERROR "DUSKWAY_SIGNING_KEY and DUSKWAY_SIGNING_CHAIN are set together")
  endif()
  foreach(file "${DUSKWAY_SIGNING_KEY}" "${DUSKWAY_SIGNING_CHAIN}")
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "No signing file at ${file}")
    endif()
  endforeach()
  set(DUSKWAY_SIGN_BUNDLES ON)
else()
  message(STATUS "No DUSKWAY_SIGNING_KEY: the bundles stay unsigned and fail every review")
endif()

# Where the host application is installed; the extension looks for it there when it
# does not run from inside the application's bundle.
set(DUSKWAY_HOST_LOCATION "/opt/duskway/Duskway.app" CACHE STRING "Installed location of the host application bundle")
