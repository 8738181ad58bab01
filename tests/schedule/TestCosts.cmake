# The usual run times in seconds of the tests that take 20 or more, from a
# release run of the whole suite eight at a time. CTest starts tests by these
# costs, longest first; without them a fresh build tree (CI's) runs tests in
# the order they are defined, and the long program tests, defined last, ran
# alone at the end while the other places stood idle. Only the order
# depends on these figures: a name that no longer matches is ignored, and a
# new long test belongs here.
set_tests_properties([=[policyd_program]=] PROPERTIES COST 276)
set_tests_properties([=[panelsim_bounds]=] PROPERTIES COST 172)
set_tests_properties([=[policyd_config]=] PROPERTIES COST 159)
set_tests_properties([=[backup_program]=] PROPERTIES COST 154)
set_tests_properties([=[install_tree]=] PROPERTIES COST 154)
set_tests_properties([=[panelsim_hostcmds]=] PROPERTIES COST 113)
set_tests_properties([=[panelsim_agent]=] PROPERTIES COST 105)
set_tests_properties([=[panelsim_services]=] PROPERTIES COST 104)
set_tests_properties([=[logparse_real_postfix]=] PROPERTIES COST 100)
set_tests_properties([=[RootStoragePeer.ASlowFileCostsOnlyItsOwnersShareOfRootsBackup]=] PROPERTIES COST 96)
set_tests_properties([=[JobsPeer.InAPrivateMountNamespace]=] PROPERTIES COST 81)
set_tests_properties([=[HostileClientPeerTest.ClientThatNeverReadsBigAnswersStaysBounded]=] PROPERTIES COST 70)
set_tests_properties([=[panelsim_commands]=] PROPERTIES COST 68)
set_tests_properties([=[MariadbRetry.StoppedServerGivesSixRetryLinesThenTheLibraryMessage]=] PROPERTIES COST 65)
set_tests_properties([=[RootStoragePeer.HerTreeCostsOnlyHerPartOfRootsBackupOfTheirBase]=] PROPERTIES COST 64)
set_tests_properties([=[SshRepoPeer.WhatRootRestoresFromHerRepositoryLandsAsTheTargetOwnersOrNotAtAll]=] PROPERTIES COST 60)
set_tests_properties([=[panelsim_files]=] PROPERTIES COST 59)
set_tests_properties([=[panelsim_live]=] PROPERTIES COST 59)
set_tests_properties([=[panelsim_sshkeys]=] PROPERTIES COST 58)
set_tests_properties([=[panelsim_cronquota]=] PROPERTIES COST 55)
set_tests_properties([=[panelsim_dns]=] PROPERTIES COST 51)
set_tests_properties([=[panelsim_webterm]=] PROPERTIES COST 50)
set_tests_properties([=[RootStoragePeer.HerStalledFilesAnywhereCostOnlyHerEntriesOnce]=] PROPERTIES COST 46)
set_tests_properties([=[RootStoragePeer.AFileSystemSheMountsOnceTheToolStartsIsNeverRead]=] PROPERTIES COST 45)
set_tests_properties([=[HostileClientPeerTest.QueuedWebsocketMessagesInFlightAreBounded]=] PROPERTIES COST 44)
set_tests_properties([=[panelsim_cli]=] PROPERTIES COST 43)
set_tests_properties([=[SshRepoPeer.HerRepeatedBytesRestoredByRootStopAtTheRoomLeft]=] PROPERTIES COST 41)
set_tests_properties([=[SshRepoPeer.KeyLoginsWorkUntilTheHostKeyChanges]=] PROPERTIES COST 40)
set_tests_properties([=[SshRepoPeer.RoundTripsOverIPv6]=] PROPERTIES COST 39)
set_tests_properties([=[ProcessStormTest.EightThreadsStartingChildrenWhileFourLogAllComplete]=] PROPERTIES COST 35)
set_tests_properties([=[SshRepoPeer.RootBorgRestoreFromHerRepositoryBringsNoSetId]=] PROPERTIES COST 34)
set_tests_properties([=[RootStoragePeer.RootsOwnLinkOutOfTheBaseIsFollowedAndOthersAreRefused]=] PROPERTIES COST 32)
set_tests_properties([=[StallWatchMountPeer.AFileOnHerMountIsChargedToHerWhateverHerDaemonSays]=] PROPERTIES COST 32)
set_tests_properties([=[panelsim_databases]=] PROPERTIES COST 28)
set_tests_properties([=[SshRepoPeer.ARootRestoreLeavesRootsKnownHostsAndBorgBaseAsTheyWere]=] PROPERTIES COST 26)
set_tests_properties([=[FileTransferClientTest.DownloadToSlowReaderArrivesWholeWithoutStatus]=] PROPERTIES COST 23)
set_tests_properties([=[QvLuaChildrenTest.ExecuteAndPopenKeepTheirStatusWhileTheLoopReaps]=] PROPERTIES COST 23)
set_tests_properties([=[RootRestorePeer.ACustomersDirectorySwappedForALinkAsTheToolStartsLeadsNowhere]=] PROPERTIES COST 22)
set_tests_properties([=[RootRestorePeer.ACustomersMountPointStagesInTheTarget]=] PROPERTIES COST 22)
set_tests_properties([=[RootRestorePeer.InARootStickyLandingHerEntriesStayHers]=] PROPERTIES COST 20)

# Both start postfix instances of their own as root; with the long tests
# first they ran side by side, and policyd's mail submission check failed
# once (sendmail refused its user) while the other's postfix was up.
set_tests_properties([=[logparse_real_postfix]=] [=[policyd_program]=] PROPERTIES RESOURCE_LOCK postfix)
