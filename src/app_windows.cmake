# The executable qorv-companion.exe (build-windows/qorv-companion.exe): the browser shell with
# the Windows tray, one copy per configuration folder. A program of the GUI subsystem, so that
# started from Explorer or at login it opens no console window; it still writes to the standard
# handles it is given (platform/win32/console.h).
add_executable(qorv-companion ${PROJECT_SOURCE_DIR}/src/main.cpp)
target_compile_options(qorv-companion PRIVATE ${QORV_WARNINGS})
target_link_libraries(qorv-companion PRIVATE
  qorv_platform_web qorv_platform_instance qorv_platform_win32 qorv_platform qorv_companion
  qorv_updater qorv_config qorv_version qorv_core)
set_target_properties(qorv-companion PROPERTIES
  WIN32_EXECUTABLE ON
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}
  OUTPUT_NAME qorv-companion)

include(${PROJECT_SOURCE_DIR}/packaging/windows/installer.cmake)
