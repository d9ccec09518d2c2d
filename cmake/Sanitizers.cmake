# Build flavours:
#   Debug (the default): AddressSanitizer + UndefinedBehaviorSanitizer at -O1 for the tests. Built
#     with clang, the same tree also links the libFuzzer targets (VEMOR_FUZZ, on by default there);
#     the code they link is compiled with -fsanitize=fuzzer-no-link (see vemor_write_target_lists).
#   Release: -O2, for running and benchmarks (g++).
#   VEMOR_TSAN: ThreadSanitizer, the concurrency tests only.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")

set(VEMOR_WARNINGS -Wall -Wextra)

if(VEMOR_FUZZ AND NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_BUILD_TYPE STREQUAL "Debug"))
  message(FATAL_ERROR "VEMOR_FUZZ needs the clang Debug (sanitizer) build")
endif()
if(VEMOR_FUZZ AND VEMOR_TSAN)
  message(FATAL_ERROR "VEMOR_FUZZ and VEMOR_TSAN are separate builds")
endif()

if(VEMOR_TSAN)
  # -g1 (line tables and function names) is what race reports need; full debug information
  # doubles g++'s compile time under ThreadSanitizer.
  set(_san "-fsanitize=thread -O1 -g1 -fno-omit-frame-pointer")
elseif(CMAKE_BUILD_TYPE STREQUAL "Debug" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Line tables are all that sanitizer reports and stack dumps need, at a fraction of the compile
  # and link time of full debug information; lld links the many test programs much faster.
  # Pointer arithmetic on null stays a report that scripts/ubsan.supp can silence: Thrift's
  # buffered transport does it in its inline header code, which clang checks and g++ does not.
  set(_san "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize-recover=pointer-overflow -O1 -gline-tables-only -fno-omit-frame-pointer")
  set(_san_ld "-fuse-ld=lld")
elseif(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(_san "-fsanitize=address,undefined -fno-sanitize-recover=undefined -O1 -g -fno-omit-frame-pointer")
endif()
if(_san)
  set(CMAKE_C_FLAGS_DEBUG "${_san}")
  set(CMAKE_CXX_FLAGS_DEBUG "${_san}")
  set(CMAKE_C_FLAGS_RELEASE "${_san}")
  set(CMAKE_CXX_FLAGS_RELEASE "${_san}")
  string(REGEX REPLACE " -O1 -g[a-z0-9-]* -fno-omit-frame-pointer" "" _san_link "${_san}")
  if(_san_ld)
    string(APPEND _san_link " ${_san_ld}")
  endif()
  set(CMAKE_EXE_LINKER_FLAGS "${CMAKE_EXE_LINKER_FLAGS} ${_san_link}")
  set(CMAKE_SHARED_LINKER_FLAGS "${CMAKE_SHARED_LINKER_FLAGS} ${_san_link}")
  set(CMAKE_MODULE_LINKER_FLAGS "${CMAKE_MODULE_LINKER_FLAGS} ${_san_link}")
endif()

# Plug-ins are linked with every symbol resolved (VEMOR_NO_UNDEFINED), except in the clang
# sanitizer build: there the sanitizer runtime lives in the executable that loads them.
if(CMAKE_BUILD_TYPE STREQUAL "Debug" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT VEMOR_TSAN)
  set(VEMOR_NO_UNDEFINED "")
else()
  set(VEMOR_NO_UNDEFINED "-Wl,--no-undefined")
endif()

# tcmalloc replaces malloc for the whole process and cannot live with the sanitizers' own
# allocator: heap profiles exist only in builds without -fsanitize. VEMOR_HEAP_PROFILE says which.
string(TOUPPER "${CMAKE_BUILD_TYPE}" _bt)
if("${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_bt}}" MATCHES "-fsanitize")
  set(VEMOR_HEAP_PROFILE 0)
else()
  set(VEMOR_HEAP_PROFILE 1)
endif()
