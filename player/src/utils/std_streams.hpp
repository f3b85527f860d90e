// velk's own lines on standard output and standard error, and the three
// descriptors they stand on.
//
// A line velk prints is never what ends it: a write that fails (standard
// error on a full disk, a pipe whose reader left) is dropped, so an error
// line cannot stop the save that follows it nor change the exit status.
// fmt::print throws on such a failure and a closed pipe raises SIGPIPE,
// whose default action ends the process.
#pragma once

#include <string_view>

namespace velk {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, and
// ignores SIGPIPE. Started with its output closed (`velk >&- 2>&-`, a
// detached start), the next file velk opened would take descriptor 1 or 2
// and receive the log: a save file would hold log lines. Called first in
// main, before anything opens a file.
void prepare_standard_streams();

// Writes `text` whole to the descriptor, through short writes and signals;
// false when the write failed (the rest is dropped).
bool write_all(int fd, std::string_view text);

// `text` and a line break on standard error, in one write (stdio's buffered
// standard error is flushed first, so lines keep their order).
void print_error_line(std::string_view text);

}  // namespace velk
