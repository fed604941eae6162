# The Debian package (scripts/package runs CPack on a build of this project):
# the programs, their manual pages, the udev rule, the desktop entry, the
# icons and the metainfo below /usr, with the dependencies dpkg-shlibdeps finds,
# Qt's translations recommended, and a postinst that applies the udev rule.
include(GNUInstallDirs)

set(ZENTIQ_PACKAGE_MAINTAINER "Zentiq Update maintainers <zentiq-update@zentiq.example>" CACHE STRING
    "The Debian package's Maintainer field (a placeholder until the maker names one)")

set(_pkg ${CMAKE_CURRENT_BINARY_DIR}/package)
set(_doc ${CMAKE_INSTALL_DATADIR}/doc/${PROJECT_NAME})

# Debian's changelog carries the release's version and date from project().
execute_process(COMMAND date -u -R -d "${ZENTIQ_RELEASE_DATE} 12:00"
                OUTPUT_VARIABLE _release_rfc2822 OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _date_failed)
if(_date_failed)
  message(FATAL_ERROR "ZENTIQ_RELEASE_DATE is not a date: ${ZENTIQ_RELEASE_DATE}")
endif()
file(WRITE ${_pkg}/changelog
  "${PROJECT_NAME} (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
  "  * Release ${PROJECT_VERSION}.\n\n"
  " -- ${ZENTIQ_PACKAGE_MAINTAINER}  ${_release_rfc2822}\n")
string(SUBSTRING "${ZENTIQ_RELEASE_DATE}" 0 4 _year)
file(WRITE ${_pkg}/copyright
  "zentiq-update: a firmware update tool for Zentiq USB game controllers.\n\n"
  "Copyright (C) ${_year} the zentiq-update developers.\n"
  "All rights reserved; no licence to copy or change this software has been\n"
  "published yet.\n")

# Manual pages and the changelog are installed compressed, reproducibly (no
# name or time stamp in the gzip header).
find_program(GZIP gzip REQUIRED)
set(_gz)
foreach(src ${PROJECT_SOURCE_DIR}/res/linux/zentiq-update.1 ${PROJECT_SOURCE_DIR}/res/linux/zentiq-package.1
            ${PROJECT_SOURCE_DIR}/res/linux/zentiq-flash.1 ${_pkg}/changelog)
  get_filename_component(name ${src} NAME)
  add_custom_command(OUTPUT ${_pkg}/${name}.gz
                     COMMAND ${GZIP} -9nc ${src} > ${_pkg}/${name}.gz
                     DEPENDS ${src} VERBATIM)
  list(APPEND _gz ${_pkg}/${name}.gz)
endforeach()
add_custom_target(zentiq_package_docs ALL DEPENDS ${_gz})

install(FILES ${_pkg}/zentiq-update.1.gz ${_pkg}/zentiq-package.1.gz ${_pkg}/zentiq-flash.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_pkg}/changelog.gz ${_pkg}/copyright DESTINATION ${_doc})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZENTIQ_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # zentiq-update_<version>_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt's own translations: the buttons of its file dialog and message boxes in
# the user's language (Chinese for Simplified Chinese users); without them the
# program still runs, in English there.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS qt6-translations-l10n)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "firmware update tool for Zentiq USB game controllers
Writes a firmware package (a .dat file) into a Zentiq game controller
attached by USB, in boot mode or while it runs its application firmware,
and shows the transfer's progress in a small window. The package also
holds zentiq-package, which lists the sections of a firmware package and
says which one the tool would choose for a controller, and zentiq-flash,
which lists the controllers attached and updates one from a terminal.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/res/linux/debian/postinst
                                       ${PROJECT_SOURCE_DIR}/res/linux/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/deb)
include(CPack)
