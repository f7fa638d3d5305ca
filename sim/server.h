// quorvel-sim's server: starting it, and each step of serving its connections: accepting,
// reading a request, answering it or its save, the deadlines, and closing.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>

#include "fault.h"
#include "journal.h"
#include "listener.h"
#include "options.h"
#include "save_file.h"
#include "sim.h"
#include "table.h"

/// What the server keeps for a connection besides its slot in the table, at the same index.
struct ServerConnection {
    int fd;
    char request[SIM_REQUEST_BUFFER_SIZE];
    std::size_t request_length;  // the request so far, or its line once complete
    SimAction action;            // the answer decided, while it waits for its time
};

/// The server: the recorder, its socket, its saved files and its connections.
struct Server {
    SimState state;
    Listener listener;
    SaveFiles files;
    Table table;
    ServerConnection connections[TABLE_MAX_SLOTS];
    FaultTable faults;        // the rules in force
    const FaultRule* timed;   // the timed rule still to come, or null
    std::int64_t exit_at_ms;  // when it comes
    Journal journal;          // the journal kept, if any
    // The last poll set: whether the listener is its first entry, and the slot of each other.
    bool listener_polled;
    std::size_t polled[TABLE_MAX_SLOTS + 1];
};

/// Room a poll set needs: the listener and every connection.
inline constexpr std::size_t SERVER_POLL_SIZE = TABLE_MAX_SLOTS + 1;

/// Returns both clocks now.
SimClock server_clock_now();

/// Resolves the output folder, sizes the table from the descriptors, keeps the spare for saves
/// and opens the socket. Logs why and returns false, with nothing left open, when the server
/// can't start.
bool server_start(Server* server, const Options* options);

/// Fills `fds` (room for SERVER_POLL_SIZE) with what the server waits on now, and `*wait_ms`
/// with how long it may wait at most: -1 for no limit. Returns how many entries it filled.
std::size_t server_poll_set(Server* server, pollfd* fds, std::int64_t* wait_ms);

/// Serves what the poll found ready in the set server_poll_set filled: the requests that
/// arrived, then a bounded number of the clients waiting on the listener, then the deadlines
/// that are due. The wait may also have ended early, on a signal.
void server_take_events(Server* server, const pollfd* fds, std::size_t count);

/// Stops on a first signal: the recorder stops, the socket file is removed, the clients still
/// queued and those whose request is not complete are told that Quorvel is stopping, and the
/// replies held back by a delay are sent. The saves in progress still finish.
void server_stop(Server* server);

/// Stops as server_stop does, and answers the saves in progress with a failure too.
void server_stop_at_once(Server* server);

/// Returns whether the server is done: it no longer listens and no save is in progress. Once
/// it no longer listens, the replies held back by a delay are sent; once it is done, the
/// clients whose request is not complete are told that Quorvel is stopping.
bool server_finished(Server* server);

/// Closes what is still open: the connections, the listener and the spare descriptor.
void server_close(Server* server);
