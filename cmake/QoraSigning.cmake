# Signing the two programs (Windows build): the uninstaller before any payload packs it, then the
# setup. Inputs from the Makefile: QORA_SIGN_CERT (certificate chain, PEM), QORA_SIGN_KEY (key,
# PEM; its passphrase from the environment variable SIGN_PASSWORD at build time),
# QORA_SIGN_TIMESTAMP_URL (an RFC 3161 time-stamp server, optional) and QORA_SOURCE_DATE_EPOCH
# (the signing time).
include_guard(GLOBAL)

set(QORA_SIGN_CERT "" CACHE FILEPATH "Certificate chain (PEM) that signs both programs")
set(QORA_SIGN_KEY "" CACHE FILEPATH "Private key (PEM) of the signing certificate")
set(QORA_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamp server for the signatures")

if(QORA_SIGN_CERT OR QORA_SIGN_KEY)
  if(NOT QORA_SIGN_CERT OR NOT QORA_SIGN_KEY)
    message(FATAL_ERROR "Signing needs both SIGN_CERT (the certificate chain) and SIGN_KEY (its key).")
  endif()
  foreach(input IN ITEMS QORA_SIGN_CERT QORA_SIGN_KEY)
    if(NOT EXISTS "${${input}}")
      string(REPLACE "QORA_" "" name ${input})
      message(FATAL_ERROR "${name}=${${input}}: no such file.")
    endif()
  endforeach()
  find_program(QORA_OSSLSIGNCODE osslsigncode REQUIRED)
  set(QORA_SIGNING TRUE)
else()
  set(QORA_SIGNING FALSE)
  message(NOTICE "Not signing: no SIGN_CERT and SIGN_KEY given, so setup.exe and uninstall.exe are unsigned.")
endif()

# qora_sign(<target>): signs the target's file in place after each link.
function(qora_sign target)
  if(NOT QORA_SIGNING)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/sign.sh $<TARGET_FILE:${target}> ${QORA_SIGN_CERT} ${QORA_SIGN_KEY}
            ${QORA_SOURCE_DATE_EPOCH} ${QORA_SIGN_TIMESTAMP_URL}
    VERBATIM)
endfunction()

# The programs' link inputs that are not sources: the time stamp and the signing identity. Both
# programs relink (and so are signed again) when any of them changes; the file is rewritten only
# when its content changes.
set(QORA_SOURCE_DATE_EPOCH "" CACHE STRING "Time stamp of the programs and their signatures (Unix seconds)")
if(NOT QORA_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH=${QORA_SOURCE_DATE_EPOCH} is not a number of seconds.")
endif()
set(signing_identity "unsigned")
if(QORA_SIGNING)
  file(SHA256 ${QORA_SIGN_CERT} cert_hash)
  file(SHA256 ${QORA_SIGN_KEY} key_hash)
  set(signing_identity "${QORA_SIGN_CERT} ${cert_hash} ${QORA_SIGN_KEY} ${key_hash} ${QORA_SIGN_TIMESTAMP_URL}")
endif()
set(QORA_PROGRAM_INPUTS ${QORA_GENERATED_DIR}/program-inputs.txt)
file(CONFIGURE OUTPUT ${QORA_PROGRAM_INPUTS}
  CONTENT "time stamp: ${QORA_SOURCE_DATE_EPOCH}\nsigning: ${signing_identity}\n" @ONLY)
