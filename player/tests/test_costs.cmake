# Read by ctest after the tests of this folder are discovered. First the
# longest tests, with about the seconds each takes (the sanitizer build's, on 8 cores),
# so that a parallel run starts them first and no long test is left to run
# alone at the end. Other process tests cost 10, unit tests nothing (or their
# timings from an earlier run in the same build folder). A name that no test
# has any more is passed over.
set_tests_properties(MovieProcess.MpegTimesTrustNoSingleStampInAProgramStream PROPERTIES COST 160)
set_tests_properties(MoviePlayTest.StoppingAndReplacingMoviesMidPlayLeavesNothingBehind PROPERTIES COST 120)
set_tests_properties(MovieProcess.MpegTimesTrustNoSingleStampInATransportStream PROPERTIES COST 120)
set_tests_properties(StandardStreams.ClosedOutputsNeverLandInASaveFile PROPERTIES COST 95)
set_tests_properties(MovieProcess.LongStepsOfEachKindPlayForTheirTime PROPERTIES COST 80)
set_tests_properties(MovieProcess.ScriptPlaysEachMovieAndResumesAfterIt PROPERTIES COST 65)
set_tests_properties(MovieProcess.MovieTimesFollowTheStreamsOwnClock PROPERTIES COST 65)
set_tests_properties(SoundFeed.ASoundStartedAmongLoopedEffectsIsHeardWithinASecond PROPERTIES COST 60)
set_tests_properties(LogStorm.EveryDistinctLineIsWrittenAndTheStormsLogStaysSmall PROPERTIES COST 85)
set_tests_properties(SoundFeed.ASteadyBgmKeepsItsSoundThroughARestartStorm PROPERTIES COST 40)
set_tests_properties(FirstRunMessages.ADisplayThatAnswersLateIsWaitedFor PROPERTIES COST 35)
set_tests_properties(WaveCapture.ASoundWhoseDecoderStartsLateHasNoGapInItsFirstSecond PROPERTIES COST 30)
set_tests_properties(MovieProcess.MovieStopEndsEachMovieEarlyWithoutAFault PROPERTIES COST 30)
set_tests_properties(AudioStorm.ThirtyTwoSlotsRestartedEveryStepStayBounded PROPERTIES COST 25)
set_tests_properties(FirstRunMessages.ADisplayThatNeverAnswersWholeEndsVelkAfterItsBound PROPERTIES COST 25)
set_tests_properties(LogStorm.ABoundedSetOfDistinctLinesIsWrittenWhole PROPERTIES COST 25)
set_tests_properties(HeldLog.ASignalWhileTheDisplayKeepsVelkWaitingWritesTheHeldRecords PROPERTIES COST 20)
set_tests_properties(SoundFeed.OutputAndDeviceThreadsAreRaisedAtEveryLogLevel PROPERTIES COST 20)

# The tests that time how soon a play is heard against a 50 ms aim run alone:
# beside a dozen other runs of velk on a CI machine of two cores, the output's
# own thread waits for the CPU longer than the aim, which they measure but
# which says nothing of velk. They still run again a run that such a wait
# spoiled.
set_tests_properties(SoundMomentProcess.AClickAtTheStartOfALongStepIsHeardWhenPlayed
  SoundMomentProcess.AMusicChangeInOneStepCrossFades SoundMomentProcess.AMoviesSoundStartsWithTheMovieInALongStep
  PROPERTIES RUN_SERIAL TRUE)
