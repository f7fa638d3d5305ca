// quorvel-sim's last word to the clients still queued when its listener closes: each is read
// and told that Quorvel is stopping, rather than reset.
#pragma once

#include "journal.h"
#include "listener.h"
#include "save_file.h"
#include "table.h"

/// Answers the clients queued on `listener`, whose socket file is gone, before it closes: each
/// is accepted, what it has sent is read, and it is told that Quorvel is stopping. Nobody new
/// can join the queue then, so it holds at most the backlog, and no more than that many are
/// taken even if the kernel let in more. Each takes the spare descriptor's number in turn, so
/// this works however many are open; the spare is taken again afterwards.
void turn_away_queued(Listener* listener, SaveFiles* files, Table* table, Journal* journal);
