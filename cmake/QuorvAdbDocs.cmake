# SPDX-License-Identifier: Apache-2.0
# The documentation as installed, by `cmake --install` as in the package:
# the README, SECURITY.md and the pages of docs/ in the documentation
# directory (share/doc/quorv-adb/), where both man pages point. They keep
# their places relative to each other and their names, uncompressed, so that
# their links lead from one to another there as in the tree. They are
# hypertext, as HTML is, which Debian leaves uncompressed for the same reason;
# its rule to compress plain text of more than 4 kB would break every link
# to a larger page.
#
# The README as installed leaves out what it says of the source tree's
# scripts, which an installation does not hold: each block from a line
# "<!-- source tree; installed: TEXT -->" to a line
# "<!-- end of source tree -->" becomes the line TEXT.

set(readme ${PROJECT_SOURCE_DIR}/README.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${readme})
file(READ ${readme} rest)
set(opening "<!-- source tree; installed: ")
set(closing "<!-- end of source tree -->\n")
string(LENGTH "${opening}" opening_length)
string(LENGTH "${closing}" closing_length)
set(installed "")
while(TRUE)
  string(FIND "${rest}" "${opening}" at)
  if(at EQUAL -1)
    break()
  endif()
  string(SUBSTRING "${rest}" 0 ${at} before)
  math(EXPR at "${at} + ${opening_length}")
  string(SUBSTRING "${rest}" ${at} -1 rest)
  string(FIND "${rest}" " -->\n" text_end)
  string(FIND "${rest}" "${closing}" block_end)
  if(text_end EQUAL -1 OR block_end EQUAL -1 OR block_end LESS text_end)
    message(FATAL_ERROR "README.md: a block of the source tree without its end")
  endif()
  string(SUBSTRING "${rest}" 0 ${text_end} text)
  string(APPEND installed "${before}${text}\n")
  math(EXPR at "${block_end} + ${closing_length}")
  string(SUBSTRING "${rest}" ${at} -1 rest)
endwhile()
string(APPEND installed "${rest}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/doc/README.md "${installed}")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/doc/README.md ${PROJECT_SOURCE_DIR}/SECURITY.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

file(GLOB pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
