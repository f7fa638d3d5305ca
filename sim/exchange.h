// quorvel-sim's record of each exchange with a client: the request logged as received, and the
// reply line formatted, spoilt as its fault asks, logged, journalled and sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fault.h"
#include "journal.h"

/// A reply line about to go out: its id, result and data (null for none), and the fault that
/// spoils it (null for none).
struct Outgoing {
    std::int64_t id;
    bool ok;
    const char* data;
    std::size_t data_length;
    const FaultRule* fault;
};

/// The length of the line that starts at `start`: up to its newline, or all `size` bytes when
/// they hold none.
std::size_t exchange_line_length(const char* start, std::size_t size);

/// Logs the request line of connection `number`, its bytes made printable.
void exchange_log_request(unsigned long long number, std::string_view line);

/// Writes the journal line of connection `number`, if a journal is kept: its request as
/// received, the reply as sent (null for none) and the fault applied (null for none), at the
/// time since the journal's start.
void exchange_journal(Journal* journal, unsigned long long number, std::string_view request,
                      const char* reply, std::size_t reply_length, const FaultRule* fault);

/// Sends `reply` to connection `number` on the non-blocking socket `fd`, spoilt as its fault
/// asks, after logging and journalling it. A reply is far smaller than a socket's send buffer,
/// so one send normally takes it whole; a full buffer (a client that doesn't read) or a client
/// that has gone gives up with a warning, as the server never waits on one.
void exchange_send(Journal* journal, int fd, unsigned long long number, std::string_view request,
                   const Outgoing* reply);
