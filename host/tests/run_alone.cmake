# Read by ctest after the discovered tests. Most tests wait on timers and run side by side
# (ctest -j); these make load of their own while they bound how long the host may take to
# answer, so that any other test beside them would measure the other's load, not the host.
set_tests_properties(
  # 66 clients send 128 MiB each while a "get" must be answered within 100 ms.
  RequestLimitsTest.FloodsOfExtensionsAndTrailersLeaveTheHostSmallAndServing
  PROPERTIES RUN_SERIAL ON)
