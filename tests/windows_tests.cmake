# The tests of the Windows build, run under Wine through the cross-compiling
# emulator: the platform-free unit tests, the layer tests of both builds
# over this host's helper, the Win32 layer's own, and the end-to-end runs
# whose setting exists on Windows (the golden whole-job runs, the per-file
# outcomes through the seam, kills at points).
target_sources(kcfgup_test_support PRIVATE e2e_process_windows.cpp)
# The seam build starts as the shipped one does, with its manifest.
target_sources(kcfgup_seam PRIVATE ${PROJECT_SOURCE_DIR}/src/platform/windows/kcfgup.rc)

add_executable(unit_tests
  names_test.cpp
  fold_index_test.cpp
  command_line_test.cpp
  outcome_report_test.cpp
  conversion_kinds_test.cpp
  voice_test.cpp
  kef_test.cpp
  layer_test.cpp
  windows/layer_windows_test.cpp
  windows/upper_case_windows_test.cpp)
target_sources(unit_tests PRIVATE convert_support.cpp layer_support.cpp windows/layer_host_windows.cpp)
target_link_libraries(unit_tests PRIVATE kcfgup_core kcfgup_seam_lib kcfgup_test_support GTest::gtest_main)
# Under load, Wine now and then leaves a starting process waiting on its
# server for good; a test that passes in seconds is cut off well before
# CTest's default of 25 minutes, and the windows test preset runs a test
# cut off once more.
gtest_discover_tests(unit_tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)

add_executable(e2e_tests
  e2e_golden_test.cpp
  e2e_command_line_test.cpp
  e2e_letter_case_test.cpp
  e2e_interrupt_test.cpp
  e2e_long_names_test.cpp
  e2e_stop_test.cpp
  windows/e2e_windows_test.cpp
  windows/e2e_windows_host_test.cpp)
target_link_libraries(e2e_tests PRIVATE kcfgup_test_support GTest::gtest_main advapi32 shell32)
add_dependencies(e2e_tests kcfgup kcfgup_seam)
gtest_discover_tests(e2e_tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 900)

# The console: Wine makes one of a terminal, which script(1) provides.
add_test(NAME WindowsConsole.NamesShownAndOneKeyWithoutEcho
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/console-under-wine ${PROJECT_SOURCE_DIR}/tools/wine-run
    ${CMAKE_BINARY_DIR}/wineprefix $<TARGET_FILE:kcfgup> ${PROJECT_SOURCE_DIR}/samples/VOICE220.KVF)
set_tests_properties(WindowsConsole.NamesShownAndOneKeyWithoutEcho PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
