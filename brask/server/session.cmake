# brask_session (brask::session): session manager, QPS limiter, section fc and the
# load-reporting seam. Free of gRPC so that its tests run under ThreadSanitizer.
set(_bs ${CMAKE_CURRENT_LIST_DIR})
add_library(brask_session STATIC
  ${_bs}/capacity.cc ${_bs}/capacity.h
  ${_bs}/qps_limiter.cc ${_bs}/qps_limiter.h
  ${_bs}/session_log.cc ${_bs}/session_log.h
  ${_bs}/session_manager.cc ${_bs}/session_manager.h
  ${_bs}/session_report.cc ${_bs}/session_report.h)
add_library(brask::session ALIAS brask_session)
target_include_directories(brask_session PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(brask_session PUBLIC base::base brask::utils PRIVATE Threads::Threads)
target_compile_options(brask_session PRIVATE ${VEMOR_WARNINGS})

vemor_add_test(brask_session_manager_test ${_bs}/session_manager_test.cc
  LIBS brask::session LABELS concurrency)
vemor_add_test(brask_capacity_test ${_bs}/capacity_test.cc
  LIBS brask::session LABELS concurrency)
vemor_add_test(brask_session_fatal_test ${_bs}/session_fatal_test.cc LIBS brask::session)
