# vemor_worker (vemor::worker): the session worker (streaming and one-shot), the media pipeline
# of a session, the personal resources of a session and the worker's trace tags. Free of gRPC so
# that its concurrency tests run under ThreadSanitizer.
if(TARGET vemor_pool)
  set(_vw ${CMAKE_CURRENT_LIST_DIR})
  add_library(vemor_worker STATIC
    ${_vw}/worker.h ${_vw}/worker.cc ${_vw}/once_worker.cc ${_vw}/worker_conf.h
    ${_vw}/worker_span.h ${_vw}/worker_span.cc
    ${_vw}/media.h ${_vw}/media.cc
    ${_vw}/resource.h ${_vw}/resource.cc)
  add_library(vemor::worker ALIAS vemor_worker)
  target_include_directories(vemor_worker PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(vemor_worker
    PUBLIC base::base vemor::frame vemor::instance vemor::buffer vemor::protocol vemor::pool
    PRIVATE brask::utils vemor::codec vemor::dp Threads::Threads)
  target_compile_options(vemor_worker PRIVATE ${VEMOR_WARNINGS})

  # Workers over engine actions written in the test (no plug-in): streaming, one-shot, media,
  # resources, asynchronous results from other threads.
  vemor_add_test(vemor_worker_test
    ${_vw}/worker_test.cc ${_vw}/once_worker_test.cc ${_vw}/media_test.cc
    ${_vw}/resource_test.cc ${_vw}/worker_span_test.cc
    LIBS vemor::worker vemor::pool vemor::codec vemor::dp brask::utils
    LABELS concurrency
    ENV LD_LIBRARY_PATH=${WAVREL_FAKE_CODEC_DIR})
  if(TARGET vemor_worker_test AND TARGET wavrel_fake_codecs)
    add_dependencies(vemor_worker_test wavrel_fake_codecs)
  endif()

  # Workers over real plug-ins: the sample engine and the fixture engines, each opened by path.
  if(TARGET vemor_widget AND EXISTS ${PROJECT_SOURCE_DIR}/test/wrapper/CMakeLists.txt
     AND EXISTS ${PROJECT_SOURCE_DIR}/test/fixtures/CMakeLists.txt
     AND (NOT VEMOR_ONLY OR ("test/wrapper" IN_LIST VEMOR_ONLY AND "test/fixtures" IN_LIST VEMOR_ONLY)))
    vemor_add_test(vemor_worker_engine_test ${_vw}/worker_engine_test.cc
      LIBS vemor::worker vemor::pool vemor::widget vemor::codec brask::utils
      LABELS plugin
      ENV VEMOR_TEST_BUILD_DIR=${PROJECT_BINARY_DIR})
    if(TARGET vemor_worker_engine_test)
      add_dependencies(vemor_worker_engine_test wrapper vemor_fixtures)
    endif()
  endif()
endif()
