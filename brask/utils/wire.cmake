# Wire messages of "brask.proto" with our own codec and the handler records (no gRPC headers),
# and the gRPC services over that codec.
include(${CMAKE_CURRENT_LIST_DIR}/wire_codec.cmake)
add_library(brask_wire STATIC
  ${CMAKE_CURRENT_LIST_DIR}/messages.h ${CMAKE_CURRENT_LIST_DIR}/messages.cc
  ${CMAKE_CURRENT_LIST_DIR}/text_form.cc
  ${CMAKE_CURRENT_LIST_DIR}/handler.h ${CMAKE_CURRENT_LIST_DIR}/handler.cc)
add_library(brask::wire ALIAS brask_wire)
target_include_directories(brask_wire PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(brask_wire PUBLIC base::base brask_wire_codec)
target_compile_options(brask_wire PRIVATE ${VEMOR_WARNINGS})

# gRPC services and stubs over our codec; the generated brask.proto code only supplies the
# descriptors that the server-reflection service reads.
if(NOT TARGET brask_proto)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/proto ${CMAKE_CURRENT_BINARY_DIR}/proto)
endif()
add_library(brask_rpc STATIC ${CMAKE_CURRENT_LIST_DIR}/rpc.h ${CMAKE_CURRENT_LIST_DIR}/rpc.cc)
add_library(brask::rpc ALIAS brask_rpc)
target_include_directories(brask_rpc PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(brask_rpc PUBLIC brask_wire gRPC::grpc++ PRIVATE brask_proto)
target_compile_options(brask_rpc PRIVATE ${VEMOR_WARNINGS})

vemor_add_test(brask_messages_test ${CMAKE_CURRENT_LIST_DIR}/messages_test.cc LIBS brask::wire)
vemor_add_test(brask_handler_test ${CMAKE_CURRENT_LIST_DIR}/handler_test.cc LIBS brask::wire)
vemor_add_test(brask_rpc_test ${CMAKE_CURRENT_LIST_DIR}/rpc_test.cc LIBS brask::rpc brask_proto)

# Reflection: the server runs in a process of its own (it links gRPC's reflection library); the
# checking client carries its own copy of the reflection protocol and must not link that library.
if(BUILD_TESTING AND NOT VEMOR_FUZZ AND NOT VEMOR_TSAN)
  add_executable(brask_rpc_reflection_server ${CMAKE_CURRENT_LIST_DIR}/rpc_reflection_server.cc)
  target_link_libraries(brask_rpc_reflection_server PRIVATE brask::rpc gRPC::grpc++_reflection)
  target_compile_options(brask_rpc_reflection_server PRIVATE ${VEMOR_WARNINGS})
  vemor_add_test(brask_rpc_reflection_test ${CMAKE_CURRENT_LIST_DIR}/rpc_reflection_test.cc
    LIBS brask_reflclient_proto)
  target_compile_definitions(brask_rpc_reflection_test PRIVATE
    BRASK_REFLECTION_SERVER="$<TARGET_FILE:brask_rpc_reflection_server>")
  add_dependencies(brask_rpc_reflection_test brask_rpc_reflection_server)
endif()

vemor_add_fuzz(brask_wire_fuzz ${CMAKE_CURRENT_LIST_DIR}/wire_fuzz.cc LIBS brask::wire)
