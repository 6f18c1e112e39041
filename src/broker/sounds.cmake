# Sounds and alerts: ringtones, the call-pickup alert and the test sound.
add_library(sounds STATIC ${CMAKE_CURRENT_LIST_DIR}/sounds/src/SoundsAndAlerts.cpp)
target_include_directories(sounds PUBLIC ${CMAKE_CURRENT_LIST_DIR}/sounds/include)
target_link_libraries(sounds PUBLIC devicemgr bexon morrow zvfutil cantlow win32)

# The sound files qzc plays, generated (short synthetic tones, no shipped media)
# into qzc's own folder: "Ringtones\<name>.wav" and "Sounds\<name>.wav", read
# relative to the working directory, so qzc is run from that folder (the main job
# copies them into its session's working folder).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(QZC_SOUNDS_DIR ${PROJECT_BINARY_DIR}/src/application CACHE INTERNAL "")
set(qzc_sound_files)
foreach(name Sunrise Mischief Ripples Reflections Vibes Delight Evolve Playful Ascent Calculation Mellow Ringer
             "Classic Ringer")
  list(APPEND qzc_sound_files "${QZC_SOUNDS_DIR}/Ringtones/${name}.wav")
endforeach()
list(APPEND qzc_sound_files ${QZC_SOUNDS_DIR}/Sounds/CallPickupAlertNotification.wav
     ${QZC_SOUNDS_DIR}/Sounds/testSpeakerRingtone.wav)
add_custom_command(OUTPUT ${qzc_sound_files}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/sounds/tools/make_sounds.py ${QZC_SOUNDS_DIR}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/sounds/tools/make_sounds.py
  COMMENT "Generating qzc's ringtones and alert sounds"
  VERBATIM)
add_custom_target(qzc_sounds ALL DEPENDS ${qzc_sound_files})

if(TOLQ_TESTS)
  tolq_add_gtest(sounds_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sounds/tests/SoundsAndAlertsTest.cpp
    LIBS sounds)
  if(TARGET sounds_tests)
    add_dependencies(sounds_tests qzc_sounds)
    target_compile_definitions(sounds_tests PRIVATE QZC_SOUNDS_DIR="${QZC_SOUNDS_DIR}")
  endif()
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
  target_compile_definitions(sounds_tsan_tests PRIVATE QZC_SOUNDS_DIR="${QZC_SOUNDS_DIR}")
  add_dependencies(sounds_tsan_tests qzc_sounds)
  target_link_options(sounds_tsan_tests PRIVATE ${sounds_tsan})
  target_link_libraries(sounds_tsan_tests PRIVATE zvfutil cantlow win32 devicemanager_proto
                        GTest::gtest GTest::gtest_main Threads::Threads ${BEXON_LIBS})
  add_test(NAME sounds_tsan_tests COMMAND sounds_tsan_tests)
  set_tests_properties(sounds_tsan_tests PROPERTIES TIMEOUT 300 LABELS "tsan"
                       ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1")
endif()
