// Writing every byte to a descriptor: the one write loop of the programs, for files, pipes,
// terminals and sockets alike.
#include "io.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

namespace {

ssize_t write_pieces(int fd, const iovec* pieces, int count, IoChannel channel) {
    if (channel == IO_WRITE) {
        return writev(fd, pieces, count);
    }
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
    return sendmsg(fd, &message, MSG_NOSIGNAL);
}

}  // namespace

// The contract of each call: a positive count advances through the pieces by that many bytes
// (a short count, from a signal, a file-size limit or a full socket buffer, just means the
// rest goes in the next call); -1 with EINTR makes the same call again; any other -1 fails
// with its errno. A return of 0 for bytes still to go would make no progress however often it
// is repeated, so it fails too, as EIO. Empty pieces are skipped rather than written: the
// kernel would return 0 for them.
bool io_write_all(int fd, iovec* pieces, int count, IoChannel channel) {
    for (;;) {
        while (count > 0 && pieces->iov_len == 0) {
            ++pieces;
            --count;
        }
        if (count == 0) {
            return true;
        }
        ssize_t n = write_pieces(fd, pieces, count, channel);
        if (n == -1 && errno == EINTR) {
            continue;
        }
        if (n == -1) {
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        auto done = static_cast<std::size_t>(n);
        for (; count > 0 && done >= pieces->iov_len; ++pieces, --count) {
            done -= pieces->iov_len;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + done;
            pieces->iov_len -= done;
        }
    }
}

bool io_write_text(int fd, std::string_view text, IoChannel channel) {
    iovec piece = io_piece(text);
    return io_write_all(fd, &piece, 1, channel);
}
