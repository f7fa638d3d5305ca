// Writing every byte to a descriptor: the one write loop of the programs, for files, pipes,
// terminals and sockets alike.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string_view>

/// How `io_write_all` hands bytes to the descriptor.
enum IoChannel : std::uint32_t {
    IO_WRITE,  // writev(2): files, pipes, terminals, and sockets given as a standard stream
    IO_SEND,   // sendmsg(2) with MSG_NOSIGNAL: a peer that has gone fails with EPIPE, no SIGPIPE
};

/// Writes every byte of the `count` pieces to `fd`, advancing the pieces past what went out.
/// Returns true once all is written, or false with errno telling why the rest was not; logs
/// nothing, so each caller keeps its own policy for a failure.
bool io_write_all(int fd, iovec* pieces, int count, IoChannel channel);

/// Writes every byte of `text` to `fd`, as `io_write_all` does with one piece. Returns true
/// once all is written, or false with errno telling why the rest was not; logs nothing.
bool io_write_text(int fd, std::string_view text, IoChannel channel);

/// A piece for `io_write_all` that points at `text`; the bytes are only read.
inline iovec io_piece(std::string_view text) {
    return {const_cast<char*>(text.data()), text.size()};
}
