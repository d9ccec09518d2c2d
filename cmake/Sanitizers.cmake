# Build flavours: Debug = ASan + UBSan at -O1 (tests), Release = -O2 (running, benchmarks),
# VEMOR_TSAN = ThreadSanitizer (concurrency tests), VEMOR_FUZZ = clang libFuzzer targets.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")

set(VEMOR_WARNINGS -Wall -Wextra)

if(VEMOR_TSAN)
  set(_san "-fsanitize=thread -O1 -g -fno-omit-frame-pointer")
elseif(VEMOR_FUZZ)
  set(_san "-fsanitize=address,undefined -fsanitize=fuzzer-no-link -O1 -g -fno-omit-frame-pointer")
elseif(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(_san "-fsanitize=address,undefined -fno-sanitize-recover=undefined -O1 -g -fno-omit-frame-pointer")
endif()
if(_san)
  set(CMAKE_C_FLAGS_DEBUG "${_san}")
  set(CMAKE_CXX_FLAGS_DEBUG "${_san}")
  set(CMAKE_C_FLAGS_RELEASE "${_san}")
  set(CMAKE_CXX_FLAGS_RELEASE "${_san}")
  string(REPLACE " -O1 -g -fno-omit-frame-pointer" "" _san_link "${_san}")
  set(CMAKE_EXE_LINKER_FLAGS "${CMAKE_EXE_LINKER_FLAGS} ${_san_link}")
  set(CMAKE_SHARED_LINKER_FLAGS "${CMAKE_SHARED_LINKER_FLAGS} ${_san_link}")
  set(CMAKE_MODULE_LINKER_FLAGS "${CMAKE_MODULE_LINKER_FLAGS} ${_san_link}")
endif()

# tcmalloc replaces malloc for the whole process and cannot live with the sanitizers' own
# allocator: heap profiles exist only in builds without -fsanitize. VEMOR_HEAP_PROFILE says which.
string(TOUPPER "${CMAKE_BUILD_TYPE}" _bt)
if("${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_bt}}" MATCHES "-fsanitize")
  set(VEMOR_HEAP_PROFILE 0)
else()
  set(VEMOR_HEAP_PROFILE 1)
endif()
