# brask_utils (brask::utils): configuration object, JSON file logger, standard-error loggers and
# host utilities. No gRPC here: the wire records live in brask_wire.
set(_bu ${CMAKE_CURRENT_SOURCE_DIR})
add_library(brask_utils STATIC
  ${_bu}/config.cc ${_bu}/config.h
  ${_bu}/logger.cc ${_bu}/logger.h
  ${_bu}/std_logger.cc ${_bu}/std_logger.h
  ${_bu}/host.cc ${_bu}/host.h)
add_library(brask::utils ALIAS brask_utils)
target_include_directories(brask_utils PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(brask_utils
  PUBLIC base::base brask::logroll tomlplusplus::tomlplusplus nlohmann_json::nlohmann_json
  PRIVATE Threads::Threads)
target_compile_options(brask_utils PRIVATE ${VEMOR_WARNINGS})

vemor_add_test(brask_config_test ${_bu}/config_test.cc LIBS brask::utils)
vemor_add_test(brask_logger_test ${_bu}/logger_test.cc LIBS brask::utils)
vemor_add_test(brask_utils_concurrency_test ${_bu}/config_concurrency_test.cc
  ${_bu}/logger_concurrency_test.cc LIBS brask::utils LABELS concurrency)
vemor_add_test(brask_host_test ${_bu}/host_test.cc LIBS brask::utils)
vemor_add_test(brask_status_file_test ${_bu}/status_file_test.cc LIBS brask::utils
  PROPERTIES RESOURCE_LOCK brask_status)
vemor_add_test(brask_std_logger_test ${_bu}/std_logger_test.cc LIBS brask::utils
  ENV BRASK-DEBUG=1)
vemor_add_test(brask_std_logger_off_test ${_bu}/std_logger_test.cc LIBS brask::utils
  ENV "BRASK-DEBUG=1 ")
vemor_add_fuzz(brask_config_fuzz ${_bu}/config_fuzz.cc LIBS brask::utils)
vemor_add_fuzz(brask_dns_reply_fuzz ${_bu}/dns_reply_fuzz.cc LIBS brask::utils)
