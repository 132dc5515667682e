# SPDX-License-Identifier: Apache-2.0
# The Debian package: quorv-adb_VERSION_ARCH.deb, built by CPack from the
# release build. Everything that goes into it is here; CPack, not a script of
# ours, lays it out.

# Files only the Debian package carries, all in its documentation directory.
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^${PROJECT_NAME} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "CHANGELOG does not begin with the entry for ${PROJECT_VERSION}: ${changelog_top}")
endif()
set(doc ${CMAKE_CURRENT_BINARY_DIR}/doc)
file(MAKE_DIRECTORY ${doc})
configure_file(${PROJECT_SOURCE_DIR}/CHANGELOG ${doc}/changelog COPYONLY)
quorv_adb_gzip(${doc}/changelog doc-changelog)
install(FILES ${doc}/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The README, SECURITY.md and docs/ are installed by every build
# (QuorvAdbDocs.cmake).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME ${PROJECT_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_CONTACT "quorv-adb developers <dev@quorv-adb.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://github.com/quorv/quorv-adb)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The gate and the launcher are static position-independent programs, so
# the package needs nothing installed beside them. The launcher calls the
# user's adb, never Debian's adb package, whose server does not serve the
# device list the gate reads.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
# No Suggests: the launcher refuses every scrcpy but the release that the
# gate admits, and Debian's own scrcpy package is older (the README's
# Requirements).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"adb gate that admits only the requests of one scrcpy run
quorv-adb stands in the place of adb for one screen-mirroring run of
scrcpy. It admits only the few exact requests such a run needs, checks
every free value in them, confirms with the local adb server that the
selected device is still the one USB device with the selected transport
id, and then hands over to the real adb with the server and the transport
pinned. Anything else gets one refusal line and exit status 1.

quorv-mirror, the launcher, picks the device, writes the gate's settings
and starts scrcpy through the gate in mode view or control.

This build admits scrcpy ${QUORV_ADB_SCRCPY_RELEASE}: the server launch of that release's client,
and no other.")
# The binary is shipped stripped; the build tree keeps the symbols that
# scripts/check-hardening reads.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_SOURCE_GENERATOR "")
# CPack dates every member of the package by SOURCE_DATE_EPOCH when it is
# set. The one this configuration ran with (quorv_adb_build_date set it from
# the last commit, if it was not given) then holds for cpack run alone too.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch $ENV{SOURCE_DATE_EPOCH})
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/CPackSourceDate.cmake)
  file(CONFIGURE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} @ONLY CONTENT
"if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} @epoch@)
endif()
")
endif()
include(CPack)
