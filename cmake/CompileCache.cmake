# Every compile goes through ccache when it is installed (TORVEX_CCACHE=OFF
# turns it off). The settings travel with each compile command, so a plain
# `cmake --build` gets them too, and they make a clone in another folder hit
# the objects of an earlier build of the same sources: paths below the
# checkout are hashed relative to it and the working folder is not hashed.
option(TORVEX_CCACHE "Compile through ccache when it is installed" ON)
if(NOT TORVEX_CCACHE)
  return()
endif()
find_program(TORVEX_CCACHE_PROGRAM ccache)
if(NOT TORVEX_CCACHE_PROGRAM)
  message(STATUS "ccache not found: compiling without a cache (scripts/setup.sh installs it)")
  return()
endif()

# The checkout's root, also for the fuzz targets' own project in fuzz/.
get_filename_component(torvex_checkout_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(DEFINED ENV{CCACHE_DIR} AND NOT "$ENV{CCACHE_DIR}" STREQUAL "")
  set(torvex_ccache_dir "$ENV{CCACHE_DIR}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(torvex_ccache_dir "$ENV{XDG_CACHE_HOME}/ccache")
else()
  set(torvex_ccache_dir "$ENV{HOME}/.cache/ccache")
endif()
set(TORVEX_CCACHE_DIR "${torvex_ccache_dir}" CACHE PATH "ccache's cache folder")
set(TORVEX_CCACHE_MAXSIZE "12G" CACHE STRING "Size cap of ccache's cache folder")

# time_macros lets objects that use __DATE__/__TIME__ be cached;
# include_file_*time lets a header written by a fresh clone a moment ago still
# be read from the cache. The stats log lets
# scripts/test.sh print this build folder's hit rate.
set(torvex_ccache_launcher
  ${CMAKE_COMMAND} -E env
  "CCACHE_DIR=${TORVEX_CCACHE_DIR}"
  "CCACHE_MAXSIZE=${TORVEX_CCACHE_MAXSIZE}"
  "CCACHE_BASEDIR=${torvex_checkout_root}"
  "CCACHE_NOHASHDIR=1"
  "CCACHE_SLOPPINESS=time_macros,include_file_mtime,include_file_ctime"
  "CCACHE_COMPILERCHECK=content"
  "CCACHE_STATSLOG=${CMAKE_BINARY_DIR}/ccache-stats.log"
  ${TORVEX_CCACHE_PROGRAM})
set(CMAKE_CXX_COMPILER_LAUNCHER ${torvex_ccache_launcher})
set(CMAKE_C_COMPILER_LAUNCHER ${torvex_ccache_launcher})
