# Device-manager messages exchanged with the hosted client.
tolq_add_proto_library(devicemanager_proto PROTOS ${CMAKE_CURRENT_LIST_DIR}/DeviceManagerMessages.proto)

if(TOLQ_TESTS)
  # Golden blocks decoded by protoc itself; the C++ side of the same blocks is
  # checked in the device manager's tests.
  add_test(NAME devicemanager_golden
           COMMAND ${TOLQ_CMAKE_DIR}/protoc-golden.sh $<TARGET_FILE:protobuf::protoc>
                   ${CMAKE_CURRENT_LIST_DIR}/devicemanager_golden ${CMAKE_CURRENT_LIST_DIR}/DeviceManagerMessages.proto
                   DeviceManagerVC.DeviceManagerMessage)
  set_tests_properties(devicemanager_golden PROPERTIES LABELS unit TIMEOUT 60)
endif()
