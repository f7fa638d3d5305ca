// quorvel-sim's journal: one JSON line per connection, appended to a regular file, each line
// written whole or not at all, and the server never blocked on it.
#pragma once

#include <cstddef>
#include <cstdint>

/// The journal a server keeps, or none.
struct Journal {
    int fd;                   // -1 when no journal is kept
    std::int64_t start_ms;    // the lines' times count from this monotonic time
    unsigned long long lost;  // lines left out because they could not be written whole
};

/// Opens the journal at `path` for appending, creating it owner-only. Only a regular file is
/// taken: a FIFO, a terminal or any other device could block the server or take a line in
/// pieces. Logs why and returns false, with nothing left open, when it can't be used. The
/// open itself never waits (a FIFO without a reader is refused at once).
bool journal_open(Journal* journal, const char* path, std::int64_t start_ms);

/// Appends the `length` bytes of `line`, its newline included. A line that can't be written
/// whole (a full disk, the file size limit) is taken back out, so that the next line starts
/// on a line of its own; the first loss is logged as a warning, the later ones are counted.
void journal_write(Journal* journal, const char* line, std::size_t length);

/// Closes the journal, if one is kept.
void journal_close(Journal* journal);
