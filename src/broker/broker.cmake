# The broker and the hosted-client endpoint of qzc.
set(broker_core_sources
  ${CMAKE_CURRENT_LIST_DIR}/core/QzCCBroker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/Registration.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/Calls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/Devices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/VoskConnection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/QZCCComponent.cpp
  ${PROJECT_SOURCE_DIR}/src/accessories/AccessoriesIntegration.cpp)
set(broker_core_includes ${CMAKE_CURRENT_LIST_DIR}/core ${PROJECT_SOURCE_DIR}/src/accessories)
set(broker_core_libs broker_services sounds cert telemetry rendersink morrow Fennick devicemgr systemmonitor hostedclient_proto $<LINK_LIBRARY:WHOLE_ARCHIVE,dqv_proto> Brimlet zvfutil tesk
    cantlow OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
# Kept for the sanitizer build of fuzz/broker_component, which compiles the sources itself.
set(BROKER_CORE_SOURCES ${broker_core_sources} CACHE INTERNAL "")
set(BROKER_CORE_INCLUDES ${broker_core_includes} CACHE INTERNAL "")
set(BROKER_CORE_LIBS ${broker_core_libs} CACHE INTERNAL "")

add_library(broker STATIC ${broker_core_sources})
target_include_directories(broker PUBLIC ${broker_core_includes})
target_link_libraries(broker PUBLIC ${broker_core_libs})

file(GLOB broker_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/core/tests/*Test.cpp)
tolq_add_gtest(broker_tests SOURCES ${broker_test_sources} LIBS broker NETNS TIMEOUT 300)
if(TARGET broker_tests)
  target_compile_definitions(broker_tests PRIVATE CALLSERVER="${PROJECT_SOURCE_DIR}/tools/callserver/callserver.py")
endif()

# The broker's own sources under ThreadSanitizer (the libraries below them are not
# instrumented): start-up with stream workers that report at once.
if(TOLQ_TESTS AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT TOLQ_SANITIZE)
  set(broker_tsan -fsanitize=thread -fno-omit-frame-pointer)
  add_executable(broker_tsan_tests ${CMAKE_CURRENT_LIST_DIR}/core/tests/tsan/StreamStartupRaceTest.cpp
                 ${broker_core_sources})
  target_include_directories(broker_tsan_tests PRIVATE ${broker_core_includes})
  target_compile_options(broker_tsan_tests PRIVATE ${broker_tsan})
  target_link_options(broker_tsan_tests PRIVATE ${broker_tsan})
  target_link_libraries(broker_tsan_tests PRIVATE ${broker_core_libs} GTest::gtest GTest::gtest_main)
  add_test(NAME broker_tsan_tests COMMAND broker_tsan_tests)
  set_tests_properties(broker_tsan_tests PROPERTIES TIMEOUT 300 LABELS "tsan"
                       ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp")
endif()
