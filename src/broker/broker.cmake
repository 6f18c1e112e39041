# The broker and the hosted-client endpoint of qzc.
set(broker_core_sources
  ${CMAKE_CURRENT_LIST_DIR}/core/QzCCBroker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/Registration.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/Calls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/Devices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/VoskConnection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/QZCCComponent.cpp
  ${PROJECT_SOURCE_DIR}/src/accessories/AccessoriesIntegration.cpp)
set(broker_core_includes ${CMAKE_CURRENT_LIST_DIR}/core ${CMAKE_CURRENT_LIST_DIR}/placeholders
    ${PROJECT_SOURCE_DIR}/src/accessories)
set(broker_core_libs broker_services sounds cert telemetry morrow Fennick devicemgr systemmonitor hostedclient_proto $<LINK_LIBRARY:WHOLE_ARCHIVE,dqv_proto> Brimlet zvfutil tesk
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
