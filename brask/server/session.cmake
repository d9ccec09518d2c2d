# brask_session (brask::session): session manager, QPS limiter, section fc and the
# load-reporting seam. Free of gRPC so that its tests run under ThreadSanitizer.
add_library(brask_session STATIC
  ${CMAKE_CURRENT_LIST_DIR}/session_report.cc ${CMAKE_CURRENT_LIST_DIR}/session_report.h
  ${CMAKE_CURRENT_LIST_DIR}/capacity.h)
add_library(brask::session ALIAS brask_session)
target_include_directories(brask_session PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(brask_session PUBLIC base::base PRIVATE Threads::Threads)
target_compile_options(brask_session PRIVATE ${VEMOR_WARNINGS})
