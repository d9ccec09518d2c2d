# The proto3 wire primitives shared by the framework's and the engine's message codecs (no gRPC
# headers). Included by wire.cmake and by vemor/protocol, whichever comes first.
if(NOT TARGET brask_wire_codec)
  add_library(brask_wire_codec STATIC
    ${CMAKE_CURRENT_LIST_DIR}/wire_codec.h ${CMAKE_CURRENT_LIST_DIR}/wire_codec.cc)
  add_library(brask::wire_codec ALIAS brask_wire_codec)
  target_include_directories(brask_wire_codec PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(brask_wire_codec PUBLIC base::base)
  target_compile_options(brask_wire_codec PRIVATE ${VEMOR_WARNINGS})
endif()
