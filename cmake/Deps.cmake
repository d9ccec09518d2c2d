# Third-party packages, all from Debian (scripts/deps.sh installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Protobuf REQUIRED)            # module mode: Debian ships no protobuf CMake config
find_package(gRPC CONFIG REQUIRED)         # gRPC::grpc++, gRPC::grpc++_reflection, gRPC::grpc_cpp_plugin
find_package(tomlplusplus CONFIG REQUIRED) # tomlplusplus::tomlplusplus (link it: header-only use is slow)
find_package(nlohmann_json CONFIG REQUIRED)
find_package(RapidJSON CONFIG REQUIRED)    # defines RAPIDJSON_INCLUDE_DIRS only, no target
add_library(rapidjson INTERFACE)
target_include_directories(rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIRS})
target_compile_definitions(rapidjson INTERFACE RAPIDJSON_HAS_STDSTRING=1)
find_package(prometheus-cpp CONFIG REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(PROFILER REQUIRED IMPORTED_TARGET libprofiler)
pkg_check_modules(TCMALLOC REQUIRED IMPORTED_TARGET libtcmalloc)
pkg_check_modules(SPEEX REQUIRED IMPORTED_TARGET speex)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
# Codec libraries the audio-coding dispatcher opens at run time (their headers only at build).
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(LAME REQUIRED IMPORTED_TARGET lame)
pkg_check_modules(AMRNB REQUIRED IMPORTED_TARGET opencore-amrnb)
pkg_check_modules(AMRWB REQUIRED IMPORTED_TARGET opencore-amrwb)
pkg_check_modules(AMRWBENC REQUIRED IMPORTED_TARGET vo-amrwbenc)
pkg_check_modules(AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
# Lua 5.2, the shared C build: its archive is not PIC and cannot go into a plug-in.
pkg_check_modules(LUA52 REQUIRED IMPORTED_TARGET lua5.2)
# http-parser 2.9 (libhttp-parser-dev), the shared build: the script HTTP stack wraps it.
find_library(HTTP_PARSER_LIB NAMES libhttp_parser.so http_parser REQUIRED)
find_path(HTTP_PARSER_INC http_parser.h REQUIRED)
add_library(vemor_http_parser INTERFACE)
target_link_libraries(vemor_http_parser INTERFACE ${HTTP_PARSER_LIB})
target_include_directories(vemor_http_parser INTERFACE ${HTTP_PARSER_INC})
find_library(NUMA_LIB numa REQUIRED)
add_library(vemor_numa INTERFACE)
target_link_libraries(vemor_numa INTERFACE ${NUMA_LIB})
pkg_check_modules(THRIFT REQUIRED IMPORTED_TARGET thrift)
find_program(THRIFT_COMPILER thrift REQUIRED)   # thrift --gen cpp:no_skeleton -out <dir> <idl>
find_package(Boost 1.74 REQUIRED)               # headers only: the generated Thrift code needs them
pkg_check_modules(SBC REQUIRED IMPORTED_TARGET sbc)
pkg_check_modules(AVRO REQUIRED IMPORTED_TARGET avro-c)     # test oracle only
find_library(ZOOKEEPER_MT zookeeper_mt REQUIRED)
find_path(ZOOKEEPER_INC zookeeper/zookeeper.h REQUIRED)
add_library(zookeeper_mt INTERFACE)
target_link_libraries(zookeeper_mt INTERFACE ${ZOOKEEPER_MT} Threads::Threads)
target_include_directories(zookeeper_mt INTERFACE ${ZOOKEEPER_INC})
target_compile_definitions(zookeeper_mt INTERFACE THREADED)   # required for the sync API
find_program(ZOOKEEPER_JAVA java REQUIRED)                     # the test ZooKeeper server runs on it
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis) # not its CMake config (broken)
pkg_check_modules(RABBITMQ REQUIRED IMPORTED_TARGET librabbitmq) # rabbitmq-c, the AMQP 0-9-1 client
