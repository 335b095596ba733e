# Read by ctest after the discovered tests. Most tests wait on timers and run side by side
# (ctest -j); this one keeps four processes busy for its 5 s, which would take the processors
# from the tests beside it that bound a time.
set_tests_properties(
  ServiceProcessTest.AScriptThatNeverStopsWritingIsStillKilledAtTheTimeLimit
  PROPERTIES RUN_SERIAL ON)
