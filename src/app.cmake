# The executable qorv-companion (build/qorv-companion), its launcher icon and its Debian package.

add_executable(qorv-companion ${PROJECT_SOURCE_DIR}/src/main.cpp)
target_compile_options(qorv-companion PRIVATE ${QORV_WARNINGS})
# The desktop module resolves what it uses from the executable: export its symbols and keep
# every object of the libraries it draws on.
target_link_libraries(qorv-companion PRIVATE
  qorv_platform_desktop qorv_platform_web qorv_platform_instance
  -Wl,--whole-archive qorv_platform qorv_core qorv_version -Wl,--no-whole-archive
  qorv_companion qorv_platform_pulse qorv_updater qorv_config)
set_target_properties(qorv-companion PROPERTIES ENABLE_EXPORTS ON)
set_target_properties(qorv-companion PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}
  OUTPUT_NAME qorv-companion)

# The launcher icon, drawn like the tray icon (teal dot), in two sizes.
set(qorv_icons "")
foreach(size 32 256)
  set(icon ${PROJECT_BINARY_DIR}/icons/${size}/qorv-companion.png)
  add_custom_command(OUTPUT ${icon}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/icons/${size}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:qorv-icongen> ${size} ${icon}
    DEPENDS qorv-icongen
    COMMENT "Drawing the ${size}px launcher icon"
    VERBATIM)
  list(APPEND qorv_icons ${icon})
  install(FILES ${icon} DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(qorv_launcher_icons ALL DEPENDS ${qorv_icons})

# The same launcher as the per-user install writes (src/companion/autostart.h), with the
# executable found on PATH.
set(qorv_desktop_file ${PROJECT_BINARY_DIR}/qorv-companion.desktop)
file(WRITE ${qorv_desktop_file} "[Desktop Entry]
Type=Application
Name=qorv companion
Comment=Match tracking and more for your stats service account
Exec=qorv-companion
Icon=qorv-companion
Terminal=false
Categories=Utility;
")

install(TARGETS qorv-companion RUNTIME DESTINATION bin)
if(TARGET qorv-replay)
  install(TARGETS qorv-replay RUNTIME DESTINATION bin)
endif()
install(FILES ${qorv_desktop_file} DESTINATION share/applications)

# Debian wants a copyright file and a compressed changelog in the package's doc folder (the
# version has no Debian revision, so the changelog is that of a native package).
set(qorv_doc_dir share/doc/qorv-companion)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${qorv_doc_dir})
string(REGEX REPLACE "^[vV]" "" QORV_PACKAGE_VERSION "${QORV_VERSION}")
if(NOT QORV_PACKAGE_VERSION)
  set(QORV_PACKAGE_VERSION 0.0.0~dev)
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog
  @ONLY)
set(qorv_changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${qorv_changelog_gz}
  COMMAND sh -c "gzip -9n < '${PROJECT_BINARY_DIR}/packaging/changelog' > '${qorv_changelog_gz}'"
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog
  COMMENT "Compressing the package changelog"
  VERBATIM)
add_custom_target(qorv_package_docs ALL DEPENDS ${qorv_changelog_gz})
install(FILES ${qorv_changelog_gz} DESTINATION ${qorv_doc_dir})

# make package: a .deb for Debian 12 (apt install ./qorv-companion_<version>_amd64.deb).
set(CPACK_PACKAGE_VERSION ${QORV_PACKAGE_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qorv-companion)
set(CPACK_PACKAGE_VENDOR "zozidovid")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop companion that tracks matches for the stats service")
set(CPACK_PACKAGE_FILE_NAME "qorv-companion_${CPACK_PACKAGE_VERSION}_amd64")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "qorv companion maintainers <support@zozidovid.com>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Watches the game's replay folder, decodes finished matches
 and delivers them to the service, with a window and a tray item for status,
 pairing and settings.")
# dpkg-shlibdeps derives the dependencies of the executable from its linked libraries; the
# desktop shell's libraries are loaded with the module it carries, so they are named here.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libgtk-3-0 (>= 3.24), libwebkit2gtk-4.1-0 (>= 2.40), libjavascriptcoregtk-4.1-0 (>= 2.40), libayatana-appindicator3-1 (>= 0.4.90), libx11-6, libxrandr2")
find_program(QORV_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QORV_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS
    ", libglib2.0-0 (>= 2.66), libcurl4, libssl3, libspng0, libfmt9, libstdc++6 (>= 12)")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
include(CPack)
