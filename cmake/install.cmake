# What `cmake --install` lays out: the tool in bin/, the stubs where the tool looks for them
# (beside it in the Windows tree, in share/onefile/ of the host tree), their licence notices,
# and the CMake package that packs targets of other projects.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS onefile-pack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
              ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/onefile-pack-notices.txt
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(WIN32)
  install(TARGETS onefile-stub onefile-stub-console RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/onefile-stub-notices.txt
          DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
  # The host tree cannot build the stubs; it installs those of the Windows tree beside it.
  get_filename_component(default_stub_dir ${PROJECT_BINARY_DIR}/../windows/bin ABSOLUTE)
  set(ONEFILE_STUB_DIR ${default_stub_dir} CACHE PATH
      "The Windows tree's bin folder, whose stubs are installed with the host tool")
  set(stub_files onefile-stub.exe onefile-stub-console.exe onefile-stub-notices.txt)
  install(CODE "
    foreach(file ${stub_files})
      if(NOT EXISTS \"${ONEFILE_STUB_DIR}/\${file}\")
        message(FATAL_ERROR \"${ONEFILE_STUB_DIR}/\${file} is missing: build the Windows tree \"
                            \"first (scripts/build.sh) or set ONEFILE_STUB_DIR\")
      endif()
    endforeach()")
  list(TRANSFORM stub_files PREPEND ${ONEFILE_STUB_DIR}/)
  install(FILES ${stub_files} DESTINATION ${CMAKE_INSTALL_DATADIR}/onefile)
endif()

set(ONEFILE_TOOL_FILE onefile-pack${CMAKE_EXECUTABLE_SUFFIX})
set(ONEFILE_CONFIG_TO_PREFIX ../../..)
configure_file(${PROJECT_SOURCE_DIR}/cmake/onefileConfig.cmake.in
               ${PROJECT_BINARY_DIR}/package/onefileConfig.cmake @ONLY)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/onefileConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/package/onefileConfig.cmake
              ${PROJECT_BINARY_DIR}/package/onefileConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_DATADIR}/onefile/cmake)
