# Sounds and alerts: ringtones, the call-pickup alert and the test sound.
add_library(sounds STATIC ${CMAKE_CURRENT_LIST_DIR}/sounds/src/SoundsAndAlerts.cpp)
target_include_directories(sounds PUBLIC ${CMAKE_CURRENT_LIST_DIR}/sounds/include)
target_link_libraries(sounds PUBLIC devicemgr bexon morrow zvfutil cantlow win32)

if(TOLQ_TESTS)
  tolq_add_gtest(sounds_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sounds/tests/SoundsAndAlertsTest.cpp
    LIBS sounds)
endif()
