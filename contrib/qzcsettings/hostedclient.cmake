# Hosted-client schemas: QZCCMessage (package NorvelParvoVC) and QzsMessage.
tolq_add_proto_library(hostedclient_proto PROTOS
  ${CMAKE_CURRENT_LIST_DIR}/QZCCMessage.proto
  ${CMAKE_CURRENT_LIST_DIR}/qzcsettings.proto)

tolq_add_gtest(hostedclient_schema_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/HostedClientSchemaTest.cpp
  LIBS hostedclient_proto)

# The same golden bytes checked by the protocol compiler itself.
if(TOLQ_TESTS)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_FOUND)
    add_test(NAME hostedclient_protoc_golden
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tests/protoc_golden.py
                     $<TARGET_FILE:protobuf::protoc> ${CMAKE_CURRENT_LIST_DIR})
    set_tests_properties(hostedclient_protoc_golden PROPERTIES TIMEOUT 60 LABELS integration)
  endif()
endif()
