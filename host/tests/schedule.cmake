# Read by ctest after the discovered tests, to schedule them under ctest -j. Most tests wait on
# timers and run side by side.

# Ordered by COST, highest first, which ctest uses until it has measured times of its own in the
# build folder (as in every fresh clone). The tests that run alone come first, before the long
# waits begin (ctest would run them after those otherwise); then the longest waits (COST about
# their seconds), so that the short tests fill the time beside them.

# This one makes load of its own while it bounds how long the host may take to answer, so any
# other test beside it would measure the other's load, not the host: it runs alone.
set_tests_properties(
  # 66 clients send 128 MiB each while a "get" must be answered within 100 ms.
  RequestLimitsTest.FloodsOfExtensionsAndTrailersLeaveTheHostSmallAndServing
  PROPERTIES RUN_SERIAL ON COST 1000)

set_tests_properties(TlsHostTest.TestsslFindsNoOldProtocolNoCbcSuiteAndNoVulnerability
  PROPERTIES COST 18)
set_tests_properties(BusyModuleTest.AWriterWaitingBehindAHungGetIsAnswered503 PROPERTIES COST 12)
set_tests_properties(BusyModuleTest.AHangingServiceScriptHoldsUpOnlyItsModule
  HostileTest.SlowClientsAreCutOffAtTheHeadersTimeWhileOthersAreServed PROPERTIES COST 15)
set_tests_properties(BusyModuleTest.ACallThatWaitsOver10SecondsIsAnswered503
  HostileTest.IdleConnectionsCostNoThreadAndAreClosedAfterTheirTime
  HostileTest.ASlowBodyIsCutOffWhileOthersAreServed
  TlsHostTest.AClientThatNeverFinishesTheHandshakeIsClosedByTheDeadline PROPERTIES COST 10)
