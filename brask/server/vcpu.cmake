# brask_vcpu (brask::vcpu): the remaining virtual-CPU estimate and the hardware collector it
# reads (processor records, control-group quota, top). No gRPC.
set(_bv ${CMAKE_CURRENT_LIST_DIR})
add_library(brask_vcpu STATIC
  ${_bv}/vcpu.cc ${_bv}/vcpu.h
  ${_bv}/hardware.cc ${_bv}/hardware.h)
add_library(brask::vcpu ALIAS brask_vcpu)
target_include_directories(brask_vcpu PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(brask_vcpu PUBLIC base::base brask::utils PRIVATE Threads::Threads)
target_compile_options(brask_vcpu PRIVATE ${VEMOR_WARNINGS})

vemor_add_test(brask_vcpu_test ${_bv}/vcpu_test.cc ${_bv}/hardware_test.cc
  LIBS brask::vcpu LABELS concurrency)
vemor_add_test(brask_vcpu_pipeline_test ${_bv}/vcpu_pipeline_test.cc LIBS brask_server_core)
vemor_add_test(brask_vcpu_blackbox_test ${_bv}/vcpu_blackbox_test.cc
  LIBS brask::vcpu brask::rpc gRPC::grpc++
  PROPERTIES RESOURCE_LOCK brask_status)
if(TARGET brask_vcpu_blackbox_test)
  target_compile_definitions(brask_vcpu_blackbox_test PRIVATE
    BRASK_TESTSVC_PATH="$<TARGET_FILE:brask_testsvc>")
  add_dependencies(brask_vcpu_blackbox_test brask_testsvc)
endif()
vemor_add_fuzz(brask_hardware_fuzz ${_bv}/hardware_fuzz.cc LIBS brask::vcpu)
