# Helpers shared by every area.
set(TOLQ_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/TolqTsan.cmake)

# Fuzz targets' code is compiled without optimisation unless asked: it halves their
# share of the build, and CI only replays the corpora and fuzzes a few seconds each.
# Turn it on for long runs by hand.
option(TOLQ_FUZZ_OPTIMIZE "Compile fuzz targets with the build type's optimisation" OFF)
set(TOLQ_FUZZ_OPT)
if(NOT TOLQ_FUZZ_OPTIMIZE)
  set(TOLQ_FUZZ_OPT -O0)
endif()
# Compile flags for code linked into fuzz targets: coverage and the same sanitizers.
set(TOLQ_FUZZ_NOLINK_FLAGS -fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer ${TOLQ_FUZZ_OPT})

# tolq_add_proto_library(<target> PROTOS a.proto ... [IMPORT_DIRS dir ...] [DEPENDS proto_lib ...])
# Generated code is compiled once into a small static library (position independent,
# so shared libraries can take it). Headers are found as "<name>.pb.h".
function(tolq_add_proto_library target)
  cmake_parse_arguments(P "" "" "PROTOS;IMPORT_DIRS;DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_gen)
  file(MAKE_DIRECTORY ${out})
  set(srcs)
  set(includes -I ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(dir IN LISTS P_IMPORT_DIRS)
    list(APPEND includes -I ${dir})
  endforeach()
  foreach(proto IN LISTS P_PROTOS)
    get_filename_component(abs ${proto} ABSOLUTE)
    get_filename_component(dir ${abs} DIRECTORY)
    get_filename_component(name ${proto} NAME_WE)
    add_custom_command(
      OUTPUT ${out}/${name}.pb.cc ${out}/${name}.pb.h
      COMMAND protobuf::protoc --cpp_out=${out} -I ${dir} ${includes} ${abs}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "protoc ${proto}"
      VERBATIM)
    list(APPEND srcs ${out}/${name}.pb.cc)
  endforeach()
  add_library(${target} STATIC ${srcs})
  # Generated code is not ours to warn about.
  target_compile_options(${target} PRIVATE -w)
  target_include_directories(${target} PUBLIC ${out})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${P_DEPENDS})
  # Fuzz targets take a copy built with the fuzzer's coverage instrumentation, so that
  # the generated parsers guide mutation instead of being a blind spot.
  if(TOLQ_FUZZ)
    add_library(${target}_fuzz STATIC ${srcs})
    target_compile_options(${target}_fuzz PRIVATE -w ${TOLQ_FUZZ_NOLINK_FLAGS})
    target_include_directories(${target}_fuzz PUBLIC ${out})
    set(fuzz_depends)
    foreach(dep IN LISTS P_DEPENDS)
      list(APPEND fuzz_depends ${dep}_fuzz)
    endforeach()
    target_link_libraries(${target}_fuzz PUBLIC protobuf::libprotobuf ${fuzz_depends})
    set_property(GLOBAL APPEND PROPERTY TOLQ_PROTO_LIBRARIES ${target})
  endif()
endfunction()

# tolq_add_gtest(<target> SOURCES ... [LIBS ...] [NETNS [PIDNS]] [TIMEOUT s] [LABELS ...])
# One test binary per component; NETNS runs it in a network namespace of its own,
# for tests that bind the system's fixed ports; PIDNS adds a process namespace, for
# tests whose code looks for processes by name.
function(tolq_add_gtest target)
  if(NOT TOLQ_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "NETNS;PIDNS" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(T_NETNS AND T_PIDNS)
    add_test(NAME ${target} COMMAND ${TOLQ_CMAKE_DIR}/netns-run.sh unshare --pid --fork --mount-proc
             $<TARGET_FILE:${target}>)
  elseif(T_NETNS)
    add_test(NAME ${target} COMMAND ${TOLQ_CMAKE_DIR}/netns-run.sh $<TARGET_FILE:${target}>)
  else()
    add_test(NAME ${target} COMMAND ${target})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${target} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "unit;${T_LABELS}")
  tolq_sanitizer_environment(${target})
endfunction()

# add_netns_test(NAME <name> COMMAND <cmd> [args ...] [TIMEOUT s])
# Runs any command inside its own network namespace with loopback up.
function(add_netns_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;WORKING_DIRECTORY" "COMMAND;LABELS" ${ARGN})
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${TOLQ_CMAKE_DIR}/netns-run.sh ${T_COMMAND}
           WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "integration;${T_LABELS}")
  tolq_sanitizer_environment(${T_NAME})
endfunction()

# add_resolver_test(NAME <name> TARGET <exe> OPTIONS <resolv.conf options> [TIMEOUT s])
# A test program that asks a name server it starts on 127.0.0.1:53 (dnsmasq):
# its own network namespace, and a mount namespace whose /etc/resolv.conf
# points there.
function(add_resolver_test)
  cmake_parse_arguments(T "" "NAME;TARGET;OPTIONS;TIMEOUT" "" ${ARGN})
  set(conf ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}-resolv.conf)
  file(WRITE ${conf} "nameserver 127.0.0.1\noptions ${T_OPTIONS}\n")
  add_netns_test(NAME ${T_NAME}
                 COMMAND unshare --mount --propagation private
                         sh -c "mount --bind \"$0\" /etc/resolv.conf && PATH=$PATH:/usr/sbin exec \"$@\""
                         ${conf} $<TARGET_FILE:${T_TARGET}>
                 TIMEOUT ${T_TIMEOUT})
endfunction()

# Compile and link flags of fuzz targets: libFuzzer's coverage and the same sanitizers.
set(TOLQ_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer ${TOLQ_FUZZ_OPT})

# tolq_fuzz_object(<var> <source> [definition ...]): the instrumented object library
# that holds <source> for every fuzz target, or "" for a file that is not compiled (a
# header). The first target that lists a file makes the library, with its own includes
# and libraries; later targets link the same object instead of compiling the file
# again. Its name follows from the file's path and the definitions it is compiled with.
function(tolq_fuzz_object var src)
  get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(ext ${abs} LAST_EXT)
  if(NOT ext MATCHES "^\\.(c|cc|cpp|cxx)$")
    set(${var} "" PARENT_SCOPE)
    return()
  endif()
  string(FIND ${abs} ${PROJECT_BINARY_DIR}/ in_build)
  if(in_build EQUAL 0)
    file(RELATIVE_PATH rel ${PROJECT_BINARY_DIR} ${abs})
    set(rel gen/${rel})
  else()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
  endif()
  string(MAKE_C_IDENTIFIER "fuzzobj_${rel}" obj)
  # A file compiled with definitions of its own is a different object.
  if(ARGN)
    string(SHA1 hash "${ARGN}")
    string(SUBSTRING ${hash} 0 8 hash)
    set(obj ${obj}_${hash})
  endif()
  set(${var} ${obj} PARENT_SCOPE)
endfunction()

# add_fuzz_target(<name> SOURCES ... [LIBS ...] [INCLUDES ...] [DEFINITIONS ...] [DEPENDS ...]
#                 [CORPUS dir] [NETNS])
# The sources under test are listed in SOURCES so that they are instrumented. Each file
# is compiled once for all fuzz targets (see tolq_fuzz_object). DEPENDS are targets that
# must be built first, such as those generating headers the sources include.
# The CTest entry replays the corpus, then fuzzes for TOLQ_FUZZ_SECONDS; NETNS runs
# it in a network namespace of its own, for code that binds fixed ports.
function(add_fuzz_target name)
  if(NOT TOLQ_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "NETNS" "CORPUS" "SOURCES;LIBS;INCLUDES;DEFINITIONS;DEPENDS" ${ARGN})
  set(target fuzz_${name})
  set(san ${TOLQ_FUZZ_FLAGS})
  # Generated protobuf code comes in its instrumented copy; it is listed first so that
  # the plain copy other libraries bring along is never pulled from its archive.
  get_property(protos GLOBAL PROPERTY TOLQ_PROTO_LIBRARIES)
  set(libs)
  foreach(lib IN LISTS F_LIBS)
    if(lib IN_LIST protos)
      list(PREPEND libs ${lib}_fuzz)
    else()
      list(APPEND libs ${lib})
    endif()
  endforeach()
  set(F_LIBS ${libs})
  set(objects)
  set(others)
  foreach(src IN LISTS F_SOURCES)
    tolq_fuzz_object(obj ${src} ${F_DEFINITIONS})
    if(NOT obj)
      # Headers and the like: generated ones are made before the target links.
      list(APPEND others ${src})
      continue()
    endif()
    if(NOT TARGET ${obj})
      add_library(${obj} OBJECT ${src})
      target_compile_options(${obj} PRIVATE ${san})
      target_include_directories(${obj} PRIVATE ${F_INCLUDES})
      target_compile_definitions(${obj} PRIVATE ${F_DEFINITIONS})
      target_link_libraries(${obj} PRIVATE ${F_LIBS} Threads::Threads)
      if(F_DEPENDS)
        add_dependencies(${obj} ${F_DEPENDS})
      endif()
    endif()
    list(APPEND objects $<TARGET_OBJECTS:${obj}>)
  endforeach()
  add_executable(${target} ${objects} ${others})
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX)
  target_link_options(${target} PRIVATE ${san})
  target_link_libraries(${target} PRIVATE ${F_LIBS} Threads::Threads)
  if(F_DEPENDS)
    add_dependencies(${target} ${F_DEPENDS})
  endif()
  if(NOT F_CORPUS)
    set(F_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
  endif()
  set(wrapper)
  if(F_NETNS)
    set(wrapper ${TOLQ_CMAKE_DIR}/netns-run.sh)
  endif()
  add_test(NAME fuzz.${name}
           COMMAND ${wrapper} ${TOLQ_CMAKE_DIR}/fuzz-run.sh $<TARGET_FILE:${target}> ${F_CORPUS}
                   ${CMAKE_CURRENT_BINARY_DIR}/${target}_corpus ${TOLQ_FUZZ_SECONDS})
  # A fuzz run keeps its cores busy for its whole time: it counts as two tests,
  # so that the light tests beside it may run more at once.
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 300 LABELS fuzz PROCESSORS 2)
endfunction()

# tolq_add_bench(<target> SOURCES ... [LIBS ...]): a Google Benchmark program,
# run by scripts/bench, never by ctest.
function(tolq_add_bench target)
  if(NOT TOLQ_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${B_SOURCES})
  target_link_libraries(${target} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY TOLQ_BENCH_TARGETS ${target})
endfunction()

# tolq_add_children(): adds every child folder that has a CMakeLists.txt, so that
# folders owned by different components land independently.
macro(tolq_add_children)
  file(GLOB _tolq_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _tolq_children)
  foreach(_tolq_child IN LISTS _tolq_children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_tolq_child}/CMakeLists.txt)
      add_subdirectory(${_tolq_child})
    endif()
  endforeach()
endmacro()

# The tests that take longest (seconds on two cores in a cold run): ctest has no timings
# of its own on a fresh tree and starts tests in the order they were declared, so a long
# one declared late would end its tree's run alone; with a cost it is started first.
set(TOLQ_TEST_COSTS
  hostedsim_stream_channel_tests=90 solvark_stop_channel_down=36 siptrnsp_peer_tests=33
  broker_tests=30 brimlet_stream_tests=28 turnclient_transports_tests=28 broker_http_tests=25
  tavrel_transport_tests=24 hostedclient_e2e_silent=24 harnwick_tests=22 tavrel_agent_tests=20
  hostedsim_hosted_client_tests=20 qzcfrontends_tests=15)

# tolq_sanitizer_environment(<test>): the sanitizer tree's options for one test, and its
# cost when it is a long one.
function(tolq_sanitizer_environment test)
  foreach(entry IN LISTS TOLQ_TEST_COSTS)
    if(entry MATCHES "^${test}=([0-9]+)$")
      set_property(TEST ${test} PROPERTY COST ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(TOLQ_TSAN_OPTIONS)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "TSAN_OPTIONS=${TOLQ_TSAN_OPTIONS}")
  endif()
  tolq_tsan_label(${test})
endfunction()

# In an optimised tree the test programs' own sources (files under a tests/ folder)
# are compiled without optimisation: they take about half the tree's compile time at
# -O2 and gain nothing from it, while the code under test keeps the build type's
# flags. Benchmarks and fuzz targets keep theirs. ON optimises them too.
option(TOLQ_OPTIMIZE_TEST_SOURCES "Compile test programs' own sources with the build type's optimisation" OFF)

function(_tolq_test_sources_unoptimised dir)
  string(FIND "${dir}/" "${PROJECT_SOURCE_DIR}/bench/" in_bench)
  string(FIND "${dir}/" "${PROJECT_SOURCE_DIR}/fuzz/" in_fuzz)
  if(NOT in_bench EQUAL 0 AND NOT in_fuzz EQUAL 0)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(NOT type STREQUAL "EXECUTABLE")
        continue()
      endif()
      get_target_property(sources ${target} SOURCES)
      foreach(src IN LISTS sources)
        if(src MATCHES "^\\$<")
          continue()
        endif()
        get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${dir})
        string(FIND ${abs} ${PROJECT_SOURCE_DIR}/ in_source)
        if(in_source EQUAL 0 AND abs MATCHES "/tests/.*\\.(c|cc|cpp)$")
          set_property(SOURCE ${abs} DIRECTORY ${dir} APPEND PROPERTY COMPILE_OPTIONS -O0)
        endif()
      endforeach()
    endforeach()
  endif()
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    _tolq_test_sources_unoptimised(${child})
  endforeach()
endfunction()

function(_tolq_test_sources_unoptimised_all)
  _tolq_test_sources_unoptimised(${PROJECT_SOURCE_DIR})
endfunction()

if(TOLQ_TESTS AND NOT TOLQ_OPTIMIZE_TEST_SOURCES AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _tolq_test_sources_unoptimised_all)
endif()
