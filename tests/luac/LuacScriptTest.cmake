# luac_add_script_test(<name> <script> [SCRIPTS more.lua...] [ARGS driver options...]
#                      [TIMEOUT s] [LABELS ...] [FIXTURES fixture...])
# Runs <script> (and the extra modules) through luac_run as a CTest test; the script ends the
# run with done(true).
function(luac_add_script_test name script)
  cmake_parse_arguments(S "" "TIMEOUT" "SCRIPTS;ARGS;LABELS;FIXTURES" ${ARGN})
  if(NOT S_TIMEOUT)
    set(S_TIMEOUT 10)
  endif()
  set(_scripts ${CMAKE_CURRENT_SOURCE_DIR}/${script})
  foreach(s ${S_SCRIPTS})
    list(APPEND _scripts ${CMAKE_CURRENT_SOURCE_DIR}/${s})
  endforeach()
  # luac_run works in a temporary directory of its own, removed when it ends.
  add_test(NAME ${name}
    COMMAND $<TARGET_FILE:luac_run> --timeout ${S_TIMEOUT} ${S_ARGS} ${_scripts})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "LD_LIBRARY_PATH=${VEMOR_CODEC_DIR}"
    TIMEOUT 60 LABELS "script;${S_LABELS}")
  if(S_FIXTURES)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${S_FIXTURES}")
  endif()
endfunction()
