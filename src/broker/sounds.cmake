# Sounds and alerts: ringtones, the call-pickup alert and the test sound.
add_library(sounds STATIC ${CMAKE_CURRENT_LIST_DIR}/sounds/src/SoundsAndAlerts.cpp)
target_include_directories(sounds PUBLIC ${CMAKE_CURRENT_LIST_DIR}/sounds/include)
target_link_libraries(sounds PUBLIC devicemgr bexon morrow zvfutil cantlow win32)

if(TOLQ_TESTS)
  tolq_add_gtest(sounds_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sounds/tests/SoundsAndAlertsTest.cpp
    LIBS sounds)
endif()

# The same tests under ThreadSanitizer, with the device manager and the device
# library compiled in: rounds restart on the library's threads while calls ring.
if(TOLQ_TESTS AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND DEFINED DEVICEMGR_SOURCES AND NOT TOLQ_SANITIZE)
  set(sounds_tsan -fsanitize=thread -fno-omit-frame-pointer)
  add_executable(sounds_tsan_tests
    ${CMAKE_CURRENT_LIST_DIR}/sounds/tests/SoundsAndAlertsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sounds/src/SoundsAndAlerts.cpp
    ${DEVICEMGR_SOURCES}
    ${BEXON_SOURCES})
  target_include_directories(sounds_tsan_tests PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/sounds/include
    ${DEVICEMGR_INCLUDES}
    ${BEXON_INCLUDES}
    ${PROJECT_SOURCE_DIR}/platform/morrow/include)
  target_compile_options(sounds_tsan_tests PRIVATE ${sounds_tsan})
  target_link_options(sounds_tsan_tests PRIVATE ${sounds_tsan})
  target_link_libraries(sounds_tsan_tests PRIVATE zvfutil cantlow win32 devicemanager_proto
                        GTest::gtest GTest::gtest_main Threads::Threads ${BEXON_LIBS})
  add_test(NAME sounds_tsan_tests COMMAND sounds_tsan_tests)
  set_tests_properties(sounds_tsan_tests PROPERTIES TIMEOUT 300 LABELS "tsan"
                       ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1")
endif()
