# Sources of a library are every .cpp under its folder except those in a
# tests/ folder; each tests/ folder becomes one test program run by CTest.

function(torvex_library_sources out dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "/tests/")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# torvex_add_tests(<dir> <libraries...>): one test program per tests/ folder.
function(torvex_add_tests dir)
  if(NOT TORVEX_BUILD_TESTS)
    return()
  endif()
  # A glob's "*" matches one folder level only, so take every source and keep
  # those inside a tests/ folder at any depth below `dir`.
  file(GLOB_RECURSE test_srcs CONFIGURE_DEPENDS RELATIVE "${dir}" "${dir}/*.cpp")
  list(FILTER test_srcs INCLUDE REGEX "(^|/)tests/")
  set(test_dirs "")
  foreach(rel_src IN LISTS test_srcs)
    # Nested folders inside tests/ (fixtures) belong to their tests/. Matched
    # on the path below `dir`, which may itself lie under a folder "tests".
    get_filename_component(rel_dir "${rel_src}" DIRECTORY)
    string(REGEX REPLACE "^((.*/)?tests)(/.*)?$" "\\1" rel_dir "${rel_dir}")
    list(APPEND test_dirs "${dir}/${rel_dir}")
  endforeach()
  list(REMOVE_DUPLICATES test_dirs)
  foreach(tdir IN LISTS test_dirs)
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${tdir}")
    string(REPLACE "/src/" "/" name "${rel}")
    string(REPLACE "/tests" "" name "${name}")
    string(REPLACE "/" "_" name "${name}")
    set(target "test_${name}")
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${tdir}/*.cpp")
    add_executable(${target} ${srcs})
    target_link_libraries(${target} PRIVATE ${ARGN} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target} PRIVATE
      TORVEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      TORVEX_BINARY_DIR="${CMAKE_BINARY_DIR}"
      TORVEX_TEST_DIR="${tdir}")
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
