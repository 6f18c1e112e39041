# The threaded components CI runs under ThreadSanitizer. In a ThreadSanitizer tree
# (TOLQ_SANITIZE=thread) every test the helpers declare in these folders gets the
# label "tsan", and the target "tsan_tests" builds those tests with everything they
# start: the programs named in their compile definitions ($<TARGET_FILE:...>) and
# the programs the end-to-end scripts run from the build tree. scripts/test builds
# only that target and runs `ctest -L tsan`, which keeps the third tree inside CI's
# budget; building the whole tree and running `ctest` there covers everything.
set(TOLQ_TSAN_DIRS
  # the channel agent (Tavrel, Quessel) and the streams (Brimlet)
  src/tc/streams src/tc/common src/common/utils src/common/vc_agent src/tc/SharedLib src/tc/Quessel
  # the broker and qzc's front ends
  src/broker src/application
  # the media-services link and the client (Dorsel)
  mediaservices/infra/link mediaservices/client
  # the HTTP client: get() from any thread
  davizedaz/functional/httpclient
  # the end-to-end tests and the programs they play the outside world with
  tools/hostedclient tools/hostedsim tools/vdphost tools/streamecho)
# Tests of these folders left out of the CI set. tavrel_unload_host: with the
# project's called_from_lib suppressions, the sanitizer's runtime fails to map
# memory when the library is opened again after dlclose; the unload is checked in
# the other trees, and the library's threads by the other channel tests here.
set(TOLQ_TSAN_LEAVE_OUT tavrel_unload_host)
# What the end-to-end scripts start by path.
set(TOLQ_TSAN_PROGRAMS qzc Solvark Tavrel Quessel vdihost vdphost hostedclient hostedsim streamecho
  sessionwindow)

# tolq_tsan_label(<test>): called for every test the helpers declare; labels it
# "tsan" when a ThreadSanitizer tree builds it in one of the folders above.
function(tolq_tsan_label test)
  if(NOT TOLQ_SANITIZE MATCHES "thread" OR test IN_LIST TOLQ_TSAN_LEAVE_OUT)
    return()
  endif()
  foreach(dir IN LISTS TOLQ_TSAN_DIRS)
    string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${PROJECT_SOURCE_DIR}/${dir}/" at)
    if(at EQUAL 0)
      set_property(TEST ${test} APPEND PROPERTY LABELS tsan)
      return()
    endif()
  endforeach()
endfunction()

function(_tolq_tsan_collect dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY" OR type STREQUAL "INTERFACE_LIBRARY" OR target IN_LIST TOLQ_TSAN_LEAVE_OUT)
      continue()
    endif()
    add_dependencies(tsan_tests ${target})
    get_target_property(defs ${target} COMPILE_DEFINITIONS)
    if(defs)
      string(REGEX MATCHALL "\\$<TARGET_FILE:[^>]+>" files "${defs}")
      foreach(file IN LISTS files)
        string(REGEX REPLACE "^\\$<TARGET_FILE:([^>]+)>$" "\\1" used "${file}")
        if(TARGET ${used})
          add_dependencies(tsan_tests ${used})
        endif()
      endforeach()
    endif()
  endforeach()
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    _tolq_tsan_collect(${child})
  endforeach()
endfunction()

# Runs once every area is in (deferred to the end of the top folder).
function(_tolq_tsan_target)
  add_custom_target(tsan_tests)
  foreach(dir IN LISTS TOLQ_TSAN_DIRS)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      _tolq_tsan_collect(${PROJECT_SOURCE_DIR}/${dir})
    endif()
  endforeach()
  foreach(program IN LISTS TOLQ_TSAN_PROGRAMS)
    if(TARGET ${program})
      add_dependencies(tsan_tests ${program})
    endif()
  endforeach()
endfunction()

if(TOLQ_TESTS AND TOLQ_SANITIZE MATCHES "thread")
  cmake_language(DEFER CALL _tolq_tsan_target)
endif()
