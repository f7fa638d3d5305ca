// quorvel-sim's server: starting it, and each step of serving its connections: accepting,
// reading a request, answering it or its save, the deadlines, and closing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "listener.h"
#include "options.h"
#include "save_file.h"
#include "sim.h"
#include "table.h"

/// What the server keeps for a connection besides its slot in the table, at the same index.
struct Connection {
    int fd;
    char request[SIM_REQUEST_BUFFER_SIZE];  // the slot's length says how much is held
    std::int64_t id;                        // what the reply to a save carries
    SimSave save;
    bool ends_session;
};

/// The server: the recorder, its socket, its saved files and its connections.
struct Server {
    SimState state;
    Listener listener;
    SaveFiles files;
    Table table;
    Connection connections[TABLE_MAX_SLOTS];
};

/// Returns both clocks now.
SimClock server_clock_now();

/// Resolves the output folder, sizes the table from the descriptors, keeps the spare for saves
/// and opens the socket. Logs why and returns false when the server can't start.
bool server_start(Server* server, const Options* options);

/// Reads what has arrived on the reading connection in `slot`, and handles its request once
/// its line is complete.
void server_receive(Server* server, std::size_t slot, SimClock now);

/// Accepts the clients that wait on the listener, each into a slot: a free one, or one whose
/// connection first gives way to it.
void server_accept(Server* server, SimClock now);

/// Stops taking connections: the clients already queued are answered, the socket is closed and
/// its file removed. Does nothing once done.
void server_stop_listening(Server* server);

/// Answers the clients whose request timed out and the saves that are due.
void server_run_deadlines(Server* server, SimClock now);

/// Answers every connection in `phase` with a failure reply `message`.
void server_refuse_all(Server* server, TablePhase phase, const char* message);

/// Closes what is still open: the connections, the listener and the spare descriptor.
void server_close(Server* server);
