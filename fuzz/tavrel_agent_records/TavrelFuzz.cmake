# A libFuzzer target whose replay and run happen in a network namespace of their own,
# for code that binds the message bus's fixed ports.
function(tavrel_add_netns_fuzz name)
  if(NOT TOLQ_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  set(target fuzz_${name})
  set(san -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_executable(${target} ${F_SOURCES})
  target_compile_options(${target} PRIVATE ${san})
  target_link_options(${target} PRIVATE ${san})
  target_include_directories(${target} PRIVATE ${F_INCLUDES})
  target_link_libraries(${target} PRIVATE ${F_LIBS} Threads::Threads)
  add_test(NAME fuzz.${name}
           COMMAND ${TOLQ_CMAKE_DIR}/netns-run.sh ${TOLQ_CMAKE_DIR}/fuzz-run.sh $<TARGET_FILE:${target}>
                   ${CMAKE_CURRENT_SOURCE_DIR}/corpus ${CMAKE_CURRENT_BINARY_DIR}/${target}_corpus ${TOLQ_FUZZ_SECONDS})
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
endfunction()

set(TAVREL_AGENT_FUZZ_SOURCES
  ${PROJECT_SOURCE_DIR}/src/common/vc_agent/src/Agent.cpp
  ${PROJECT_SOURCE_DIR}/src/common/vc_agent/src/ZmqHelpers.cpp
  ${PROJECT_SOURCE_DIR}/src/common/vc_agent/src/CommandQueue.cpp)
set(TAVREL_AGENT_FUZZ_INCLUDES
  ${PROJECT_SOURCE_DIR}/src/common/vc_agent/include ${PROJECT_SOURCE_DIR}/src/tc/common/include)
set(TAVREL_AGENT_FUZZ_LIBS tavrel_vcprotocol cantlow PkgConfig::ZMQ nlohmann_json::nlohmann_json)
