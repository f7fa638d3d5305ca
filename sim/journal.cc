// quorvel-sim's journal: one JSON line per connection, appended to a regular file, each line
// written whole or not at all, and the server never blocked on it.
#include "journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "log.h"

bool journal_open(Journal* journal, const char* path, std::int64_t start_ms) {
    *journal = {.fd = -1, .start_ms = start_ms, .lost = 0};
    struct stat info {};
    if (stat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
        log_message(LOG_ERROR, "cannot use the journal \"%s\": it is not a regular file", path);
        return false;
    }
    // Owner-only, as the socket: the journal holds every request and reply. O_NONBLOCK keeps
    // the open from waiting for a FIFO's reader; O_NOCTTY keeps a terminal from becoming ours.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd == -1) {
        log_message(LOG_ERROR, "cannot open the journal \"%s\": %s", path, log_error_text(errno));
        return false;
    }
    // Looked at again once open, in case the path was replaced in between.
    if (fstat(fd, &info) == -1 || !S_ISREG(info.st_mode)) {
        log_message(LOG_ERROR, "cannot use the journal \"%s\": it is not a regular file", path);
        close(fd);
        return false;
    }
    journal->fd = fd;
    return true;
}

void journal_write(Journal* journal, const char* line, std::size_t length) {
    if (journal->fd == -1) {
        return;
    }
    std::size_t written = 0;
    int error = 0;
    while (written < length) {
        ssize_t n = write(journal->fd, line + written, length - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n == -1 && errno != EINTR) {
            error = errno;
            break;
        } else if (n == 0) {
            error = EIO;
            break;
        }
    }
    if (written == length) {
        return;
    }
    // The file is opened for appending, so its offset is its end: the bytes of this line that
    // went out are the last ones, and are cut off again.
    bool taken_back = true;
    if (written > 0) {
        off_t end = lseek(journal->fd, 0, SEEK_CUR);
        taken_back = end != -1 && ftruncate(journal->fd, end - static_cast<off_t>(written)) == 0;
    }
    if (journal->lost++ == 0) {
        log_message(LOG_WARNING,
                    "could not write to the journal: %s; lines that can't be written whole are "
                    "left out%s",
                    log_error_text(error),
                    taken_back ? "" : ", but this one could not be taken back out");
    }
}

void journal_close(Journal* journal) {
    if (journal->fd != -1) {
        close(journal->fd);
        journal->fd = -1;
    }
}
