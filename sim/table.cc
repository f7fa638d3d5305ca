// quorvel-sim's connection table: which slot a newcomer gets, which connection gives way when
// every slot is taken and a client waits, when to accept, and when the server must next wake up.
#include "table.h"

#include <algorithm>

namespace {

bool is_silent(const TableSlot* slot) {
    return slot->length == 0;
}

// Whether `a` gives way before `b`: a silent connection before one that has sent part of its
// request, then the one that has waited longest for its request to complete.
bool gives_way_before(const TableSlot* a, const TableSlot* b) {
    // Both tests must agree before the numbers are compared, so a silent newcomer gives way before
    // an older client that has sent even one byte.
    if (is_silent(a) != is_silent(b)) {
        return is_silent(a);
    }
    // Numbers come from a counter that only grows, so the smaller one was accepted earlier and two
    // connections never tie.
    return a->number < b->number;
}

bool in_grace(const TableSlot* slot, std::int64_t now_ms) {
    // A connection accepted at 1000 is in its grace through 1099 and out of it at 1100, the very
    // time first_grace_end gives, so a wake-up at that time finds it ready to give way.
    return now_ms - slot->accepted_ms < TABLE_GRACE_MS;
}

bool accept_rests(const Table* table, std::int64_t now_ms) {
    // A rest that has run out needs no clearing: the field may keep a past time, which counts as
    // no rest.
    return table->accept_paused_until_ms != 0 && now_ms < table->accept_paused_until_ms;
}

// The end of the first grace among the reading connections, or -1 if none is reading.
std::int64_t first_grace_end(const Table* table) {
    std::int64_t first = -1;
    for (std::size_t i = 0; i < table->capacity; ++i) {
        const TableSlot* slot = &table->slots[i];
        // Readers already past their grace count too, so the result can lie before the present;
        // callers must allow for that.
        if (slot->phase == TABLE_READING &&
            (first == -1 || slot->accepted_ms + TABLE_GRACE_MS < first)) {
            first = slot->accepted_ms + TABLE_GRACE_MS;
        }
    }
    return first;
}

}  // namespace

// A capacity of 0 becomes 1 and one of 5000 becomes 1024. The empty initializer zeroes the slots,
// which makes each one TABLE_FREE.
void table_init(Table* table, std::size_t capacity) {
    *table = {.capacity = std::clamp<std::size_t>(capacity, 1, TABLE_MAX_SLOTS),
              .listening = true,
              .accept_paused_until_ms = 0,
              .accepted = 0,
              .slots = {}};
}

std::size_t table_free_slot(const Table* table) {
    for (std::size_t i = 0; i < table->capacity; ++i) {
        if (table->slots[i].phase == TABLE_FREE) {
            return i;
        }
    }
    return TABLE_NONE;
}

std::size_t table_give_way(const Table* table, std::int64_t now_ms) {
    std::size_t chosen = TABLE_NONE;
    for (std::size_t i = 0; i < table->capacity; ++i) {
        const TableSlot* slot = &table->slots[i];
        if (slot->phase != TABLE_READING || in_grace(slot, now_ms)) {
            continue;
        }
        // With readers 3 (20 bytes), 5 and 7 (both silent) past their grace, 5 is chosen: it beats
        // 3 by its silence and 7 by its number.
        if (chosen == TABLE_NONE || gives_way_before(slot, &table->slots[chosen])) {
            chosen = i;
        }
    }
    return chosen;
}

// Only decides and changes nothing: when `gives_way` is set, the slot still holds the old
// connection.
TableRoom table_room(const Table* table, bool client_waiting, std::int64_t now_ms) {
    if (!client_waiting) {
        return {.slot = TABLE_NONE, .gives_way = false};
    }
    std::size_t slot = table_free_slot(table);
    if (slot != TABLE_NONE) {
        return {.slot = slot, .gives_way = false};
    }
    slot = table_give_way(table, now_ms);
    return {.slot = slot, .gives_way = slot != TABLE_NONE};
}

// Judges by the slot's length, so it must be called before table_accept reuses the slot and resets
// that to 0.
const char* table_give_way_reason(const TableSlot* slot) {
    return is_silent(slot) ? "too many connections; this one had sent nothing"
                           : "too many connections; this one had not completed its request";
}

bool table_accepting(const Table* table, std::int64_t now_ms) {
    return table->listening && !accept_rests(table, now_ms) &&
           (table_free_slot(table) != TABLE_NONE || table_give_way(table, now_ms) != TABLE_NONE);
}

unsigned long long table_accept(Table* table, std::size_t slot, std::int64_t now_ms) {
    // Assigning the whole slot clears what its last connection left, above all its length. `slot`
    // must be a real index, not TABLE_NONE.
    table->slots[slot] = {.phase = TABLE_READING,
                          .number = ++table->accepted,
                          .accepted_ms = now_ms,
                          .deadline_ms = now_ms + TABLE_REQUEST_TIMEOUT_MS,
                          .length = 0};
    return table->accepted;
}

void table_received(Table* table, std::size_t slot, std::size_t count) {
    table->slots[slot].length += count;
}

unsigned long long table_count_turned_away(Table* table) {
    // Shares the counter with table_accept, so a number is never given out twice.
    return ++table->accepted;
}

void table_start_save(Table* table, std::size_t slot, std::int64_t due_ms) {
    table->slots[slot].phase = TABLE_SAVING;
    // Replaces the request deadline, which no longer applies once the phase has changed.
    table->slots[slot].deadline_ms = due_ms;
}

void table_start_delay(Table* table, std::size_t slot, std::int64_t due_ms) {
    table->slots[slot].phase = TABLE_DELAYING;
    table->slots[slot].deadline_ms = due_ms;
}

void table_hold(Table* table, std::size_t slot) {
    table->slots[slot].phase = TABLE_HOLDING;
    // No time is meant by -1, so code that reads deadlines must check for this phase first, as
    // table_due does.
    table->slots[slot].deadline_ms = -1;
}

void table_free(Table* table, std::size_t slot) {
    // The other fields keep their old values until table_accept overwrites them.
    table->slots[slot].phase = TABLE_FREE;
    table->accept_paused_until_ms = 0;
}

void table_stop_listening(Table* table) {
    table->listening = false;
}

void table_accept_failed(Table* table, std::int64_t now_ms) {
    // A reader whose grace ends sooner may give way then, freeing a descriptor.
    std::int64_t until = now_ms + TABLE_ACCEPT_RETRY_MS;
    std::int64_t grace_end = first_grace_end(table);
    // At 5000, a reader accepted at 4950 ends the rest at 5050 instead of 6000. One accepted at
    // 4800 left its grace at 4900, so the full rest applies, as it does for -1 (no reader); taking
    // either time would end the rest before it began.
    table->accept_paused_until_ms = grace_end > now_ms ? std::min(until, grace_end) : until;
}

TableDue table_due(const TableSlot* slot, std::int64_t now_ms) {
    // A deadline is due at its exact millisecond, so waking at the time table_next_wake returns
    // finds the work ready.
    if (slot->phase == TABLE_FREE || slot->phase == TABLE_HOLDING || now_ms < slot->deadline_ms) {
        return TABLE_DUE_NOTHING;
    }
    switch (slot->phase) {
        case TABLE_SAVING:
            return TABLE_DUE_SAVE;
        case TABLE_DELAYING:
            return TABLE_DUE_REPLY;
        // Only a reading slot gets here, as free and holding ones have returned above.
        default:
            return TABLE_DUE_TIMED_OUT;
    }
}

bool table_has_saves(const Table* table) {
    for (std::size_t i = 0; i < table->capacity; ++i) {
        if (table->slots[i].phase == TABLE_SAVING || table->slots[i].phase == TABLE_DELAYING) {
            return true;
        }
    }
    return false;
}

std::int64_t table_next_wake(const Table* table, std::int64_t now_ms) {
    std::int64_t nearest = -1;
    auto consider = [&nearest](std::int64_t at) {
        if (nearest == -1 || at < nearest) {
            nearest = at;
        }
    };
    for (std::size_t i = 0; i < table->capacity; ++i) {
        TablePhase phase = table->slots[i].phase;
        // A holding slot must stay out: its -1 would pass for the nearest time and erase those
        // found before it.
        if (phase == TABLE_READING || phase == TABLE_SAVING || phase == TABLE_DELAYING) {
            consider(table->slots[i].deadline_ms);
        }
    }
    if (!table->listening) {
        return nearest;
    }
    if (accept_rests(table, now_ms)) {
        consider(table->accept_paused_until_ms);
    } else if (table_free_slot(table) == TABLE_NONE &&
               table_give_way(table, now_ms) == TABLE_NONE) {
        // Full, with every reader still in its grace: the first to leave it can make room.
        std::int64_t grace_end = first_grace_end(table);
        // There is no reader when all slots are saving, delaying or holding; then only the
        // deadlines above count.
        if (grace_end != -1) {
            consider(grace_end);
        }
    }
    return nearest;
}
