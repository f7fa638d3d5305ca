// quorvel-sim's record of each exchange with a client: the request logged as received, and the
// reply line formatted, spoilt as its fault asks, logged, journalled and sent.
#include "exchange.h"

#include <time.h>

#include <cerrno>

#include "bytes.h"
#include "io.h"
#include "ipc.h"
#include "log.h"
#include "printable.h"
#include "reply.h"

std::size_t exchange_line_length(const char* start, std::size_t size) {
    // The newline itself is not counted: "ab\ncd" gives 2, so a caller moving on to the next line
    // has to step over one more byte.
    return static_cast<std::size_t>(bytes_find(start, start + size, '\n') - start);
}

void exchange_log_request(unsigned long long number, std::string_view line) {
    char printable[LOG_BUFFER_SIZE];
    log_message(LOG_INFO, "[%llu] request: %s", number,
                printable_text(line, printable, sizeof(printable)));
}

void exchange_journal(Journal* journal, unsigned long long number, std::string_view request,
                      const char* reply, std::size_t reply_length, const FaultRule* fault) {
    if (journal->fd == -1) {
        return;
    }
    timespec monotonic{};
    (void)clock_gettime(CLOCK_MONOTONIC, &monotonic);
    // Both parts are cut to whole milliseconds: 12 s and 345678901 ns make 12345. The subtraction
    // below gives elapsed time only if start_ms was read from the same monotonic clock.
    std::int64_t now_ms = monotonic.tv_sec * 1000 + monotonic.tv_nsec / 1000000;
    char line[REPLY_JOURNAL_SIZE];
    std::size_t length = reply_format_journal(
        line, sizeof(line), number, now_ms - journal->start_ms, request, reply, reply_length,
        fault != nullptr ? fault_kind_name(fault->kind) : nullptr);
    journal_write(journal, line, length);
}

void exchange_send(Journal* journal, int fd, unsigned long long number, std::string_view request,
                   const Outgoing* reply) {
    char line[IPC_REPLY_BUFFER_SIZE];
    std::size_t length = reply_format_faulty(line, sizeof(line), reply->fault, reply->id, reply->ok,
                                             reply->data, reply->data_length);
    char printable[LOG_BUFFER_SIZE];
    // A cut reply can lack its newline, so one is dropped only where present, and the length test
    // keeps an empty line from being indexed at -1. The log and journal get `shown` bytes, the
    // socket all `length`.
    std::size_t shown = length > 0 && line[length - 1] == '\n' ? length - 1 : length;
    log_message(LOG_INFO, "[%llu] reply: %s", number,
                printable_text({line, shown}, printable, sizeof(printable)));
    // Journalled before the send, so an entry does not prove that the client got the reply.
    exchange_journal(journal, number, request, line, shown, reply->fault);
    if (!io_write_text(fd, {line, length}, IO_SEND)) {
        log_message(LOG_WARNING, "[%llu] could not send the reply: %s", number,
                    log_error_text(errno));
    }
}
