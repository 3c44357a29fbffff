# cmake -DFROM=<sample folder> -DTO=<folder> -P update_sample.cmake
# Makes the second version of the sample folder that the test update setup carries: a fresh copy of
# FROM with three files changed (the stand-in application, a text file in a subfolder, a style
# sheet), one moved (same bytes under a new path), one added and one removed. The same inputs give
# the same bytes.
foreach(var FROM TO)
  if(NOT ${var})
    message(FATAL_ERROR "update_sample.cmake: give -D${var}=<folder>")
  endif()
endforeach()
foreach(file QORA.exe ludusavi/manifest.yaml extension/popup.css extension/firefox/psl.js spicetify/MIT-NOTICE.txt)
  if(NOT EXISTS "${FROM}/${file}")
    message(FATAL_ERROR "update_sample.cmake: the sample folder ${FROM} has no ${file}")
  endif()
endforeach()

file(REMOVE_RECURSE "${TO}")
file(COPY "${FROM}/" DESTINATION "${TO}")

# Changed: bytes appended to the executable (data after its image, which the loader ignores), a
# line changed inside a text file, a rule added to a style sheet.
file(APPEND "${TO}/QORA.exe" "QORA test update: data after the image.\n")
file(READ "${TO}/ludusavi/manifest.yaml" manifest)
string(PREPEND manifest "# Updated by the test update.\n")
file(WRITE "${TO}/ludusavi/manifest.yaml" "${manifest}")
file(APPEND "${TO}/extension/popup.css" "\n.updated { outline: none; }\n")
# Moved: the same bytes under another folder.
file(MAKE_DIRECTORY "${TO}/extension/firefox/lib")
file(RENAME "${TO}/extension/firefox/psl.js" "${TO}/extension/firefox/lib/psl.js")
# Added and removed.
file(WRITE "${TO}/CHANGES.txt" "What changed in this version of the sample.\n")
file(REMOVE "${TO}/spicetify/MIT-NOTICE.txt")
