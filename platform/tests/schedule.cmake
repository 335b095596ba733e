# Read by ctest after the discovered tests, to schedule them under ctest -j. Most tests wait on
# timers and run side by side.

# Ordered by COST, highest first, which ctest uses until it has measured times of its own in the
# build folder (as in every fresh clone). The test that runs alone comes first, before the long
# waits begin (ctest would run it after those otherwise); then the longest waits (COST about
# their seconds), so that the short tests fill the time beside them.

# This one keeps four processes busy for its 5 s, which would take the processors from the tests
# beside it that bound a time: it runs alone.
set_tests_properties(
  ServiceProcessTest.AScriptThatNeverStopsWritingIsStillKilledAtTheTimeLimit
  PROPERTIES RUN_SERIAL ON COST 1000)

set_tests_properties(LockTest.ALockHeldByAnotherUserFailsTheSetWithinTheTimeLimitAndChangesNothingMore
  PROPERTIES COST 10)
set_tests_properties(ServiceTest.AHangingScriptIsKilledAtTheTimeLimit PROPERTIES COST 5)
