// The signals that end velk from outside: SIGINT (Ctrl+C), SIGTERM (a
// session's end, kill, timeout) and SIGHUP (the terminal closed).
//
// Each still ends velk at once by its default action (the exit status says
// which signal; no save is written, and no dialog asks first), but only
// after the log is written: the records held while velk starts and the
// counts of repeated lines still open. A handler could do neither safely,
// so the signals are blocked in every thread and one thread of velk's own
// waits for them (sigwait), writes the log (for at most kEndSignalWait: a
// standard output nobody reads cannot keep velk from ending), and raises
// the signal again with its default action.
//
// A signal the process was started with ignored (nohup, a background job)
// stays ignored.
#pragma once

#include <chrono>

namespace velk {

inline constexpr std::chrono::milliseconds kEndSignalWait{2000};

// Called first in main, before any other thread starts (threads take the
// blocked signals from the thread that starts them).
void catch_end_signals();

}  // namespace velk
