// quorvel-sim's connection table: which slot a newcomer gets, which connection gives way when
// every slot is taken and a client waits, when to accept, and when the server must next wake up.
// Its fields change only through the table_ functions.
#pragma once

#include <cstddef>
#include <cstdint>

/// Most connections the table holds; the descriptor limit decides how many of them are used.
inline constexpr std::size_t TABLE_MAX_SLOTS = 1024;
/// The index that names no slot.
inline constexpr std::size_t TABLE_NONE = SIZE_MAX;
/// A client that doesn't complete its request line in this time is answered with an error.
inline constexpr std::int64_t TABLE_REQUEST_TIMEOUT_MS = std::int64_t{10} * 1000;
/// A new connection keeps its slot at least this long, so a client that connects and then
/// writes its request can't be made to give way in between, however fast others arrive.
inline constexpr std::int64_t TABLE_GRACE_MS = 100;
/// After accept fails for want of descriptors, with nobody to give way, the listener rests
/// until a connection ends or this time has passed.
inline constexpr std::int64_t TABLE_ACCEPT_RETRY_MS = 1000;

/// What a slot holds.
enum TablePhase : std::uint32_t {
    TABLE_FREE = 0,      // nothing
    TABLE_READING = 1,   // a connection whose request line is not complete yet
    TABLE_SAVING = 2,    // a connection answered at its deadline, once its save is written
    TABLE_HOLDING = 3,   // a connection never answered on request; closed when its client goes
    TABLE_DELAYING = 4,  // a connection whose quick reply is held back on request until its
                         // deadline, or until the server stops
};

/// One connection as the policy sees it.
struct TableSlot {
    TablePhase phase;
    unsigned long long number;  // 1 for the first connection accepted; names it in the log
    std::int64_t accepted_ms;   // monotonic time of its acceptance
    std::int64_t deadline_ms;   // reading: the end of its time to send; saving: the save's due time
    std::size_t length;         // reading: the request bytes received so far
};

/// The connections being served and the state of accepting.
struct Table {
    std::size_t capacity;                 // slots in use, 1 to TABLE_MAX_SLOTS
    bool listening;                       // new connections are taken
    std::int64_t accept_paused_until_ms;  // 0 unless accepting rests after a failure
    unsigned long long accepted;          // connections accepted so far
    TableSlot slots[TABLE_MAX_SLOTS];
};

/// What is due for a slot at a given time.
enum TableDue : std::uint32_t {
    TABLE_DUE_NOTHING = 0,    // free, or its deadline is still ahead
    TABLE_DUE_TIMED_OUT = 1,  // reading: the request did not complete in time
    TABLE_DUE_SAVE = 2,       // saving: the file is to be written and the client answered
    TABLE_DUE_REPLY = 3,      // delaying: the reply held back is to be sent
};

/// Where a client that waits in the listener's queue goes.
struct TableRoom {
    std::size_t slot;  // the slot it is accepted into, TABLE_NONE when it must go on waiting
    bool gives_way;    // the connection in `slot` is first answered and closed to make room
};

/// Empties `*table` and sets its capacity (clamped to 1 to TABLE_MAX_SLOTS); it listens.
void table_init(Table* table, std::size_t capacity);

/// Returns the first free slot, or TABLE_NONE when every slot is taken.
std::size_t table_free_slot(const Table* table);

/// Returns the connection that gives way to a newcomer when every slot is taken: among those
/// still reading that are past their grace, the ones that have sent nothing first, then the
/// one accepted first. Returns TABLE_NONE when none may give way (saves are never cut short).
std::size_t table_give_way(const Table* table, std::int64_t now_ms);

/// Returns the room for a client, if `client_waiting`: the first free slot, or else the slot of
/// the connection that gives way to it (table_give_way). Nobody gives way when no client waits,
/// and nobody is accepted without a slot: {TABLE_NONE, false} when there is none to be had.
TableRoom table_room(const Table* table, bool client_waiting, std::int64_t now_ms);

/// Returns the failure text a connection that gives way is answered with.
const char* table_give_way_reason(const TableSlot* slot);

/// Returns whether the listener is to be polled: it listens, accepting doesn't rest, and a
/// newcomer would get a slot, free or given up.
bool table_accepting(const Table* table, std::int64_t now_ms);

/// Puts a newly accepted connection in the free slot `slot`: reading, with its request
/// deadline. Returns its number.
unsigned long long table_accept(Table* table, std::size_t slot, std::int64_t now_ms);

/// Adds `count` request bytes received on the reading connection in `slot`.
void table_received(Table* table, std::size_t slot, std::size_t count);

/// Counts a connection accepted only to be turned away at once, outside the table, as the
/// listener closes. Returns its number.
unsigned long long table_count_turned_away(Table* table);

/// Marks `slot` as waiting for a save that is due at `due_ms`.
void table_start_save(Table* table, std::size_t slot, std::int64_t due_ms);

/// Marks `slot` as holding back its reply until `due_ms`.
void table_start_delay(Table* table, std::size_t slot, std::int64_t due_ms);

/// Marks `slot` as held without an answer and without a deadline. It never gives way.
void table_hold(Table* table, std::size_t slot);

/// Frees `slot`. A descriptor has been freed with it, so accepting no longer rests.
void table_free(Table* table, std::size_t slot);

/// Stops taking new connections, for good.
void table_stop_listening(Table* table);

/// Records a failed accept that nobody could give way to: accepting rests for a while, or
/// until the first reader's grace ends, when it may give way.
void table_accept_failed(Table* table, std::int64_t now_ms);

/// Returns what is due for `slot` at `now_ms`.
TableDue table_due(const TableSlot* slot, std::int64_t now_ms);

/// Returns whether a save, or a reply held back, is in progress.
bool table_has_saves(const Table* table);

/// Returns the monotonic time at which the server must next look at the table: the nearest
/// request deadline or save, the end of a rest in accepting, or, while every slot is taken by
/// connections still in their grace, the end of the first grace. Returns -1 when nothing is due.
std::int64_t table_next_wake(const Table* table, std::int64_t now_ms);
