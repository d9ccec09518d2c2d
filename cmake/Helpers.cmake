# vemor_add_test(name src... LIBS lib... [LABELS label...] [ENV VAR=value...] [ARGS a...]
#                [DEPENDS target...] [DEFINES def...] [LINK_OPTIONS opt...] [ENABLE_EXPORTS]
#                [PROPERTIES prop value...])
#   A GoogleTest program; each TEST becomes a CTest case. DEPENDS names what the tests run or
#   open (programs, plug-ins), DEFINES are compile definitions and LINK_OPTIONS link options of
#   the test program; ENABLE_EXPORTS exports its symbols to the libraries it loads.
#   Which flavour builds it, stated once here:
#     - BUILD_TESTING off, or the fuzz flavour (VEMOR_FUZZ): no test is built;
#     - the ThreadSanitizer flavour (VEMOR_TSAN): only tests labelled "concurrency" (such a
#       program must not link gRPC);
#     - otherwise: every test.
#   Callers never test whether the target exists: what a test needs is said through the
#   arguments above.
# vemor_add_fuzz(name src... LIBS lib... [DEFINES def...])
#   A libFuzzer target, built only in the VEMOR_FUZZ flavour and run by scripts/test.sh.
# Programs and libraries that only tests use are added with EXCLUDE_FROM_ALL and named in the
# tests' DEPENDS or LIBS: they are built exactly when a test that needs them is.
find_package(GTest REQUIRED)
include(GoogleTest)

function(vemor_add_test name)
  cmake_parse_arguments(T "ENABLE_EXPORTS" "" "LIBS;LABELS;ENV;ARGS;PROPERTIES;DEPENDS;DEFINES;LINK_OPTIONS"
    ${ARGN})
  if(NOT BUILD_TESTING OR VEMOR_FUZZ)
    return()
  endif()
  if(VEMOR_TSAN AND NOT "concurrency" IN_LIST T_LABELS)
    return()
  endif()
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_options(${name} PRIVATE ${VEMOR_WARNINGS})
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
  if("concurrency" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY VEMOR_CONCURRENCY_TARGETS ${name})
  endif()
endfunction()

function(vemor_add_fuzz name)
  cmake_parse_arguments(F "" "" "LIBS;DEFINES;DEPENDS" ${ARGN})
  if(NOT VEMOR_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(F_DEFINES)
    target_compile_definitions(${name} PRIVATE ${F_DEFINES})
  endif()
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(F_DEPENDS)
    add_dependencies(${name} ${F_DEPENDS})
  endif()
  set_property(GLOBAL APPEND PROPERTY VEMOR_FUZZ_TARGETS ${name})
endfunction()

# Writes the target lists that scripts/test.sh builds in the TSan and fuzz flavours.
function(vemor_write_target_lists)
  get_property(_c GLOBAL PROPERTY VEMOR_CONCURRENCY_TARGETS)
  get_property(_f GLOBAL PROPERTY VEMOR_FUZZ_TARGETS)
  string(REPLACE ";" "\n" _c "${_c}")
  string(REPLACE ";" "\n" _f "${_f}")
  file(WRITE ${PROJECT_BINARY_DIR}/concurrency_targets.txt "${_c}\n")
  file(WRITE ${PROJECT_BINARY_DIR}/fuzz_targets.txt "${_f}\n")
endfunction()
