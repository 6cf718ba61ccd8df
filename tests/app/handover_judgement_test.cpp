// What the old version concludes from what it saw of the new one: a pure function, every row of it.

#include <gtest/gtest.h>

#include <csignal>

#include "app/update_handover.h"

namespace korvanta {
namespace {

using Kind = HandoverObservation::Kind;
using Other = HandoverObservation::Other;

// A text comes only with Fails; Works and Unjudged leave it empty. An exit status of 0 counts as
// working and 1 as failing, while SIGTERM and SIGHUP say nothing about the new version, because
// something outside asked it to end.
TEST(HandoverJudgement, EveryObservationHasItsVerdict) {
  struct Row {
    const char* what;
    // The fields are the kind, a number, an error text and the origin of the other instance; those
    // left out keep their defaults. The number is an exit status for Exited and a signal for
    // Signalled, so its meaning depends on the kind.
    HandoverObservation seen;
    HandoverVerdict verdict;
    const char* text;  // what a person reads, for a failure
  };
  // For AnotherInstance the status is 75 in all three rows and the origin alone decides: running
  // from the new bundle is Works, while ended or from elsewhere is Fails, each with its own text.
  const Row rows[] = {
      {"said it is ready", {Kind::Ready}, HandoverVerdict::Works, ""},
      {"still ran at the limit without a word", {Kind::StillRunning}, HandoverVerdict::Works, ""},
      {"a person closed it", {Kind::Exited, 0}, HandoverVerdict::Works, ""},
      {"ended with a status", {Kind::Exited, 1}, HandoverVerdict::Fails,
       "The new version 0.2.2 ended with exit status 1 while it started"},
      {"crashed", {Kind::Signalled, SIGSEGV}, HandoverVerdict::Fails,
       "The new version 0.2.2 was ended by signal 11 (Segmentation fault) while it started"},
      {"killed", {Kind::Signalled, SIGKILL}, HandoverVerdict::Fails,
       "The new version 0.2.2 was ended by signal 9 (Killed) while it started"},
      {"asked to end (a logout)", {Kind::Signalled, SIGTERM}, HandoverVerdict::Unjudged, ""},
      {"hung up on", {Kind::Signalled, SIGHUP}, HandoverVerdict::Unjudged, ""},
      {"not started", {Kind::NotStarted, 0, "Exec format error (os error 8)"}, HandoverVerdict::Fails,
       "The new version 0.2.2 could not be started: Exec format error (os error 8)"},
      {"a start without a process", {Kind::NoProcess}, HandoverVerdict::Fails,
       "The new version 0.2.2 could not be started: its program was not found"},
      {"another instance, the new version, runs", {Kind::AnotherInstance, 75, "", Other::FromNewBundleRunning},
       HandoverVerdict::Works, ""},
      {"another instance, the new version, ended", {Kind::AnotherInstance, 75, "", Other::FromNewBundleEnded},
       HandoverVerdict::Fails, "The new version 0.2.2 ended while it started"},
      {"another instance, from elsewhere", {Kind::AnotherInstance, 75, "", Other::Elsewhere}, HandoverVerdict::Fails,
       "The new version 0.2.2 did not start: another copy of the program was running"},
      {"this process asked to end first", {Kind::Interrupted}, HandoverVerdict::Unjudged, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The version goes into the text and does not affect the verdict.
    const auto judged = judge_handover(row.seen, "0.2.2");
    EXPECT_EQ(judged.verdict, row.verdict);
    EXPECT_EQ(judged.what_happened, row.text);
  }
}

}  // namespace
}  // namespace korvanta
