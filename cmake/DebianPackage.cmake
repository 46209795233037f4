# The Linux desktop files and the Debian package (scripts/package-deb.sh runs
# cpack on a release build). Dependencies come from dpkg-shlibdeps, so they
# follow the libraries the program really links.
include(GNUInstallDirs)

set(linux_dir "${PROJECT_SOURCE_DIR}/packaging/linux")
# The release records name the newest release; it must be this one (VERSION).
file(STRINGS "${linux_dir}/changelog" changelog_top LIMIT_COUNT 1)
file(READ "${linux_dir}/io.hintwell.Hintwell.metainfo.xml" metainfo)
string(REPLACE "." "\\." version_pattern "${PROJECT_VERSION}")
if(NOT changelog_top MATCHES "^hintwell \\(${version_pattern}\\)"
   OR NOT metainfo MATCHES "<release version=\"${version_pattern}\"")
    message(FATAL_ERROR "packaging/linux: the changelog's newest entry and a release of the "
                        "metainfo must be ${PROJECT_VERSION} (VERSION)")
endif()
install(FILES "${linux_dir}/hintwell.desktop" DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES "${linux_dir}/io.hintwell.Hintwell.metainfo.xml"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES "${linux_dir}/hintwell.svg"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES "${PROJECT_SOURCE_DIR}/assets/hintwell.png"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)

# Debian wants the copyright file and a compressed changelog in the doc folder,
# and a manual page.
set(changelog_gz "${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz")
add_custom_command(OUTPUT "${changelog_gz}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/packaging"
    COMMAND gzip -9nc "${linux_dir}/changelog" > "${changelog_gz}"
    DEPENDS "${linux_dir}/changelog"
    VERBATIM)
set(manpage "${CMAKE_CURRENT_BINARY_DIR}/packaging/hintwell.1")
configure_file("${linux_dir}/hintwell.1.in" "${manpage}" @ONLY)
set(manpage_gz "${manpage}.gz")
add_custom_command(OUTPUT "${manpage_gz}"
    COMMAND gzip -9nc "${manpage}" > "${manpage_gz}"
    DEPENDS "${manpage}"
    VERBATIM)
add_custom_target(hintwell_changelog ALL DEPENDS "${changelog_gz}" "${manpage_gz}")
install(FILES "${linux_dir}/copyright" "${changelog_gz}"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/hintwell)
install(FILES "${manpage_gz}" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hintwell)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Hintwell")
set(CPACK_PACKAGE_CONTACT "Hintwell <support@hintwell.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live hints for job interviews and calls")
set(CPACK_PACKAGE_DESCRIPTION
    "Hintwell listens to what the other side of a call says, sends each phrase to\n\
the Hintwell service for speech-to-text and shows the service's hint live in a\n\
small always-on-top window. Phrases to say aloud are highlighted.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_OUTPUT_FILE_PREFIX "${CMAKE_BINARY_DIR}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://hintwell.app")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Libraries the program may load only when first needed (dlopen): shlibdeps
# cannot see those, so the packages that hold them on this machine are named.
# libcurl is Debian's GnuTLS flavour (libcurl3-gnutls), which the desktop's
# own tools load already; the program's fallback, libcurl.so.4, is for
# distributions without it.
set(hintwell_loaded_sonames libportaudio.so.2 libpulse.so.0 libsecret-1.so.0 libcurl-gnutls.so.4
    libfontconfig.so.1)
set(hintwell_loaded_packages)
foreach(soname IN LISTS hintwell_loaded_sonames)
    execute_process(COMMAND dpkg-query -S "*/${CMAKE_LIBRARY_ARCHITECTURE}/${soname}"
                    OUTPUT_VARIABLE owner ERROR_QUIET RESULT_VARIABLE found)
    if(NOT found EQUAL 0)
        message(WARNING "Debian package: no installed package holds ${soname}")
        continue()
    endif()
    string(REGEX REPLACE ":.*" "" owner "${owner}")
    list(APPEND hintwell_loaded_packages "${owner}")
endforeach()
# HTTPS to the service checks its certificate against Debian's CA bundle;
# Qt's own dialogs and context menus speak Russian with its translations.
list(APPEND hintwell_loaded_packages ca-certificates qt6-translations-l10n)
list(REMOVE_DUPLICATES hintwell_loaded_packages)
list(JOIN hintwell_loaded_packages ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
# The portal and the tray are reached over D-Bus, the keyring through libsecret.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-desktop-portal")
include(CPack)
