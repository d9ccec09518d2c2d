# vemor_pool (vemor::pool): the instance pool, the session engine records with the session start
# and the request-side hand-over, and the per-application counters. Free of gRPC so that its
# concurrency tests run under ThreadSanitizer.
set(_vp ${CMAKE_CURRENT_LIST_DIR})
# A build limited to a few folders may leave the framework server out: the session manager alone
# is enough here.
if(NOT TARGET brask_session AND EXISTS ${PROJECT_SOURCE_DIR}/brask/server/session.cmake)
  include(${PROJECT_SOURCE_DIR}/brask/server/session.cmake)
endif()
add_library(vemor_pool STATIC
  ${_vp}/app_counters.h ${_vp}/app_counters.cc
  ${_vp}/service_inst.h ${_vp}/service_inst.cc
  ${_vp}/manager.h ${_vp}/manager.cc
  ${_vp}/toolbox_tools.h)
add_library(vemor::pool ALIAS vemor_pool)
target_include_directories(vemor_pool PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vemor_pool
  PUBLIC base::base vemor::frame vemor::instance vemor::buffer vemor::protocol brask::session
  PRIVATE brask::utils vemor::codec vemor::dp Threads::Threads)
target_compile_options(vemor_pool PRIVATE ${VEMOR_WARNINGS})

vemor_add_test(vemor_pool_test
  ${_vp}/service_inst_test.cc ${_vp}/manager_test.cc ${_vp}/pool_test_util.h
  LIBS vemor::pool vemor::codec brask::utils LABELS concurrency)
