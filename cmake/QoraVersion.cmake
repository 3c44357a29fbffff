# The product version: one input, checked once, generated into one source file and the programs'
# resources.
#
# Inputs (cache variables that the Makefile always passes, so that an empty one resets them):
#   QORA_VERSION  the version asked for ("" means: the payload's, else the default 9.1.0)
#   QORA_PAYLOAD  a finished payload blob, whose manifest names a version of its own
# Results:
#   QORA_VERSION_TEXT                   the version whole ("9.2.0-beta.1+7")
#   QORA_VERSION_MAJOR/_MINOR/_PATCH    the numeric fields
#   QORA_VERSION_BUILD                  the build number after "+", else 0
#   QORA_VERSION_QUAD                   "MAJOR.MINOR.PATCH.BUILD" for the manifest's identity
#   QORA_VERSION_COMMAS                 "MAJOR,MINOR,PATCH,BUILD" for the version resource
include_guard(GLOBAL)

set(QORA_DEFAULT_VERSION 9.1.0)

# qora_parse_version(<text> <prefix>): sets <prefix>_OK to TRUE when the text is MAJOR.MINOR.PATCH
# (each 0 to 65535, no leading zeros), then an optional pre-release ("-beta.1") and an optional
# build number ("+7", 0 to 65535); and then <prefix>_MAJOR, _MINOR, _PATCH, _BUILD.
function(qora_parse_version text prefix)
  set(number "(0|[1-9][0-9]*)")
  set(pre "(-[0-9A-Za-z-]+(\\.[0-9A-Za-z-]+)*)?")
  set(${prefix}_OK FALSE PARENT_SCOPE)
  if(NOT text MATCHES "^${number}\\.${number}\\.${number}${pre}(\\+${number})?$")
    return()
  endif()
  set(major ${CMAKE_MATCH_1})
  set(minor ${CMAKE_MATCH_2})
  set(patch ${CMAKE_MATCH_3})
  set(build 0)
  if(text MATCHES "\\+([0-9]+)$")
    set(build ${CMAKE_MATCH_1})
  endif()
  foreach(field IN ITEMS major minor patch build)
    string(LENGTH "${${field}}" digits)
    if(digits GREATER 5 OR ${field} GREATER 65535)
      return()
    endif()
  endforeach()
  set(${prefix}_OK TRUE PARENT_SCOPE)
  set(${prefix}_MAJOR ${major} PARENT_SCOPE)
  set(${prefix}_MINOR ${minor} PARENT_SCOPE)
  set(${prefix}_PATCH ${patch} PARENT_SCOPE)
  set(${prefix}_BUILD ${build} PARENT_SCOPE)
endfunction()

# qora_payload_version(<blob> <out>): the "version" of a payload blob's manifest, read by
# decompressing only the container's head with the xz tool.
function(qora_payload_version blob out)
  if(NOT EXISTS "${blob}")
    message(FATAL_ERROR "PAYLOAD=${blob}: no such file.")
  endif()
  set(head ${CMAKE_BINARY_DIR}/payload-head.bin)
  # The manifest is at most 1 MiB and follows the 12 bytes of magic and length.
  execute_process(
    COMMAND sh -c "xz -dc -- \"$1\" 2>/dev/null | head -c 1048588 > \"$2\"" sh "${blob}" "${head}"
    RESULT_VARIABLE ignored)
  file(READ ${head} magic LIMIT 8)
  file(READ ${head} length_hex OFFSET 8 LIMIT 4 HEX)
  if(NOT magic STREQUAL "QORAPAY1" OR NOT length_hex MATCHES "^[0-9a-f]+$")
    file(REMOVE ${head})
    message(FATAL_ERROR "PAYLOAD=${blob} is not a setup payload (an xz stream starting with \"QORAPAY1\").")
  endif()
  # Little-endian 32-bit length.
  string(SUBSTRING ${length_hex} 6 2 b3)
  string(SUBSTRING ${length_hex} 4 2 b2)
  string(SUBSTRING ${length_hex} 2 2 b1)
  string(SUBSTRING ${length_hex} 0 2 b0)
  math(EXPR length "0x${b3}${b2}${b1}${b0}")
  file(READ ${head} manifest OFFSET 12 LIMIT ${length})
  file(REMOVE ${head})
  string(JSON version ERROR_VARIABLE error GET "${manifest}" version)
  if(error)
    message(FATAL_ERROR "PAYLOAD=${blob}: its manifest has no readable version (${error}).")
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

set(QORA_VERSION "" CACHE STRING "The product version (empty: the payload's, else ${QORA_DEFAULT_VERSION})")

if(QORA_PAYLOAD)
  qora_payload_version("${QORA_PAYLOAD}" payload_version)
  qora_parse_version("${payload_version}" check)
  if(NOT check_OK)
    message(FATAL_ERROR "PAYLOAD=${QORA_PAYLOAD} has the version \"${payload_version}\", which is not a "
      "well-formed version (MAJOR.MINOR.PATCH, each 0 to 65535, then an optional \"-pre.release\" and "
      "an optional \"+build\" number).")
  endif()
  if(QORA_VERSION AND NOT QORA_VERSION STREQUAL payload_version)
    message(FATAL_ERROR "VERSION=${QORA_VERSION} differs from the version \"${payload_version}\" of "
      "PAYLOAD=${QORA_PAYLOAD}: give the payload's version, or none.")
  endif()
  set(QORA_VERSION_TEXT "${payload_version}")
elseif(QORA_VERSION)
  set(QORA_VERSION_TEXT "${QORA_VERSION}")
else()
  set(QORA_VERSION_TEXT ${QORA_DEFAULT_VERSION})
endif()

qora_parse_version("${QORA_VERSION_TEXT}" QORA_VERSION)
if(NOT QORA_VERSION_OK)
  message(FATAL_ERROR "VERSION=${QORA_VERSION_TEXT} is not a well-formed version: MAJOR.MINOR.PATCH "
    "(each 0 to 65535, no leading zeros), then an optional pre-release (\"-beta.1\") and an optional "
    "build number (\"+7\", 0 to 65535).")
endif()
set(QORA_VERSION_QUAD "${QORA_VERSION_MAJOR}.${QORA_VERSION_MINOR}.${QORA_VERSION_PATCH}.${QORA_VERSION_BUILD}")
set(QORA_VERSION_COMMAS "${QORA_VERSION_MAJOR},${QORA_VERSION_MINOR},${QORA_VERSION_PATCH},${QORA_VERSION_BUILD}")

# The one source file that holds the version; configure_file rewrites it only when it changes, so
# a new version recompiles this file and the resources, nothing else.
set(QORA_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/product_version.cpp.in ${QORA_GENERATED_DIR}/product_version.cpp @ONLY)
# For the release scripts: the version this build folder makes.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/product-version.txt CONTENT "${QORA_VERSION_TEXT}\n" @ONLY)
