# brask_metrics (brask::metrics): delay and error-code windows, the private metrics registry
# with the "metrics" command, and the admin diagnostics (memory summary, thread lists, heap and
# CPU profiles in the pprof format). No gRPC here.
set(_bm ${CMAKE_CURRENT_LIST_DIR})

add_library(brask_metrics STATIC
  ${_bm}/window.cc ${_bm}/window.h
  ${_bm}/internal/gauge/registry.cc ${_bm}/internal/gauge/registry.h
  ${_bm}/metrics.cc ${_bm}/metrics.h
  ${_bm}/diag.cc ${_bm}/diag.h
  ${_bm}/profile.cc ${_bm}/profile.h
  ${_bm}/profile_proto.cc ${_bm}/profile_proto.h)
add_library(brask::metrics ALIAS brask_metrics)
target_include_directories(brask_metrics PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(brask_metrics
  PUBLIC base::base
  PRIVATE brask::utils prometheus-cpp::core PkgConfig::PROFILER ZLIB::ZLIB Threads::Threads)
target_compile_options(brask_metrics PRIVATE ${VEMOR_WARNINGS})

# tcmalloc replaces malloc for the whole process and cannot live with the sanitizers' own
# allocator: heap profiles exist only in builds without -fsanitize (Release).
string(TOUPPER "${CMAKE_BUILD_TYPE}" _bm_bt)
if("${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_bm_bt}}" MATCHES "-fsanitize")
  set(BRASK_METRICS_TCMALLOC OFF)
else()
  set(BRASK_METRICS_TCMALLOC ON)
endif()
if(BRASK_METRICS_TCMALLOC)
  target_compile_definitions(brask_metrics PRIVATE BRASK_HAVE_TCMALLOC)
  target_link_libraries(brask_metrics PUBLIC PkgConfig::TCMALLOC)
endif()

vemor_add_test(brask_window_test ${_bm}/window_test.cc
  LIBS brask::metrics
  LABELS concurrency)
vemor_add_test(brask_metrics_test ${_bm}/metrics_test.cc ${_bm}/diag_test.cc ${_bm}/profile_test.cc
  LIBS brask::metrics prometheus-cpp::core ZLIB::ZLIB
  ENV TCMALLOC_SAMPLE_PARAMETER=524288)
if(TARGET brask_metrics_test)
  target_compile_definitions(brask_metrics_test PRIVATE
    BRASK_TEST_TCMALLOC=$<BOOL:${BRASK_METRICS_TCMALLOC}>)
endif()

# The toolbox's metrics section, the pipeline and the admin commands over these packages.
vemor_add_test(brask_metrics_server_test ${_bm}/metrics_server_test.cc LIBS brask_server_core)
