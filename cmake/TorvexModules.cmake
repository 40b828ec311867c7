# Sources of a library are every .cpp under its folder except those in a
# tests/ folder; each tests/ folder becomes one test program run by CTest.

function(torvex_library_sources out dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "/tests/")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# torvex_test_paths(<target> NAME=value...): each NAME becomes a macro naming
# a function that returns the value (a path, generator expressions allowed).
# The values live in one generated source per target, so no other object's
# command line holds an absolute path, and a clone in another folder reuses
# the cached objects.
function(torvex_test_paths target)
  set(dir "${CMAKE_BINARY_DIR}/test_paths")
  set(decls "")
  set(defs "")
  foreach(pair IN LISTS ARGN)
    string(FIND "${pair}" "=" eq)
    string(SUBSTRING "${pair}" 0 ${eq} name)
    math(EXPR value_start "${eq} + 1")
    string(SUBSTRING "${pair}" ${value_start} -1 value)
    string(TOLOWER "${name}" fn)
    string(APPEND decls "const char* ${fn}();\n")
    string(APPEND defs "const char* ${fn}() { return R\"torvex(${value})torvex\"; }\n")
    target_compile_definitions(${target} PRIVATE "${name}=torvex_test_paths::${fn}()")
  endforeach()
  file(GENERATE OUTPUT "${dir}/${target}.h"
    CONTENT "#pragma once\nnamespace torvex_test_paths {\n${decls}}\n")
  file(GENERATE OUTPUT "${dir}/${target}.cpp"
    CONTENT "#include \"${target}.h\"\nnamespace torvex_test_paths {\n${defs}}\n")
  target_sources(${target} PRIVATE "${dir}/${target}.cpp")
  target_compile_options(${target} PRIVATE -include "${dir}/${target}.h")
endfunction()

# Test programs compile as unity builds: a few sources per translation unit
# parse the test framework's and the module's headers once. The programs
# whose sources clash when joined are listed here and build one by one.
# CMake's own unity sources include by absolute path, which would keep a
# clone in another folder from reusing the cached objects; these include by
# the path below the checkout instead.
option(TORVEX_UNITY_TESTS "Build test programs as unity builds" ON)
set(torvex_unity_tests_exclude)
set(torvex_unity_batch 8)
function(torvex_unity_tests target)
  if(NOT TORVEX_UNITY_TESTS OR target IN_LIST torvex_unity_tests_exclude)
    return()
  endif()
  torvex_unity_sources(${target} joined)
  set(batch 0)
  set(members "")
  foreach(rel IN LISTS joined)
    list(APPEND members "${rel}")
    list(LENGTH members count)
    if(count EQUAL torvex_unity_batch)
      torvex_unity_write(${target} ${batch} "${members}" "test sources")
      math(EXPR batch "${batch} + 1")
      set(members "")
    endif()
  endforeach()
  torvex_unity_write(${target} ${batch} "${members}" "test sources")
endfunction()

# Libraries compile as unity builds too, folder by folder: the sources of one
# folder share most of their headers and instantiate the same templates, so
# joined they cost a fraction of their separate compiles. Called when the
# folder's CMakeLists.txt is done, so properties set after add_library count.
option(TORVEX_UNITY_LIBRARIES "Build libraries as unity builds" ON)
set(torvex_unity_library_batch 6)
function(torvex_unity_library target)
  if(NOT TORVEX_UNITY_LIBRARIES)
    return()
  endif()
  # A deferred call's arguments are read when it runs: pass the name as text.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL torvex_unity_library_now [[${target}]])")
endfunction()
function(torvex_unity_library_now target)
  torvex_unity_sources(${target} joined)
  set(batch 0)
  set(last_dir "")
  set(members "")
  foreach(rel IN LISTS joined)
    get_filename_component(dir "${rel}" DIRECTORY)
    list(LENGTH members count)
    if(count GREATER 0 AND (NOT dir STREQUAL last_dir OR count EQUAL torvex_unity_library_batch))
      torvex_unity_write(${target} ${batch} "${members}" "library sources")
      math(EXPR batch "${batch} + 1")
      set(members "")
    endif()
    list(APPEND members "${rel}")
    set(last_dir "${dir}")
  endforeach()
  torvex_unity_write(${target} ${batch} "${members}" "library sources")
endfunction()

# The target's own .cpp sources below the checkout, sorted, as paths below it.
# A source with compile settings of its own (definitions, options, include
# folders), or marked SKIP_UNITY_BUILD_INCLUSION, builds alone.
function(torvex_unity_sources target out)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(src_dir ${target} SOURCE_DIR)
  set(joined "")
  foreach(src IN LISTS srcs)
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${src_dir}")
    string(FIND "${abs}" "${CMAKE_BINARY_DIR}/" in_build)
    if(NOT abs MATCHES "\\.cpp$" OR in_build EQUAL 0)
      continue()
    endif()
    set(own "")
    foreach(prop COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(value "${abs}" TARGET_DIRECTORY ${target} ${prop})
      if(value)
        set(own TRUE)
      endif()
    endforeach()
    if(NOT own)
      file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${abs}")
      list(APPEND joined "${rel}")
    endif()
  endforeach()
  list(SORT joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

# One generated source including the members; a batch of one stays an
# ordinary source.
function(torvex_unity_write target batch members what)
  list(LENGTH members count)
  if(count LESS 2)
    return()
  endif()
  set(content "")
  foreach(rel IN LISTS members)
    string(APPEND content "#include \"${rel}\"\n")
    set_source_files_properties("${CMAKE_SOURCE_DIR}/${rel}" TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  endforeach()
  set(unity "${CMAKE_BINARY_DIR}/unity/${target}_${batch}.cpp")
  file(GENERATE OUTPUT "${unity}" CONTENT "// Generated: ${what} compiled as one.\n${content}")
  target_sources(${target} PRIVATE "${unity}")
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
    # Sources that several test programs share are compiled once, in a
    # library of their own (TORVEX_SHARED_TEST_SOURCES).
    foreach(shared IN LISTS TORVEX_SHARED_TEST_SOURCES)
      list(REMOVE_ITEM srcs "${shared}")
    endforeach()
    add_executable(${target} ${srcs})
    target_compile_options(${target} PRIVATE ${torvex_test_code_options})
    torvex_unity_tests(${target})
    target_link_libraries(${target} PRIVATE ${ARGN} torvex_test_support GTest::gmock GTest::gtest_main)
    torvex_test_paths(${target}
      TORVEX_SOURCE_DIR=${CMAKE_SOURCE_DIR}
      TORVEX_BINARY_DIR=${CMAKE_BINARY_DIR}
      TORVEX_TEST_DIR=${tdir})
    torvex_suite_tests(${target} "${name}.")
  endforeach()
endfunction()

# torvex_suite_tests(<target> <prefix>): one CTest test per gtest suite of
# the program, listed when ctest starts, as gtest_discover_tests' PRE_TEST
# mode does for single tests. A suite's tests share one process: a start of
# the program (over a hundred shared libraries, and the sanitizers' set-up in
# an instrumented build) and the fixtures it caches are paid per suite.
function(torvex_suite_tests target prefix)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(torvex_program [==[$<TARGET_FILE:${target}>]==])
set(torvex_dir [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(torvex_prefix [==[${prefix}]==])
set(torvex_list [==[${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake]==])
set(torvex_timings [==[${CMAKE_BINARY_DIR}/Testing/Temporary/CTestCostData.txt]==])
include([==[${CMAKE_SOURCE_DIR}/cmake/TorvexSuites.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
