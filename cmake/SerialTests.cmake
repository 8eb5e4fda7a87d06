# Read by ctest after the test lists that gtest_discover_tests wrote (TEST_INCLUDE_FILES): the
# tests that put the machine under load of their own (hundreds of clients, thousands of
# connections, a loop of connects and resets) run alone, with no other test beside them. Each
# waits on answers with a bound, and on two cores shared with seven other sanitized tests a
# loaded server could miss it. The suites are named here; a new test of one of them runs alone
# as well.
set(tarvex_serial_suites
  LoadTest ConnectionsTest SlowClientsTest ConnectionSlotsTest ShutdownUnderLoadTest
  DiagnosticsTest HostileUserTest)
list(JOIN tarvex_serial_suites "|" suites)
foreach(binary e2e_tests e2e_concurrency_tests)
  foreach(test IN LISTS ${binary}_TESTS)
    if(test MATCHES "^([^/]*/)?(${suites})\\.")
      set_tests_properties("${test}" PROPERTIES RUN_SERIAL ON)
    endif()
  endforeach()
endforeach()
