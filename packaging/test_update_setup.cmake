# The test update setup, for the programs' tests of update setups (web/programs/update.test.ts):
# the setup's program around an update payload from the sample payload (version A, the build's)
# to a second version of the sample folder (packaging/update_sample.cmake) numbered one patch
# release later. A test program: built into the test programs' folder, never into target/, and
# only when the setup carries the sample. Included by installer/programs after qora_program.
if(QORA_PAYLOAD OR QORA_APP)
  return()
endif()
math(EXPR update_patch "${QORA_VERSION_PATCH} + 1")
set(QORA_TEST_UPDATE_VERSION ${QORA_VERSION_MAJOR}.${QORA_VERSION_MINOR}.${update_patch})
set(update_sample_folder ${CMAKE_BINARY_DIR}/update-sample-app)
set(update_sample_blob ${CMAKE_BINARY_DIR}/update-sample.xz)
set(update_sample_url https://downloads.example.com/qora/QORA-Setup-${QORA_TEST_UPDATE_VERSION}.exe)
add_custom_command(
  OUTPUT ${update_sample_blob}
  COMMAND ${CMAKE_COMMAND} -DFROM=${CMAKE_SOURCE_DIR}/target/sample-app -DTO=${update_sample_folder}
          -P ${CMAKE_SOURCE_DIR}/packaging/update_sample.cmake
  COMMAND ${QORA_HOST_TOOLS}/packer/qora-pack --update-from=${QORA_PAYLOAD_FILE} --full-setup-url=${update_sample_url}
          ${update_sample_folder} ${QORA_TEST_UPDATE_VERSION} ${update_sample_blob}
  # The sample folder is current once its payload is packed.
  DEPENDS ${QORA_PAYLOAD_FILE} ${QORA_HOST_TOOLS}/packer/qora-pack ${CMAKE_SOURCE_DIR}/packaging/update_sample.cmake
  COMMENT "Packing the test update from ${QORA_VERSION_TEXT} to ${QORA_TEST_UPDATE_VERSION}"
  VERBATIM)
add_custom_target(qora_test_update_payload DEPENDS ${update_sample_blob})
add_dependencies(qora_test_update_payload qora_sample_payload)

qora_program(qora_test_update_setup $<TARGET_OBJECTS:qora_setup_main>)
target_link_libraries(qora_test_update_setup PRIVATE qora_cli qora_payload)
target_link_options(qora_test_update_setup PRIVATE -Wl,--file-alignment=0x1000)
set_target_properties(qora_test_update_setup PROPERTIES OUTPUT_NAME qora-test-update
  RUNTIME_OUTPUT_DIRECTORY ${QORA_TEST_PROGRAMS_DIR})
qora_embed_payload(qora_test_update_setup ${update_sample_blob} DEPENDS qora_test_update_payload)
# What the tests read: the new version, the full setup's address and the folder of the new files.
file(CONFIGURE OUTPUT ${QORA_TEST_PROGRAMS_DIR}/qora-test-update.json
  CONTENT "{\"from\": \"${QORA_VERSION_TEXT}\", \"to\": \"${QORA_TEST_UPDATE_VERSION}\", \"fullSetupUrl\": \"${update_sample_url}\", \"folder\": \"${update_sample_folder}\"}\n"
  @ONLY)
