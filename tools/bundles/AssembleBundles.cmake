# Run with cmake -P by the duskway_bundles target. Lays out
#   Duskway.app/Contents/{Info.json, MacOS/Duskway,
#     Library/SystemExtensions/io.ombrix.duskway.dnsproxy.systemextension/Contents/{Info.json, MacOS/DuskwayProvider}}
# afresh from the built files and, with a signing identity, signs the standalone
# extension bundle, then the embedded one, then the host: a bundle is sealed only
# once everything inside it is.
foreach(variable APP HOST_EXECUTABLE HOST_INFO PROVIDER_BUNDLE PROVIDER_NAME HOST_ENTITLEMENTS PROVIDER_ENTITLEMENTS)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "AssembleBundles.cmake needs ${variable}")
  endif()
endforeach()

function(sign bundle entitlements)
  execute_process(COMMAND "${CODESIGN}" sign --key "${SIGNING_KEY}" --chain "${SIGNING_CHAIN}"
                          --entitlements "${entitlements}" "${bundle}"
                  RESULT_VARIABLE result OUTPUT_QUIET)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "duskway-codesign could not sign ${bundle}")
  endif()
endfunction()

# The standalone extension bundle is what the service runs; it is signed like the
# embedded copy, so both carry the same code-directory hash.
file(REMOVE_RECURSE "${PROVIDER_BUNDLE}/Contents/_CodeSignature")
if(SIGN)
  sign("${PROVIDER_BUNDLE}" "${PROVIDER_ENTITLEMENTS}")
endif()

file(REMOVE_RECURSE "${APP}")
set(embedded "${APP}/Contents/Library/SystemExtensions/${PROVIDER_NAME}")
file(MAKE_DIRECTORY "${APP}/Contents/MacOS" "${embedded}/Contents/MacOS")
file(COPY "${HOST_INFO}" DESTINATION "${APP}/Contents")
file(COPY "${HOST_EXECUTABLE}" DESTINATION "${APP}/Contents/MacOS")
file(COPY "${PROVIDER_BUNDLE}/Contents/Info.json" DESTINATION "${embedded}/Contents")
file(COPY "${PROVIDER_BUNDLE}/Contents/MacOS/DuskwayProvider" DESTINATION "${embedded}/Contents/MacOS")
if(SIGN)
  sign("${embedded}" "${PROVIDER_ENTITLEMENTS}")
  sign("${APP}" "${HOST_ENTITLEMENTS}")
endif()
