# The update setups of a release (QORA_UPDATE_BASES, from the Makefile's BASE=): for each earlier
# full setup (or its .xz payload) given, target/QORA-Update-<A>-to-<B>.exe, the same program as
# the setup around the update payload from that version A to this build's application (B). Each
# base is checked here, at configure time, so that one the packer refuses stops the build before
# anything is compiled, with the packer's message. With QORA_RELEASE_URL, each update payload names
# the full setup's address, which an update setup that does not apply shows. Writes ${CMAKE_BINARY_DIR}/update-setups.txt,
# the update setups' file names, one a line (empty without bases), for scripts/release.sh; the
# target qora_update_setups builds them all.
set(QORA_UPDATE_BASES "" CACHE STRING "Earlier full setups (or payloads) to build update setups from (BASE=)")
set(QORA_RELEASE_URL "" CACHE STRING "Where the full setup is published (RELEASE_URL=; ending in / for a folder)")

set(update_names)
add_custom_target(qora_update_setups)
if(QORA_UPDATE_BASES)
  if(QORA_PAYLOAD)
    message(FATAL_ERROR "BASE= needs the application's folder (APP=, or the sample), not PAYLOAD=${QORA_PAYLOAD}: "
      "an update is packed from the files themselves.")
  endif()
  # The application folder that the setup's payload was packed from, as that payload was packed.
  if(QORA_APP)
    set(update_folder ${QORA_APP})
    set(update_uninstaller --uninstaller=$<TARGET_FILE:uninstall>)
    set(update_inputs ${QORA_APP_FILES} uninstall)
  else()
    # The sample folder holds the build's uninstaller already; its payload's rule writes it.
    set(update_folder ${CMAKE_SOURCE_DIR}/target/sample-app)
    set(update_uninstaller)
    set(update_inputs ${QORA_PAYLOAD_FILE})
  endif()
  # The full setup's address as the winget manifests take it: a folder ("/" at the end) gets the
  # setup's file name.
  set(update_address)
  if(QORA_RELEASE_URL)
    set(url "${QORA_RELEASE_URL}")
    if(url MATCHES "/$")
      string(APPEND url "QORA-Setup-${QORA_VERSION_TEXT}.exe")
    endif()
    set(update_address "--full-setup-url=${url}")
  endif()
  set(index 0)
  foreach(base IN LISTS QORA_UPDATE_BASES)
    execute_process(
      COMMAND ${QORA_HOST_TOOLS}/packer/qora-pack --update-from=${base} --check ${QORA_VERSION_TEXT}
      RESULT_VARIABLE checked OUTPUT_VARIABLE base_version ERROR_VARIABLE complaint)
    if(NOT checked EQUAL 0)
      string(STRIP "${complaint}" complaint)
      message(FATAL_ERROR "BASE=${base} cannot be updated from: ${complaint}")
    endif()
    string(STRIP "${base_version}" base_version)
    set(name QORA-Update-${base_version}-to-${QORA_VERSION_TEXT})
    if(name IN_LIST update_names)
      message(FATAL_ERROR "BASE= names two setups of version ${base_version}: give one.")
    endif()
    list(APPEND update_names ${name})

    set(blob ${CMAKE_BINARY_DIR}/update-${index}.xz)
    # Rewritten only when they change: another base, version or address repacks the update (a
    # changed command line alone does not rerun a rule of this generator).
    set(inputs ${CMAKE_BINARY_DIR}/update-${index}-inputs.txt)
    file(CONFIGURE OUTPUT ${inputs}
      CONTENT "base: ${base}\nversion: ${QORA_VERSION_TEXT}\naddress: ${update_address}\nfolder: ${update_folder}\n" @ONLY)
    add_custom_command(
      OUTPUT ${blob}
      COMMAND ${QORA_HOST_TOOLS}/packer/qora-pack --update-from=${base} ${update_uninstaller} ${update_address} ${update_folder}
              ${QORA_VERSION_TEXT} ${blob}
      DEPENDS ${QORA_HOST_TOOLS}/packer/qora-pack ${base} ${inputs} ${update_inputs}
      COMMENT "Packing the update from ${base_version} (${base})"
      VERBATIM)
    add_custom_target(qora_update_payload_${index} DEPENDS ${blob})
    if(NOT QORA_APP)
      add_dependencies(qora_update_payload_${index} qora_sample_payload)
    endif()

    qora_program(qora_update_setup_${index} $<TARGET_OBJECTS:qora_setup_main>)
    set_target_properties(qora_update_setup_${index} PROPERTIES OUTPUT_NAME ${name})
    target_link_libraries(qora_update_setup_${index} PRIVATE qora_cli qora_payload)
    target_link_options(qora_update_setup_${index} PRIVATE -Wl,--file-alignment=0x1000)
    qora_embed_payload(qora_update_setup_${index} ${blob} DEPENDS qora_update_payload_${index})
    add_dependencies(qora_update_setups qora_update_setup_${index})
    math(EXPR index "${index} + 1")
  endforeach()
endif()
list(JOIN update_names "\n" update_list)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/update-setups.txt CONTENT "${update_list}" @ONLY)
