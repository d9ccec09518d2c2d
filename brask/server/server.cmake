# brask_server (brask::server): start-up, per-call pipeline, shutdown and signals, listener,
# session ids, rate limiter, ToolBox construction and the admin command service.
set(_bs ${CMAKE_CURRENT_LIST_DIR})

# gRPC-free core: flags, session ids, rate limiter, listener, closers, pipeline, admin commands.
add_library(brask_server_core STATIC
  ${_bs}/flags.cc ${_bs}/flags.h
  ${_bs}/sid_generator.cc ${_bs}/sid_generator.h
  ${_bs}/rate_limiter.cc ${_bs}/rate_limiter.h
  ${_bs}/listener.cc ${_bs}/listener.h
  ${_bs}/closer.cc ${_bs}/closer.h
  ${_bs}/std_lines.cc ${_bs}/std_lines.h
  ${_bs}/process.cc ${_bs}/process.h
  ${_bs}/boot_config.cc ${_bs}/boot_config.h
  ${_bs}/toolbox.cc ${_bs}/toolbox.h
  ${_bs}/mulvo_adapter.cc ${_bs}/mulvo_adapter.h
  ${_bs}/capacity_hook.cc ${_bs}/capacity_hook.h
  ${_bs}/callserver.cc ${_bs}/callserver.h
  ${_bs}/user_interface.h ${_bs}/records.h
  ${_bs}/admin.cc ${_bs}/admin.h)
target_include_directories(brask_server_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(brask_server_core
  PUBLIC base::base brask::utils brask::wire brask::metrics brask::vcpu korrin::mulvo
  PRIVATE nlohmann_json::nlohmann_json Threads::Threads)
target_compile_options(brask_server_core PRIVATE ${VEMOR_WARNINGS})
# The capacity builder of section fc, once the session package provides it.
if(TARGET brask_session)
  get_target_property(_sess_srcs brask_session SOURCES)
  if(_sess_srcs MATCHES "capacity\\.cc")
    target_compile_definitions(brask_server_core PRIVATE BRASK_HAVE_CAPACITY)
    target_link_libraries(brask_server_core PUBLIC brask::session)
  endif()
endif()

# The gRPC side: BraskServer::Run and the self health check.
add_library(brask_server STATIC
  ${_bs}/server.cc ${_bs}/server.h
  ${_bs}/health_check.cc)
add_library(brask::server ALIAS brask_server)
target_include_directories(brask_server PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(brask_server
  PUBLIC brask_server_core brask::rpc gRPC::grpc++
  PRIVATE gRPC::grpc++_reflection Threads::Threads)
target_compile_options(brask_server PRIVATE ${VEMOR_WARNINGS})

# The echo service that the black-box tests start as a process.
add_executable(brask_testsvc ${_bs}/testsvc/echo_main.cc)
target_link_libraries(brask_testsvc PRIVATE brask::server)
target_compile_options(brask_testsvc PRIVATE ${VEMOR_WARNINGS})

vemor_add_test(brask_server_core_test
  ${_bs}/sid_generator_test.cc ${_bs}/rate_limiter_test.cc ${_bs}/flags_test.cc
  ${_bs}/listener_test.cc ${_bs}/closer_test.cc ${_bs}/admin_test.cc ${_bs}/callserver_test.cc
  LIBS brask_server_core LABELS concurrency)

vemor_add_test(brask_server_blackbox_test ${_bs}/server_blackbox_test.cc
  LIBS brask::rpc gRPC::grpc++
  PROPERTIES RESOURCE_LOCK brask_status)
if(TARGET brask_server_blackbox_test)
  target_compile_definitions(brask_server_blackbox_test PRIVATE
    BRASK_TESTSVC_PATH="$<TARGET_FILE:brask_testsvc>")
  add_dependencies(brask_server_blackbox_test brask_testsvc)
endif()

vemor_add_test(brask_toolbox_test ${_bs}/toolbox_test.cc ${_bs}/mulvo_adapter_test.cc
  LIBS brask_server_core tests::flume_agent nlohmann_json::nlohmann_json)
