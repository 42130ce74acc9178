# make package-windows: the per-user installer qorv-companion-<version>-setup.exe in the build
# folder, made with NSIS (makensis) from installer.nsi and the Release qorv-companion.exe. Built
# with everything else when makensis is there, so that its test under Wine has it.
find_program(QORV_MAKENSIS makensis)
if(NOT QORV_MAKENSIS)
  message(STATUS "makensis not found: no Windows installer (scripts/deps.sh windows installs NSIS)")
  return()
endif()

# The version the program reports (version::current()); Windows' version resource wants four
# numbers, taken from its leading major.minor.patch.
string(REGEX REPLACE "^[vV]" "" QORV_INSTALLER_VERSION "${QORV_VERSION}")
if(NOT QORV_INSTALLER_VERSION)
  set(QORV_INSTALLER_VERSION 0.0.0-dev)
endif()
if(QORV_INSTALLER_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)")
  set(qorv_installer_number "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.0")
else()
  set(qorv_installer_number 0.0.0.0)
endif()

set(QORV_INSTALLER ${PROJECT_BINARY_DIR}/qorv-companion-${QORV_INSTALLER_VERSION}-setup.exe)
set(qorv_installer_script ${CMAKE_CURRENT_LIST_DIR}/installer.nsi)
add_custom_command(OUTPUT ${QORV_INSTALLER}
  COMMAND ${QORV_MAKENSIS} -V2 -WX -NOCD
    -DVERSION=${QORV_INSTALLER_VERSION} -DVERSION_NUMBER=${qorv_installer_number}
    -DEXE_FILE=$<TARGET_FILE:qorv-companion> -DOUT_FILE=${QORV_INSTALLER}
    ${qorv_installer_script}
  DEPENDS qorv-companion ${qorv_installer_script}
  COMMENT "Making the installer qorv-companion-${QORV_INSTALLER_VERSION}-setup.exe"
  VERBATIM)
add_custom_target(package-windows ALL DEPENDS ${QORV_INSTALLER})
# For its test (tests/windows).
set_target_properties(package-windows PROPERTIES
  QORV_INSTALLER_FILE ${QORV_INSTALLER} QORV_INSTALLER_VERSION ${QORV_INSTALLER_VERSION})
