// quorvel-sim's last word to the clients still queued when its listener closes: each is read
// and told that Quorvel is stopping, rather than reset.
#include "turn_away.h"

#include <sys/socket.h>
#include <unistd.h>

#include "exchange.h"
#include "ipc.h"
#include "sim.h"

void turn_away_queued(Listener* listener, SaveFiles* files, Table* table, Journal* journal) {
    save_file_release(files);
    int fd = -1;
    for (int turned = 0; turned <= LISTENER_BACKLOG && listener_accept(listener, &fd) == 0;
         ++turned) {
        unsigned long long number = table_count_turned_away(table);
        char request[SIM_REQUEST_BUFFER_SIZE];
        ssize_t n = recv(fd, request, sizeof(request), 0);
        std::size_t length = n > 0 ? exchange_line_length(request, static_cast<std::size_t>(n)) : 0;
        if (n > 0) {
            exchange_log_request(number, {request, length});
        }
        Outgoing reply{.id = IPC_REQUEST_ID,
                       .ok = false,
                       .data = SIM_STOPPING_MESSAGE,
                       .data_length = sizeof(SIM_STOPPING_MESSAGE) - 1,
                       .fault = nullptr};
        exchange_send(journal, fd, number, {request, length}, &reply);
        close(fd);
    }
    (void)save_file_reserve(files);
}
