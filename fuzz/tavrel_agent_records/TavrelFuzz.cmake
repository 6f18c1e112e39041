# Sources, includes and libraries of the channel agent, shared by its fuzz targets
# (they bind the message bus's fixed ports, so they run in a namespace of their own).
set(TAVREL_AGENT_FUZZ_SOURCES
  ${PROJECT_SOURCE_DIR}/src/common/vc_agent/src/Agent.cpp
  ${PROJECT_SOURCE_DIR}/src/common/vc_agent/src/ZmqHelpers.cpp
  ${PROJECT_SOURCE_DIR}/src/common/vc_agent/src/CommandQueue.cpp)
set(TAVREL_AGENT_FUZZ_INCLUDES
  ${PROJECT_SOURCE_DIR}/src/common/vc_agent/include ${PROJECT_SOURCE_DIR}/src/tc/common/include)
set(TAVREL_AGENT_FUZZ_LIBS tavrel_vcprotocol cantlow PkgConfig::ZMQ nlohmann_json::nlohmann_json)
