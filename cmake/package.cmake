# The Debian package of the desktop client, built with CPack from the
# install component "velnor-desktop" (scripts/package.sh):
#   /usr/lib/velnor-desktop   the bundle (program, lib/, data/) and the helper
#   /usr/bin/velnor-desktop   a link to the program
#   the polkit action, a desktop entry with its icon, AppStream metadata and
#   the copyright file.
include(GNUInstallDirs)
set(deb_files ${CMAKE_CURRENT_LIST_DIR}/deb)
set(VELNOR_PACKAGE_VERSION "0.1.0")

install(FILES ${deb_files}/io.velnor.Desktop.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT velnor-desktop)
install(FILES ${PROJECT_SOURCE_DIR}/data/flutter_assets/assets/images/logo/logo.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME io.velnor.Desktop.png
  COMPONENT velnor-desktop)
install(FILES ${deb_files}/io.velnor.Desktop.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT velnor-desktop)
install(FILES ${deb_files}/copyright
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velnor-desktop COMPONENT velnor-desktop)
# Debian keeps the changelog compressed, without a time stamp in it.
set(changelog ${CMAKE_BINARY_DIR}/package/changelog.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package
  COMMAND gzip -9nc ${deb_files}/changelog > ${changelog}
  DEPENDS ${deb_files}/changelog)
add_custom_target(velnor_package_changelog ALL DEPENDS ${changelog})
set(manual ${CMAKE_BINARY_DIR}/package/velnor-desktop.1.gz)
add_custom_command(OUTPUT ${manual}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package
  COMMAND gzip -9nc ${deb_files}/velnor-desktop.1 > ${manual}
  DEPENDS ${deb_files}/velnor-desktop.1)
add_custom_target(velnor_package_manual ALL DEPENDS ${manual})
# The component installs them: whatever builds the program (the demo, an
# install by hand) builds them too.
add_dependencies(velnor-desktop velnor_package_changelog velnor_package_manual)
install(FILES ${manual} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT velnor-desktop)
install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velnor-desktop COMPONENT velnor-desktop)
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(CREATE_LINK ../${VELNOR_DESKTOP_INSTALL_DIR}/velnor-desktop
       \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/velnor-desktop\" SYMBOLIC)
" COMPONENT velnor-desktop)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velnor-desktop)
set(CPACK_PACKAGE_VERSION ${VELNOR_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR Velnor)
set(CPACK_PACKAGE_CONTACT "Velnor developers <packages@velnor.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL velnor-desktop)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME velnor-desktop)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://velnor.example/")
# CPack indents the lines after the summary and marks empty ones.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "per-application VPN routing for the desktop
Velnor gives chosen programs and folders their own rule: send their
connections through a node of the local VPN core (a SOCKS5 endpoint on
127.0.0.1), let them go directly, or block them; every other program
follows a fallback action.

The routing is installed by a helper that pkexec starts as root after an
administrator authorises it.")
# Libraries of the system the programs link; the bundle's own libraries are
# found in its private folder.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/runner/bundle/lib)
# What the helper and the client start: pkexec with polkit's daemon, nft and ip.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec, polkitd, nftables, iproute2")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
