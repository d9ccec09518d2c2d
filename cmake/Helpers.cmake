# vemor_add_test(name src... LIBS lib... [LABELS label...] [ENV VAR=value...] [ARGS a...]
#                [DEPENDS target...] [DEFINES def...] [LINK_OPTIONS opt...] [ENABLE_EXPORTS]
#                [PROPERTIES prop value...])
#   A GoogleTest program; each TEST becomes a CTest case. DEPENDS names what the tests run or
#   open (programs, plug-ins), DEFINES are compile definitions and LINK_OPTIONS link options of
#   the test program; ENABLE_EXPORTS exports its symbols to the libraries it loads.
#   Which flavour builds it, stated once here:
#     - BUILD_TESTING off: no test is built;
#     - the ThreadSanitizer flavour (VEMOR_TSAN): only tests labelled "concurrency" (such a
#       program must not link gRPC);
#     - otherwise: every test.
#   Callers never test whether the target exists: what a test needs is said through the
#   arguments above. A program whose PROPERTIES name no FIXTURES_REQUIRED and no RESOURCE_LOCK
#   is also listed in whole_programs.txt, which scripts/test.sh runs once whole and shuffled.
# vemor_add_fuzz(name src... LIBS lib... [DEFINES def...] [DEPENDS target...] [SEEDS dir])
#   A libFuzzer target, built in the clang sanitizer tree when VEMOR_FUZZ is on (beside the tests)
#   and run by scripts/test.sh. SEEDS names a directory of seed inputs (in the source or the build
#   tree; a DEPENDS target may write it) read as a second corpus; new inputs go to the run's own.
# Programs and libraries that only tests use are added with EXCLUDE_FROM_ALL and named in the
# tests' DEPENDS or LIBS: they are built exactly when a test that needs them is.
# vemor_label_tests_by_folder()
#   Called once at the end of the top-level CMakeLists: every test (vemor_add_test, add_test,
#   the discovered GoogleTest cases too) gets the label of the top-level folder its CMakeLists
#   lives in ("rulk", "brask", "tests", ...), beside the labels it names itself, so that
#   `ctest -L rulk` runs one folder's tests.
find_package(GTest REQUIRED)
include(GoogleTest)

function(vemor_add_test name)
  cmake_parse_arguments(T "ENABLE_EXPORTS" "" "LIBS;LABELS;ENV;ARGS;PROPERTIES;DEPENDS;DEFINES;LINK_OPTIONS"
    ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  if(VEMOR_TSAN AND NOT "concurrency" IN_LIST T_LABELS)
    return()
  endif()
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_options(${name} PRIVATE ${VEMOR_WARNINGS})
  if(CMAKE_BUILD_TYPE STREQUAL "Debug" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT VEMOR_TSAN)
    # The test programs' own sources (assertion macros, mocks, fixtures) are compiled without
    # optimisation: about a third less compile time, and the code under test keeps -O1.
    target_compile_options(${name} PRIVATE -O0)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(T_DEFINES)
    target_compile_definitions(${name} PRIVATE ${T_DEFINES})
  endif()
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  if(T_LINK_OPTIONS)
    target_link_options(${name} PRIVATE ${T_LINK_OPTIONS})
  endif()
  if(T_ENABLE_EXPORTS)
    set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  endif()
  set(_props)
  if(T_LABELS)
    list(APPEND _props LABELS "${T_LABELS}")
  endif()
  if(T_ENV)
    # Run (and list) the tests under env(1): unlike the ENVIRONMENT property, this keeps every
    # variable when there are several.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "/usr/bin/env;${T_ENV}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    EXTRA_ARGS ${T_ARGS}
    PROPERTIES ${_props} ${T_PROPERTIES})
  set_property(GLOBAL APPEND PROPERTY VEMOR_TEST_TARGETS ${name})
  if(NOT "FIXTURES_REQUIRED" IN_LIST T_PROPERTIES AND NOT "RESOURCE_LOCK" IN_LIST T_PROPERTIES)
    # One line of whole_programs.txt: the program, its working directory, then "E:" and "A:"
    # fields for its environment and arguments, tab-separated.
    set(_line "$<TARGET_FILE:${name}>\t${CMAKE_CURRENT_BINARY_DIR}")
    foreach(_e IN LISTS T_ENV)
      string(APPEND _line "\tE:${_e}")
    endforeach()
    foreach(_a IN LISTS T_ARGS)
      string(APPEND _line "\tA:${_a}")
    endforeach()
    set_property(GLOBAL APPEND PROPERTY VEMOR_WHOLE_PROGRAMS "${_line}")
  endif()
  if("concurrency" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY VEMOR_CONCURRENCY_TARGETS ${name})
  endif()
endfunction()

function(vemor_add_fuzz name)
  cmake_parse_arguments(F "" "SEEDS" "LIBS;DEFINES;DEPENDS" ${ARGN})
  if(NOT VEMOR_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(F_DEFINES)
    target_compile_definitions(${name} PRIVATE ${F_DEFINES})
  endif()
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(F_DEPENDS)
    add_dependencies(${name} ${F_DEPENDS})
  endif()
  set_property(GLOBAL APPEND PROPERTY VEMOR_FUZZ_TARGETS ${name})
  if(F_SEEDS)
    get_filename_component(_seeds "${F_SEEDS}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    set_property(GLOBAL APPEND PROPERTY VEMOR_FUZZ_SEEDS "${name}=${_seeds}")
  endif()
endfunction()

# Compiles every target of our own that a fuzz target links (directly or through other
# libraries) with coverage instrumentation, so that libFuzzer sees the code under test. The same
# objects serve the tests; without libFuzzer the sanitizer runtime's empty hooks take the calls.
function(_vemor_fuzz_instrument lib)
  if(lib MATCHES "^\\$<LINK_ONLY:(.+)>$")
    set(lib "${CMAKE_MATCH_1}")
  endif()
  if(NOT TARGET "${lib}")
    return()
  endif()
  get_target_property(_aliased "${lib}" ALIASED_TARGET)
  if(_aliased)
    set(lib "${_aliased}")
  endif()
  get_target_property(_imported "${lib}" IMPORTED)
  if(_imported)
    return()
  endif()
  get_property(_seen GLOBAL PROPERTY _VEMOR_FUZZ_SEEN)
  if("${lib}" IN_LIST _seen)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY _VEMOR_FUZZ_SEEN "${lib}")
  get_target_property(_type "${lib}" TYPE)
  set(_deps)
  if(NOT _type STREQUAL "INTERFACE_LIBRARY")
    set_property(TARGET "${lib}" APPEND PROPERTY COMPILE_OPTIONS -fsanitize=fuzzer-no-link)
    get_target_property(_link "${lib}" LINK_LIBRARIES)
    if(_link)
      list(APPEND _deps ${_link})
    endif()
  endif()
  get_target_property(_ilink "${lib}" INTERFACE_LINK_LIBRARIES)
  if(_ilink)
    list(APPEND _deps ${_ilink})
  endif()
  foreach(_d IN LISTS _deps)
    _vemor_fuzz_instrument("${_d}")
  endforeach()
endfunction()

# Writes the target lists that scripts/test.sh builds in the TSan and fuzz flavours, and the
# test programs it runs whole (whole_programs.txt: those that need no CTest fixture or lock).
function(vemor_write_target_lists)
  get_property(_w GLOBAL PROPERTY VEMOR_WHOLE_PROGRAMS)
  string(REPLACE ";" "\n" _w "${_w}")
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/whole_programs.txt CONTENT "${_w}\n")
  get_property(_c GLOBAL PROPERTY VEMOR_CONCURRENCY_TARGETS)
  get_property(_f GLOBAL PROPERTY VEMOR_FUZZ_TARGETS)
  get_property(_s GLOBAL PROPERTY VEMOR_FUZZ_SEEDS)
  foreach(_t IN LISTS _f)
    get_target_property(_libs ${_t} LINK_LIBRARIES)
    foreach(_l IN LISTS _libs)
      _vemor_fuzz_instrument("${_l}")
    endforeach()
  endforeach()
  string(REPLACE ";" "\n" _c "${_c}")
  string(REPLACE ";" "\n" _f "${_f}")
  string(REPLACE ";" "\n" _s "${_s}")
  file(WRITE ${PROJECT_BINARY_DIR}/concurrency_targets.txt "${_c}\n")
  file(WRITE ${PROJECT_BINARY_DIR}/fuzz_targets.txt "${_f}\n")
  file(WRITE ${PROJECT_BINARY_DIR}/fuzz_seeds.txt "${_s}\n")
endfunction()

# Sets the directory label (the first component of the folder's path below the source root) on
# every directory of the build; CTest gives a directory's labels to each test it holds. A
# directory's labels do not reach the directories below it, hence the walk.
function(_vemor_label_directory dir)
  file(RELATIVE_PATH _rel "${PROJECT_SOURCE_DIR}" "${dir}")
  if(_rel AND NOT _rel MATCHES "^\\.\\.")
    string(REGEX REPLACE "/.*" "" _top "${_rel}")
    set_property(DIRECTORY "${dir}" APPEND PROPERTY LABELS "${_top}")
  endif()
  get_property(_subs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(_s IN LISTS _subs)
    _vemor_label_directory("${_s}")
  endforeach()
endfunction()

function(vemor_label_tests_by_folder)
  _vemor_label_directory("${PROJECT_SOURCE_DIR}")
endfunction()
