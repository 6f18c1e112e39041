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
