# The player's package: Tarvosa-<version>.zip with the plugin, its commented settings file and a short
# text. The version is the one the plugin writes into its log header.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/dllmain.cpp _version_line REGEX "sFixVersion = \"")
string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" TARVOSA_FIX_VERSION "${_version_line}")
set(TARVOSA_PACKAGE ${CMAKE_BINARY_DIR}/Tarvosa-${TARVOSA_FIX_VERSION}.zip)
set(_stage ${CMAKE_BINARY_DIR}/package)
add_custom_command(
  OUTPUT ${TARVOSA_PACKAGE}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_stage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_stage}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:Tarvosa> ${CMAKE_SOURCE_DIR}/dist/Tarvosa.ini
          ${CMAKE_SOURCE_DIR}/dist/README.txt ${_stage}
  COMMAND ${CMAKE_COMMAND} -E chdir ${_stage} ${CMAKE_COMMAND} -E tar cf ${TARVOSA_PACKAGE} --format=zip
          Tarvosa.asi Tarvosa.ini README.txt
  DEPENDS Tarvosa ${CMAKE_SOURCE_DIR}/dist/Tarvosa.ini ${CMAKE_SOURCE_DIR}/dist/README.txt
  COMMENT "Packing ${TARVOSA_PACKAGE}")
add_custom_target(package_zip ALL DEPENDS ${TARVOSA_PACKAGE})
