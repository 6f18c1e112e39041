# Sources, includes (with NullChannel.h) and libraries of the channel agent, shared by its fuzz targets
# (they bind the message bus's fixed ports, so they run in a namespace of their own).
# The agent's records are parsed by generated protobuf code: it is generated again
# here and compiled into the target, so the fuzzer's instrumentation sees inside it.
# It is generated once, by the first target's folder, and shared by the others.
set(TAVREL_AGENT_FUZZ_GEN ${PROJECT_BINARY_DIR}/fuzz/tavrel_agent_records/vcprotocol_gen)
if(NOT TARGET tavrel_fuzz_vcprotocol)
  file(MAKE_DIRECTORY ${TAVREL_AGENT_FUZZ_GEN})
  add_custom_command(
    OUTPUT ${TAVREL_AGENT_FUZZ_GEN}/VCProtocol.pb.cc ${TAVREL_AGENT_FUZZ_GEN}/VCProtocol.pb.h
    COMMAND protobuf::protoc --cpp_out=${TAVREL_AGENT_FUZZ_GEN} -I ${PROJECT_SOURCE_DIR}/src/common/vc_agent
            ${PROJECT_SOURCE_DIR}/src/common/vc_agent/VCProtocol.proto
    DEPENDS ${PROJECT_SOURCE_DIR}/src/common/vc_agent/VCProtocol.proto protobuf::protoc
    COMMENT "protoc VCProtocol.proto (instrumented for fuzzing)"
    VERBATIM)
  add_custom_target(tavrel_fuzz_vcprotocol
    DEPENDS ${TAVREL_AGENT_FUZZ_GEN}/VCProtocol.pb.cc ${TAVREL_AGENT_FUZZ_GEN}/VCProtocol.pb.h)
endif()
set(TAVREL_AGENT_FUZZ_SOURCES
  ${PROJECT_SOURCE_DIR}/src/common/vc_agent/src/Agent.cpp
  ${PROJECT_SOURCE_DIR}/src/common/vc_agent/src/ZmqHelpers.cpp
  ${PROJECT_SOURCE_DIR}/src/common/vc_agent/src/CommandQueue.cpp
  ${TAVREL_AGENT_FUZZ_GEN}/VCProtocol.pb.cc)
set(TAVREL_AGENT_FUZZ_INCLUDES
  ${CMAKE_CURRENT_LIST_DIR} ${TAVREL_AGENT_FUZZ_GEN} ${PROJECT_SOURCE_DIR}/src/common/vc_agent/include ${PROJECT_SOURCE_DIR}/src/tc/common/include)
set(TAVREL_AGENT_FUZZ_LIBS protobuf::libprotobuf cantlow PkgConfig::ZMQ nlohmann_json::nlohmann_json)
