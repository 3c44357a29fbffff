# Helpers that keep each module's CMakeLists.txt to a few lines.

if(WIN32)
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
  # One self-contained executable each: no runtime DLL beside the programs.
  add_link_options(-static -static-libgcc -static-libstdc++)
  # Small programs: the time goes into decoding (liblzma, built with its own flags), so the
  # project's code is optimised for size and unused sections are dropped at link time.
  add_compile_options(-Os -ffunction-sections -fdata-sections)
  add_link_options(-Wl,--gc-sections)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine-run.sh)
  # Every Windows program's header carries SOURCE_DATE_EPOCH as its time stamp (the linker reads
  # it), so that the same inputs give the same bytes. The programs that ship, and the stand-in
  # application that the sample payload carries, relink when it changes (QORA_TIME_STAMP_FILE).
  set(QORA_SOURCE_DATE_EPOCH "" CACHE STRING "Time stamp of the programs and their signatures (Unix seconds)")
  if(NOT QORA_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH=${QORA_SOURCE_DATE_EPOCH} is not a number of seconds.")
  endif()
  set(CMAKE_CXX_LINKER_LAUNCHER env SOURCE_DATE_EPOCH=${QORA_SOURCE_DATE_EPOCH})
  set(QORA_TIME_STAMP_FILE ${QORA_GENERATED_DIR}/time-stamp.txt)
  file(CONFIGURE OUTPUT ${QORA_TIME_STAMP_FILE} CONTENT "${QORA_SOURCE_DATE_EPOCH}\n" @ONLY)
endif()

add_compile_options(-Wall -Wextra)
# No build folder's path reaches an object (file names in diagnostics, debug data): builds in two
# folders give the same bytes.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
# GCC 12 reports false positives inside std::string concatenation.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-restrict)
endif()
# Clang reports libstdc++ 12's own use of its deprecated std::get_temporary_buffer (std::stable_sort).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Wno-deprecated-declarations)
endif()

# Windows test programs (stand-ins, drivers) land in one folder that tests reach through
# QORA_TEST_PROGRAMS, the same folder as Wine sees it (drive Z: is the host's root).
set(QORA_TEST_PROGRAMS_DIR ${CMAKE_BINARY_DIR}/test-programs)

if(QORA_SANITIZE AND NOT WIN32)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

# Every module is built with the fuzzer's coverage instrumentation; only the fuzz targets link the
# fuzzer's own main (fuzz/CMakeLists.txt).
if(QORA_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all -g)
  add_link_options(-fsanitize=address,undefined)
endif()

# qora_module(<name> [PORTABLE sources...] [WINDOWS sources...] [NATIVE sources...] [DEPS targets...]
#             [WINDOWS_DEPS targets...] [NATIVE_DEPS targets...])
# Creates the library qora_<name>. PORTABLE sources build everywhere; WINDOWS sources only in
# the Windows build, NATIVE sources only in the others. A module with no source for this build becomes an interface library.
function(qora_module name)
  cmake_parse_arguments(M "" "" "PORTABLE;WINDOWS;NATIVE;DEPS;WINDOWS_DEPS;NATIVE_DEPS" ${ARGN})
  set(sources ${M_PORTABLE})
  if(WIN32)
    list(APPEND sources ${M_WINDOWS})
  else()
    list(APPEND sources ${M_NATIVE})
  endif()
  if(sources)
    add_library(qora_${name} STATIC ${sources})
    target_include_directories(qora_${name} PUBLIC ${CMAKE_SOURCE_DIR}/installer/src)
    target_link_libraries(qora_${name} PUBLIC ${M_DEPS})
    if(WIN32)
      target_link_libraries(qora_${name} PUBLIC ${M_WINDOWS_DEPS})
    else()
      target_link_libraries(qora_${name} PUBLIC ${M_NATIVE_DEPS})
    endif()
  else()
    add_library(qora_${name} INTERFACE)
    target_include_directories(qora_${name} INTERFACE ${CMAKE_SOURCE_DIR}/installer/src)
    target_link_libraries(qora_${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# qora_test(<name> SOURCES... [WINDOWS_ONLY] [DEPS targets...] [LOCKS names...])
# A GoogleTest program registered with CTest. Portable tests run in both builds (natively under
# the sanitizers, and under Wine); WINDOWS_ONLY tests only in the Windows build. The fuzzing build
# has no test programs. LOCKS names
# shared state of the Wine prefix that the test changes (for example "known_folders" or
# "setup_guard"); tests holding the same lock never run at the same time.
function(qora_test name)
  cmake_parse_arguments(T "WINDOWS_ONLY" "" "SOURCES;DEPS;LOCKS" ${ARGN})
  if((T_WINDOWS_ONLY AND NOT WIN32) OR QORA_FUZZ)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} qora_test_main)
  target_compile_definitions(${name} PRIVATE QORA_TEST_PROGRAMS="Z:${QORA_TEST_PROGRAMS_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(T_LOCKS)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_LOCKS}")
  endif()
endfunction()
