// quorvel-sim's server: starting it, and each step of serving its connections: accepting,
// reading a request, answering it or its save, carrying out the faults that take the place of an
// answer, the deadlines, and closing.
#include "server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "exchange.h"
#include "ipc.h"
#include "log.h"
#include "turn_away.h"

namespace {

// At most this many clients are accepted per wake-up, so that however fast clients arrive the
// loop soon waits again: a signal is let in only there, and the deadlines are run after it.
constexpr std::size_t ACCEPTS_PER_WAKE = 32;

// Saves are named after the wall clock, which a 32-bit time_t wraps in January 2038, and the
// journal grows without limit, which a 32-bit off_t stops at 2 GiB. CMakeLists.txt asks for the
// 64-bit ones on 32-bit targets; this stops a build that did not get them.
static_assert(sizeof(time_t) >= 8, "time_t must hold dates after 2038 (_TIME_BITS=64)");
static_assert(sizeof(off_t) >= 8, "off_t must hold offsets past 2 GiB (_FILE_OFFSET_BITS=64)");

unsigned long long number_of(const Server* server, std::size_t slot) {
    return server->table.slots[slot].number;
}

// Closes a connection and frees its slot.
void drop(Server* server, std::size_t slot) {
    close(server->connections[slot].fd);
    table_free(&server->table, slot);
}

// The request that `slot`'s connection has sent so far.
std::string_view request_of(const Server* server, std::size_t slot) {
    const ServerConnection* connection = &server->connections[slot];
    return {connection->request, connection->request_length};
}

// Sends the reply and closes the connection.
void answer(Server* server, std::size_t slot, const Outgoing* reply) {
    exchange_send(&server->journal, server->connections[slot].fd, number_of(server, slot),
                  request_of(server, slot), reply);
    drop(server, slot);
}

// A failure reply with the request id the client is assumed to use.
void refuse(Server* server, std::size_t slot, const char* message) {
    Outgoing reply{.id = IPC_REQUEST_ID,
                   .ok = false,
                   .data = message,
                   .data_length = strlen(message),
                   .fault = nullptr};
    answer(server, slot, &reply);
}

// Stops taking connections: the clients already queued are answered, the socket is closed and
// its file removed.
void stop_listening(Server* server) {
    if (!server->table.listening) {
        return;
    }
    // The file goes first, so that the queue stops growing and a client told that Quorvel is
    // stopping finds no socket to come back to.
    listener_remove_path(&server->listener);
    turn_away_queued(&server->listener, &server->files, &server->table, &server->journal);
    listener_close(&server->listener);
    table_stop_listening(&server->table);
}

// After a rule's exit or crash the server goes away: an exit as stop does, removing its socket
// and letting the saves in progress finish; a crash at once, its socket left stale and its
// clients unanswered.
void go_away(Server* server, FaultKind kind) {
    log_message(LOG_INFO, "going away as a fault rule asks: %s", fault_kind_name(kind));
    server->state.stopping = true;
    if (kind == FAULT_EXIT) {
        stop_listening(server);
        return;
    }
    listener_abandon(&server->listener);
    table_stop_listening(&server->table);
    for (std::size_t i = 0; i < server->table.capacity; ++i) {
        TablePhase phase = server->table.slots[i].phase;
        if (phase == TABLE_FREE) {
            continue;
        }
        // A connection held open has its line already; the others get theirs now, unanswered:
        // the request so far, and the fault that was holding back its answer, if any.
        if (phase != TABLE_HOLDING) {
            exchange_journal(
                &server->journal, number_of(server, i), request_of(server, i), nullptr, 0,
                phase == TABLE_READING ? nullptr : server->connections[i].action.fault);
        }
        drop(server, i);
    }
}

// Answers `slot` with `reply`, or carries out the fault that takes the place of the answer:
// hang holds the connection open without a word, close closes it without one. An exit or a
// crash follows the answer.
void deliver(Server* server, std::size_t slot, const Outgoing* reply) {
    FaultKind kind = reply->fault != nullptr ? reply->fault->kind : FAULT_NONE;
    unsigned long long number = number_of(server, slot);
    if (kind == FAULT_HANG || kind == FAULT_CLOSE) {
        log_message(LOG_INFO, "[%llu] %s without an answer, as a fault rule asks", number,
                    kind == FAULT_HANG ? "held open" : "closed");
        exchange_journal(&server->journal, number, request_of(server, slot), nullptr, 0,
                         reply->fault);
        if (kind == FAULT_HANG) {
            table_hold(&server->table, slot);
        } else {
            drop(server, slot);
        }
        return;
    }
    answer(server, slot, reply);
    if (kind == FAULT_EXIT || kind == FAULT_CRASH) {
        go_away(server, kind);
    }
}

// Writes the file of the save that `slot` waits for and answers with its path, or with why it
// could not be written; or sends the reply that a delay held back. A save that a fault rule
// hangs or closes is never written, as when Quorvel dies in the middle of it.
void finish(Server* server, std::size_t slot) {
    const SimAction* action = &server->connections[slot].action;
    FaultKind kind = action->fault != nullptr ? action->fault->kind : FAULT_NONE;
    if (action->ends_session) {
        // After a stop the socket goes before the reply, so a client that has its answer
        // finds nobody listening any more.
        stop_listening(server);
    }
    Outgoing reply{.id = action->id,
                   .ok = action->ok,
                   .data = action->message_length != 0 ? action->message : nullptr,
                   .data_length = action->message_length,
                   .fault = action->fault};
    if (action->kind != SIM_ACTION_SAVE || kind == FAULT_HANG || kind == FAULT_CLOSE) {
        deliver(server, slot, &reply);
        return;
    }
    const SimSave* save = &action->save;
    const char* what = save->kind == SIM_SAVE_REPLAY ? "replay" : "recording";
    char path[PATH_MAX];
    bool saved = save_file_write(&server->files, save, path, sizeof(path));
    int error = errno;
    char message[sizeof(server->files.dir) + SIM_MESSAGE_SIZE];
    if (saved) {
        log_message(LOG_INFO, "[%llu] saved the %s as \"%s\"", number_of(server, slot), what, path);
        reply.data = save->reply_with_path ? path : nullptr;
        reply.data_length = save->reply_with_path ? strlen(path) : 0;
    } else {
        (void)snprintf(message, sizeof(message), "failed to save the %s in %s: %s", what,
                       server->files.dir, log_error_text(error));
        reply.ok = false;
        reply.data = message;
        reply.data_length = strlen(message);
    }
    deliver(server, slot, &reply);
}

// Sends the quick replies held back on request now: the command was carried out, and a stop
// does not wait out a delay of up to an hour for an answer that is ready.
void send_delayed(Server* server) {
    for (std::size_t i = 0; i < server->table.capacity; ++i) {
        if (server->table.slots[i].phase == TABLE_DELAYING) {
            log_message(LOG_INFO, "[%llu] the reply held back is sent now, as the server stops",
                        number_of(server, i));
            finish(server, i);
        }
    }
}

void handle_request(Server* server, std::size_t slot, std::size_t length, SimClock now) {
    ServerConnection* connection = &server->connections[slot];
    connection->request_length = length;
    std::string_view line(connection->request, length);
    exchange_log_request(number_of(server, slot), line);

    // The rules are consulted here, so that the request handling stays pure: the request is
    // counted by the command it names, and the rule that matches is handed to the handler.
    const FaultRule* rule = nullptr;
    if (server->faults.count != 0) {
        rule = fault_pick(&server->faults, fault_count(&server->faults, sim_request_command(line)));
    }
    SimAction* action = &connection->action;
    sim_handle_request(&server->state, line, now, rule, action);
    if (action->event != nullptr) {
        log_message(LOG_INFO, "[%llu] %s", number_of(server, slot), action->event);
    }
    if (action->fault != nullptr) {
        log_message(LOG_INFO, "[%llu] fault rule: %s", number_of(server, slot),
                    fault_kind_name(action->fault->kind));
    }
    if (action->kind == SIM_ACTION_SAVE) {
        table_start_save(&server->table, slot, action->save.due_ms);
        return;
    }
    // A reply held back, or a close that comes when the answer would have, waits for its time;
    // once the server stops it is sent at once, as a stop must not wait on it.
    if (action->reply_due_ms > now.monotonic_ms && server->table.listening) {
        table_start_delay(&server->table, slot, action->reply_due_ms);
        return;
    }
    finish(server, slot);
}

// Takes what one receive call brings. A positive count adds bytes and may complete the line,
// 0 is the client closing its side before its newline (the bytes so far are a cut-off request,
// refused; a client that only shut down its sending side still reads the refusal), -1 with
// EAGAIN or EINTR waits for the next poll, and any other -1 drops the connection.
void receive(Server* server, std::size_t slot, SimClock now) {
    ServerConnection* connection = &server->connections[slot];
    std::size_t length = server->table.slots[slot].length;
    char* end = connection->request + length;
    ssize_t n = recv(connection->fd, end, sizeof(connection->request) - length, 0);
    if (n == -1) {
        if (errno != EAGAIN && errno != EINTR) {
            log_message(LOG_WARNING, "[%llu] failed to receive the request: %s",
                        number_of(server, slot), log_error_text(errno));
            drop(server, slot);
        }
        return;
    }
    if (n == 0) {
        if (length == 0) {
            log_message(LOG_INFO, "[%llu] closed without a request (a status check)",
                        number_of(server, slot));
            exchange_journal(&server->journal, number_of(server, slot), {}, nullptr, 0, nullptr);
            drop(server, slot);
        } else {
            log_message(LOG_INFO, "[%llu] closed before the end of its request line",
                        number_of(server, slot));
            refuse(server, slot, "the request was cut off before its newline");
        }
        return;
    }
    // Only the new bytes can hold the first newline.
    std::size_t new_length = exchange_line_length(end, static_cast<std::size_t>(n));
    if (new_length < static_cast<std::size_t>(n)) {
        handle_request(server, slot, length + new_length, now);
        return;
    }
    table_received(&server->table, slot, static_cast<std::size_t>(n));
    length += static_cast<std::size_t>(n);
    connection->request_length = length;
    if (length == sizeof(connection->request)) {
        log_message(LOG_INFO, "[%llu] sent %zu bytes without a newline", number_of(server, slot),
                    length);
        refuse(server, slot, "the request is too large");
    }
}

// Frees `slot` for a client that waits: its connection gives way with a failure reply that
// says why. Its request may have arrived since the last poll, so it is read first; one that is
// then complete is served instead. Returns whether the connection gave way.
bool make_room(Server* server, std::size_t slot, SimClock now) {
    receive(server, slot, now);
    const TableSlot* entry = &server->table.slots[slot];
    if (entry->phase != TABLE_READING) {
        return false;
    }
    log_message(LOG_INFO, "[%llu] closed to make room for a new connection", entry->number);
    refuse(server, slot, table_give_way_reason(entry));
    return true;
}

// Accepts the clients that wait, each into a slot: a free one, or one whose connection first
// gives way to it. Nobody gives way unless a client waits, and nobody is accepted without a
// slot, so every connection accepted is read. Each newcomer is read at once: its request has
// usually arrived with it. A failed accept (descriptors ran short all the same, e.g. the limit
// was lowered while the server ran) rests accepting: the listener stays readable while the
// client waits, so polling it would spin.
void accept_waiting(Server* server, SimClock now) {
    bool waiting = true;  // the poll found the listener readable
    for (std::size_t accepted = 0; accepted < ACCEPTS_PER_WAKE && server->table.listening;) {
        TableRoom room = table_room(&server->table, waiting, now.monotonic_ms);
        if (room.slot == TABLE_NONE) {
            return;
        }
        if (room.gives_way && !make_room(server, room.slot, now)) {
            continue;  // its request was complete: the room is looked for again
        }
        int fd = -1;
        int error = listener_accept(&server->listener, &fd);
        if (error == EAGAIN) {
            return;
        }
        if (error != 0) {
            listener_warn_accept_failure(&server->listener, error, now.monotonic_ms);
            table_accept_failed(&server->table, now.monotonic_ms);
            return;
        }
        server->connections[room.slot].fd = fd;
        server->connections[room.slot].request_length = 0;
        (void)table_accept(&server->table, room.slot, now.monotonic_ms);
        ++accepted;
        receive(server, room.slot, now);
        waiting = listener_has_queued(&server->listener);
    }
}

// Answers the clients whose request timed out and the saves that are due.
void run_deadlines(Server* server, SimClock now) {
    for (std::size_t i = 0; i < server->table.capacity; ++i) {
        switch (table_due(&server->table.slots[i], now.monotonic_ms)) {
            case TABLE_DUE_SAVE:
            case TABLE_DUE_REPLY:
                finish(server, i);
                break;
            case TABLE_DUE_TIMED_OUT:
                refuse(server, i, "timed out waiting for the request");
                break;
            case TABLE_DUE_NOTHING:
                break;
        }
    }
}

// Answers every connection in `phase` with a failure reply.
void refuse_all(Server* server, TablePhase phase, const char* message) {
    for (std::size_t i = 0; i < server->table.capacity; ++i) {
        if (server->table.slots[i].phase == phase) {
            refuse(server, i, message);
        }
    }
}

}  // namespace

SimClock server_clock_now() {
    timespec monotonic{};
    timespec wall{};
    (void)clock_gettime(CLOCK_MONOTONIC, &monotonic);
    (void)clock_gettime(CLOCK_REALTIME, &wall);
    return {.monotonic_ms = monotonic.tv_sec * 1000 + monotonic.tv_nsec / 1000000,
            .wall_seconds = wall.tv_sec};
}

bool server_start(Server* server, const Options* options) {
    server->listener.fd = -1;
    server->files.spare_fd = -1;
    server->journal.fd = -1;
    SimClock now = server_clock_now();
    if (!save_file_open_dir(&server->files, options->output_dir)) {
        return false;
    }
    // The journal's descriptor is open before the free ones are counted, so that it is not
    // counted as one a connection could use.
    if (options->journal_path != nullptr &&
        !journal_open(&server->journal, options->journal_path, now.monotonic_ms)) {
        return false;
    }
    std::size_t capacity = listener_capacity(TABLE_MAX_SLOTS);
    if (capacity == 0 || !save_file_reserve(&server->files)) {
        save_file_release(&server->files);
        journal_close(&server->journal);
        return false;
    }
    if (!listener_open(&server->listener, options->socket_path)) {
        save_file_release(&server->files);
        journal_close(&server->journal);
        return false;
    }
    table_init(&server->table, capacity);
    server->faults = options->faults;
    server->timed = fault_timed_rule(&server->faults);
    server->exit_at_ms = server->timed != nullptr ? now.monotonic_ms + server->timed->after_ms : -1;
    server->state =
        sim_state_init(options->mode, options->save_ms, options->restart_replay_on_save, now);
    if (server->faults.count != 0) {
        log_message(LOG_INFO, "%zu fault rules in force", server->faults.count);
    }
    log_message(LOG_INFO,
                "listening on \"%s\" in %s mode; saves go to \"%s\" and take %" PRId64 ".%03" PRId64
                " s; restart-replay-on-save %s; up to %zu connections at once",
                options->socket_path, sim_mode_name(options->mode), server->files.dir,
                options->save_ms / 1000, options->save_ms % 1000,
                options->restart_replay_on_save ? "yes" : "no", server->table.capacity);
    return true;
}

std::size_t server_poll_set(Server* server, pollfd* fds, std::int64_t* wait_ms) {
    SimClock now = server_clock_now();
    std::size_t count = 0;
    server->listener_polled = table_accepting(&server->table, now.monotonic_ms);
    if (server->listener_polled) {
        fds[count] = {.fd = server->listener.fd, .events = POLLIN, .revents = 0};
        server->polled[count++] = TABLE_NONE;
    }
    for (std::size_t i = 0; i < server->table.capacity; ++i) {
        TablePhase phase = server->table.slots[i].phase;
        if (phase == TABLE_READING || phase == TABLE_HOLDING) {
            fds[count] = {.fd = server->connections[i].fd, .events = POLLIN, .revents = 0};
            server->polled[count++] = i;
        }
    }
    std::int64_t wake_ms = table_next_wake(&server->table, now.monotonic_ms);
    if (server->timed != nullptr && (wake_ms == -1 || server->exit_at_ms < wake_ms)) {
        wake_ms = server->exit_at_ms;
    }
    *wait_ms = wake_ms == -1 ? -1 : std::max<std::int64_t>(wake_ms - now.monotonic_ms, 0);
    return count;
}

void server_take_events(Server* server, const pollfd* fds, std::size_t count) {
    SimClock now = server_clock_now();
    // Reading first, and accepting only after it: a slot freed while reading must not be
    // mistaken for a newcomer placed in it.
    for (std::size_t i = server->listener_polled ? 1 : 0; i < count; ++i) {
        std::size_t slot = server->polled[i];
        if (fds[i].revents == 0) {
            continue;
        }
        if (server->table.slots[slot].phase == TABLE_READING) {
            receive(server, slot, now);
        } else if (server->table.slots[slot].phase == TABLE_HOLDING) {
            log_message(LOG_INFO, "[%llu] the client of a connection held open has gone",
                        number_of(server, slot));
            drop(server, slot);
        }
    }
    if (server->listener_polled && server->table.listening && fds[0].revents != 0) {
        accept_waiting(server, now);
    }
    run_deadlines(server, now);
    if (server->timed != nullptr && now.monotonic_ms >= server->exit_at_ms) {
        FaultKind kind = server->timed->kind;
        server->timed = nullptr;
        go_away(server, kind);
    }
}

void server_stop(Server* server) {
    server->state.stopping = true;
    stop_listening(server);
    send_delayed(server);
    refuse_all(server, TABLE_READING, SIM_STOPPING_MESSAGE);
}

void server_stop_at_once(Server* server) {
    server_stop(server);
    refuse_all(server, TABLE_SAVING, "Quorvel stopped before the save was written");
}

bool server_finished(Server* server) {
    // Once nobody new is taken, the replies held back go out: an exit rule, like a signal,
    // does not wait out a delay.
    if (!server->table.listening) {
        send_delayed(server);
    }
    if (server->table.listening || table_has_saves(&server->table)) {
        return false;
    }
    refuse_all(server, TABLE_READING, SIM_STOPPING_MESSAGE);
    return true;
}

// Closes what is still open: connections that were answered on the way out, the listener and
// the spare descriptor.
void server_close(Server* server) {
    for (std::size_t i = 0; i < server->table.capacity; ++i) {
        if (server->table.slots[i].phase != TABLE_FREE) {
            drop(server, i);
        }
    }
    listener_close(&server->listener);
    save_file_release(&server->files);
    journal_close(&server->journal);
}
