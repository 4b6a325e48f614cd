# Signing settings of the product. The team and the anchor are part of what the
# programs check, so they are fixed when the build is configured: no variable or
# switch at run time replaces them. A build without an anchor trusts no signature,
# and a build without a signing identity makes unsigned bundles; both are safe, as
# every review then fails.
set(DUSKWAY_TEAM_ID "DUSKWAYDEV" CACHE STRING "Signing team identifier: 10 upper-case letters or digits")
if(NOT DUSKWAY_TEAM_ID MATCHES "^[A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9]$")
  message(FATAL_ERROR "DUSKWAY_TEAM_ID must be 10 upper-case letters or digits, not \"${DUSKWAY_TEAM_ID}\"")
endif()

set(DUSKWAY_ANCHOR_PUBLIC_KEY "" CACHE FILEPATH "The pinned anchor: a public key file (64 hex digits)")
set(DUSKWAY_ANCHOR_PUBLIC_KEY_HEX "")
if(DUSKWAY_ANCHOR_PUBLIC_KEY)
  if(NOT EXISTS "${DUSKWAY_ANCHOR_PUBLIC_KEY}")
    message(FATAL_ERROR "DUSKWAY_ANCHOR_PUBLIC_KEY names no file: ${DUSKWAY_ANCHOR_PUBLIC_KEY}")
  endif()
  file(READ "${DUSKWAY_ANCHOR_PUBLIC_KEY}" anchor_text)
  string(STRIP "${anchor_text}" anchor_text)
  if(NOT anchor_text MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "DUSKWAY_ANCHOR_PUBLIC_KEY is not a public key file: ${DUSKWAY_ANCHOR_PUBLIC_KEY}")
  endif()
  string(LENGTH "${anchor_text}" anchor_length)
  if(NOT anchor_length EQUAL 64)
    message(FATAL_ERROR "DUSKWAY_ANCHOR_PUBLIC_KEY is not a public key file: ${DUSKWAY_ANCHOR_PUBLIC_KEY}")
  endif()
  set(DUSKWAY_ANCHOR_PUBLIC_KEY_HEX "${anchor_text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${DUSKWAY_ANCHOR_PUBLIC_KEY}")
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
set(DUSKWAY_HOST_LOCATION "/Applications/Duskway.app" CACHE STRING "Installed location of the host application bundle")
