# Embedding a payload blob into a Windows program as the RCDATA resource "QORA_PAYLOAD", which the
# program reads in place (payload/embedded.hpp).
#
# QORA_PAYLOAD_FILE is the blob the setup embeds: the QORA_PAYLOAD cache variable when set, else
# the payload of the QORA_APP folder, else the sample payload; packaging/CMakeLists.txt produces
# the last two (targets qora_app_payload and qora_sample_payload).
include_guard(DIRECTORY)
enable_language(RC)

if(QORA_PAYLOAD)
  set(QORA_PAYLOAD_FILE ${QORA_PAYLOAD})
  set(QORA_PAYLOAD_TARGET "")
elseif(QORA_APP)
  set(QORA_PAYLOAD_FILE ${CMAKE_BINARY_DIR}/app-payload.xz)
  set(QORA_PAYLOAD_TARGET qora_app_payload)
else()
  set(QORA_PAYLOAD_FILE ${CMAKE_SOURCE_DIR}/target/sample-payload.xz)
  set(QORA_PAYLOAD_TARGET qora_sample_payload)
endif()

# qora_embed_payload(<target> <blob> [DEPENDS <target that produces the blob>])
# Adds the blob to <target> as its payload resource; the resource is rebuilt when the blob changes.
function(qora_embed_payload target blob)
  cmake_parse_arguments(E "" "DEPENDS" "" ${ARGN})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}-payload.rc)
  file(WRITE ${rc}.in "QORA_PAYLOAD RCDATA \"${blob}\"\n")
  configure_file(${rc}.in ${rc} COPYONLY)
  target_sources(${target} PRIVATE ${rc})
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${blob})
  if(E_DEPENDS)
    add_dependencies(${target} ${E_DEPENDS})
  endif()
endfunction()
