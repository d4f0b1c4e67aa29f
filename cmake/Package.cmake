# The player's package: Tarvosa-<version>.zip with the plugin, its commented settings file and a short
# text. The version is the one the plugin writes into its log header. The plugin in it carries no debug
# information: that goes into Tarvosa.asi.debug in the maintainers' archive Tarvosa-<version>-debug.zip,
# and the plugin names that file and its checksum (a debug link), so that a debugger reading a crash
# report finds the symbols again. The build folder keeps the plugin with everything in it, as linked.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/dllmain.cpp _version_line REGEX "sFixVersion = \"")
string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" TARVOSA_FIX_VERSION "${_version_line}")
set(TARVOSA_PACKAGE ${CMAKE_BINARY_DIR}/Tarvosa-${TARVOSA_FIX_VERSION}.zip)
set(TARVOSA_DEBUG_PACKAGE ${CMAKE_BINARY_DIR}/Tarvosa-${TARVOSA_FIX_VERSION}-debug.zip)
set(_stage ${CMAKE_BINARY_DIR}/package)
set(_debug_stage ${CMAKE_BINARY_DIR}/package-debug)
set(_debug_file ${_debug_stage}/Tarvosa.asi.debug)
if(CMAKE_OBJCOPY)
  set(_split_debug
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:Tarvosa> ${_debug_file}
      COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${_debug_file} $<TARGET_FILE:Tarvosa>
              ${_stage}/Tarvosa.asi)
else()
  # A toolchain without objcopy keeps its debug information apart already (a .pdb file).
  set(_split_debug
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:Tarvosa> ${_stage}
      COMMAND ${CMAKE_COMMAND} -E touch ${_debug_file})
endif()
add_custom_command(
  OUTPUT ${TARVOSA_PACKAGE} ${TARVOSA_DEBUG_PACKAGE}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_stage} ${_debug_stage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_stage} ${_debug_stage}
  ${_split_debug}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/dist/Tarvosa.ini ${CMAKE_SOURCE_DIR}/dist/README.txt
          ${_stage}
  COMMAND ${CMAKE_COMMAND} -E chdir ${_stage} ${CMAKE_COMMAND} -E tar cf ${TARVOSA_PACKAGE} --format=zip
          Tarvosa.asi Tarvosa.ini README.txt
  COMMAND ${CMAKE_COMMAND} -E chdir ${_debug_stage} ${CMAKE_COMMAND} -E tar cf ${TARVOSA_DEBUG_PACKAGE}
          --format=zip Tarvosa.asi.debug
  DEPENDS Tarvosa ${CMAKE_SOURCE_DIR}/dist/Tarvosa.ini ${CMAKE_SOURCE_DIR}/dist/README.txt
  COMMENT "Packing ${TARVOSA_PACKAGE} and ${TARVOSA_DEBUG_PACKAGE}")
add_custom_target(package_zip ALL DEPENDS ${TARVOSA_PACKAGE} ${TARVOSA_DEBUG_PACKAGE})

# The plugin as built, as packed and in the zip: system imports only, no export table.
add_test(NAME plugin_imports COMMAND ${CMAKE_SOURCE_DIR}/tests/package/check-imports.sh $<TARGET_FILE:Tarvosa>
                                     ${_stage}/Tarvosa.asi ${TARVOSA_PACKAGE})
set_tests_properties(plugin_imports PROPERTIES ENVIRONMENT "OBJDUMP=${CMAKE_OBJDUMP}")
