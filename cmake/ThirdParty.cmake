# spdlog and fmt come from the distribution's headers and are used header-only. The cross compiler must
# not see the host's /usr/include, so only these two folders are exposed, through links in the build tree.
set(TARVOSA_SPDLOG_DIR /usr/include/spdlog CACHE PATH "spdlog headers")
set(TARVOSA_FMT_DIR /usr/include/fmt CACHE PATH "fmt headers")
set(TARVOSA_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")

set(_tp_include ${CMAKE_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${_tp_include})
foreach(_pair "spdlog;${TARVOSA_SPDLOG_DIR}" "fmt;${TARVOSA_FMT_DIR}")
  list(GET _pair 0 _name)
  list(GET _pair 1 _dir)
  if(NOT EXISTS ${_dir})
    message(FATAL_ERROR "${_name} headers not found at ${_dir}: run scripts/setup.sh")
  endif()
  if(NOT EXISTS ${_tp_include}/${_name})
    file(CREATE_LINK ${_dir} ${_tp_include}/${_name} SYMBOLIC)
  endif()
endforeach()

# FMT_STATIC_THOUSANDS_SEPARATOR=0: fmt formats without the C++ locale (no digit grouping, '.' as the
# decimal mark, as the classic locale does); otherwise it links the run-time's whole locale machinery,
# about 550 KB of the plugin, for the "L" format that the plugin never uses.
add_library(tarvosa_third_party INTERFACE)
target_include_directories(tarvosa_third_party SYSTEM INTERFACE ${_tp_include})
target_compile_definitions(tarvosa_third_party INTERFACE
  SPDLOG_FMT_EXTERNAL SPDLOG_WCHAR_FILENAMES FMT_HEADER_ONLY FMT_STATIC_THOUSANDS_SEPARATOR=0 WIN32_LEAN_AND_MEAN NOMINMAX)

if(MINGW)
  # Static run-time: the game folder needs no extra DLLs.
  add_link_options(-static -static-libgcc -static-libstdc++)
endif()
