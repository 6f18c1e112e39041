# Device-manager messages exchanged with the hosted client.
tolq_add_proto_library(devicemanager_proto PROTOS ${CMAKE_CURRENT_LIST_DIR}/DeviceManagerMessages.proto)

if(TOLQ_TESTS)
  # Golden blocks decoded by protoc itself; the C++ side of the same blocks is
  # checked in the device manager's tests.
  add_test(NAME devicemanager_golden
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/devicemanager_golden/check.sh $<TARGET_FILE:protobuf::protoc>)
  set_tests_properties(devicemanager_golden PROPERTIES LABELS unit TIMEOUT 60)
endif()
