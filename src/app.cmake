# The executable qorv-companion (build/qorv-companion), its launcher icon and its Debian package.

# Parts written alongside may not exist yet in a partial checkout; start-up uses them once
# they do.
set(qorv_app_defs "")
if(EXISTS ${PROJECT_SOURCE_DIR}/src/companion/services_register.cpp)
  list(APPEND qorv_app_defs QORV_HAVE_SERVICES)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/src/companion/tracker_glue.cpp)
  list(APPEND qorv_app_defs QORV_HAVE_TRACKER)
endif()

add_executable(qorv-companion ${PROJECT_SOURCE_DIR}/src/main.cpp)
target_compile_options(qorv-companion PRIVATE ${QORV_WARNINGS})
target_compile_definitions(qorv-companion PRIVATE ${qorv_app_defs})
target_link_libraries(qorv-companion PRIVATE
  qorv_platform_gtk qorv_platform_web qorv_platform qorv_companion qorv_updater qorv_config
  qorv_version qorv_core)
set_target_properties(qorv-companion PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}
  OUTPUT_NAME qorv-companion)
