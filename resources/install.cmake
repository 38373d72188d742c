# Installation and the Debian package: programs, the token library, the data the manager loads at
# run time (policy, language files), the desktop entry with its icons and AppStream data, the
# installation registry values, the p11-kit module file of the software token and manual pages.
# `cmake --install build [--prefix P]` installs; `cpack -G DEB` (from a build configured with
# CMAKE_INSTALL_PREFIX=/usr, see scripts/package-deb) makes the package.

set(TARNEL_DATA_DIR ${CMAKE_INSTALL_DATADIR}/tarnel-pki-manager)
set(TARNEL_RES ${CMAKE_CURRENT_SOURCE_DIR}/resources)
set(TARNEL_GEN ${CMAKE_BINARY_DIR}/install-data)
file(MAKE_DIRECTORY ${TARNEL_GEN})

foreach(program tarnel-pki-manager tarnel-pki tarnel-softtoken tarnel-config)
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
endforeach()
# The token library keeps its bare name: the manager loads it by that name, and p11-kit-aware
# applications by the module file below.
install(TARGETS tarnel_softtoken_module LIBRARY DESTINATION ${TARNEL_MODULE_INSTALL_DIR})
# The module itself needs no search path of its own.
set_target_properties(tarnel_softtoken_module PROPERTIES INSTALL_RPATH "")

# The administrator's policy, encrypted from its plain text at build time by our own tool. The
# installed default offers every function, as a missing policy would.
add_custom_command(
    OUTPUT ${TARNEL_GEN}/nCard4101.ini
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            $<TARGET_FILE:tarnel-config> encrypt ${TARNEL_RES}/policy/nCard4101.txt
            ${TARNEL_GEN}/nCard4101.ini
    DEPENDS tarnel-config ${TARNEL_RES}/policy/nCard4101.txt
    COMMENT "Encrypting the default policy"
    VERBATIM)

# Manual pages, compressed as Debian expects them.
set(_man_pages tarnel-pki-manager tarnel-pki tarnel-softtoken tarnel-config)
set(_man_outputs)
foreach(page ${_man_pages})
    add_custom_command(
        OUTPUT ${TARNEL_GEN}/${page}.1.gz
        COMMAND sh -c "gzip -9n -c '${CMAKE_CURRENT_SOURCE_DIR}/docs/man/${page}.1' > '${TARNEL_GEN}/${page}.1.gz'"
        DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/${page}.1
        VERBATIM)
    list(APPEND _man_outputs ${TARNEL_GEN}/${page}.1.gz)
endforeach()
add_custom_command(
    OUTPUT ${TARNEL_GEN}/changelog.gz
    COMMAND sh -c "gzip -9n -c '${TARNEL_RES}/desktop/changelog' > '${TARNEL_GEN}/changelog.gz'"
    DEPENDS ${TARNEL_RES}/desktop/changelog
    VERBATIM)
add_custom_target(tarnel_install_data ALL
    DEPENDS ${TARNEL_GEN}/nCard4101.ini ${_man_outputs} ${TARNEL_GEN}/changelog.gz)

install(FILES ${TARNEL_GEN}/nCard4101.ini DESTINATION ${TARNEL_DATA_DIR})
install(DIRECTORY ${TARNEL_RES}/lang/ DESTINATION ${TARNEL_DATA_DIR}/lang
        FILES_MATCHING PATTERN "*.lng")
install(FILES ${_man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The installation registry values (Path names the installed data folder) and the software token's
# p11-kit module file (the installed library by its full path). Both hold the prefix, so they are
# written at install time: `cmake --install --prefix P` gives P's paths.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(TARNEL_SYSCONF_DEST ${CMAKE_INSTALL_FULL_SYSCONFDIR}) # /etc, not /usr/etc
else()
    set(TARNEL_SYSCONF_DEST ${CMAKE_INSTALL_SYSCONFDIR})
endif()
set(TARNEL_MODULE_FILE
    ${CMAKE_SHARED_LIBRARY_PREFIX}TarnelMeridianPKCS11${CMAKE_SHARED_LIBRARY_SUFFIX})
install(CODE "
    set(_prefix \"\${CMAKE_INSTALL_PREFIX}\")
    set(TARNEL_INSTALLED_DATA_DIR \"\${_prefix}/${TARNEL_DATA_DIR}\")
    set(TARNEL_INSTALLED_MODULE \"\${_prefix}/${TARNEL_MODULE_INSTALL_DIR}/${TARNEL_MODULE_FILE}\")
    configure_file(\"${TARNEL_RES}/desktop/registry.conf.in\"
                   \"${TARNEL_GEN}/installed/Tarnel Meridian.conf\" @ONLY)
    configure_file(\"${TARNEL_RES}/desktop/tarnel-softtoken.module.in\"
                   \"${TARNEL_GEN}/installed/tarnel-softtoken.module\" @ONLY)
")
# The manager reads the values from $XDG_CONFIG_DIRS/HDL first; the copy in the data folder serves
# when that file is absent (an installation into a prefix outside the configuration search path,
# or the Debian package, whose conffiles cannot name a file with a blank in it).
option(TARNEL_INSTALL_XDG_CONFIG "Install the registry values under $XDG_CONFIG_DIRS too" ON)
if(TARNEL_INSTALL_XDG_CONFIG)
    install(FILES "${TARNEL_GEN}/installed/Tarnel Meridian.conf"
            DESTINATION ${TARNEL_SYSCONF_DEST}/xdg/HDL)
endif()
install(FILES "${TARNEL_GEN}/installed/Tarnel Meridian.conf" DESTINATION ${TARNEL_DATA_DIR})
install(FILES ${TARNEL_GEN}/installed/tarnel-softtoken.module
        DESTINATION ${CMAKE_INSTALL_DATADIR}/p11-kit/modules)

# Desktop entry, AppStream data and the application icon.
install(FILES ${TARNEL_RES}/desktop/tarnel-pki-manager.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${TARNEL_RES}/desktop/io.github.tarnel.PkiManager.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size 16 22 24 32 48 64 128 256)
    install(FILES ${TARNEL_RES}/desktop/icon-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME tarnel-pki-manager.png)
endforeach()
install(FILES ${TARNEL_RES}/desktop/tarnel-pki-manager.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# Package documentation.
set(TARNEL_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/tarnel-pki-manager)
install(FILES ${TARNEL_RES}/desktop/copyright DESTINATION ${TARNEL_DOC_DIR})
install(FILES ${TARNEL_GEN}/changelog.gz DESTINATION ${TARNEL_DOC_DIR})

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnel-pki-manager)
set(CPACK_PACKAGE_VENDOR HDL)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tarnel PKI Manager developers <tarnel-pki@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "manager for PKI tokens, their PINs and certificates")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The Tarnel PKI Manager shows the PKI hardware tokens (USB keys, smart cards)
of a computer and what they hold, and manages them through PKCS#11: login,
PIN changes, unblock, initialization, rename, certificate import (PKCS#12,
PKCS#7, DER, PEM), export and viewing, and deletion.

The package also holds tarnel-pki, the same operations from a terminal, and a
software token (a PKCS#11 module registered with p11-kit) with its control
command tarnel-softtoken.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tarnel.github.io/pki-manager/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt's platform plugins and a font that covers the texts are loaded at run time, not linked.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "p11-kit")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "opensc, softhsm2")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
