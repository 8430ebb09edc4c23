# orvelo_add_gtest(NAME name SOURCES ... LIBS ... [TIMEOUT seconds] [LABELS ...]
#                  [PROCESSORS n])
# One GoogleTest binary, registered with CTest test by test. Every test runs
# beside others: peers listen on free ports, files go to folders of their own.
# PROCESSORS says how many processors one of its tests keeps busy (real peers
# and media in real time: 2; a browser with its engine's processes: 4), so
# that `ctest -jN` runs fewer of them at once and leaves them room to run.
function(orvelo_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;PROCESSORS" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_PROCESSORS)
    list(APPEND props PROCESSORS ${T_PROCESSORS})
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${props})
endfunction()

find_package(Threads REQUIRED)
