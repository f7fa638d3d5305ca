// Tests of the write loop: every byte arrives in order across short counts and interrupted
// calls, and a failure comes back as false with its errno.
#include "io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include "test_support.h"

namespace {

std::atomic<int> g_interruptions{0};

void count_interruption(int /*signal*/) {
    ++g_interruptions;
}

// Installs a SIGUSR1 handler without SA_RESTART for the object's lifetime, so a signal makes a
// blocked write return: with the count so far, or with EINTR when nothing went out yet.
class InterruptingHandler {
public:
    InterruptingHandler() {
        struct sigaction action {};
        action.sa_handler = count_interruption;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGUSR1, &action, &saved_);
        g_interruptions = 0;
    }
    ~InterruptingHandler() { sigaction(SIGUSR1, &saved_, nullptr); }
    InterruptingHandler(const InterruptingHandler&) = delete;
    InterruptingHandler& operator=(const InterruptingHandler&) = delete;

private:
    struct sigaction saved_ {};
};

// Whether thread `tid` of this process is blocked in writev(2).
bool blocked_in_writev(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    file >> number;
    return file && number == SYS_writev;
}

int bytes_queued(int fd) {
    int queued = 0;
    return ioctl(fd, FIONREAD, &queued) == 0 ? queued : -1;
}

// The pipe holds one page. The first writev fills it and blocks; a signal then returns the
// short count, the loop writes on, blocks again on the full pipe with nothing written, and a
// second signal returns EINTR. The loop must go on after both, so the reader gets every byte
// of the three pieces in order once it drains the pipe.
TEST(IoWriteAll, FinishesAfterAShortCountAndAfterEintr) {
    InterruptingHandler handler;
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const int capacity = fcntl(ends[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);
    const std::string first(3000, 'a');
    const std::string second(3001, 'b');
    const std::string third(static_cast<size_t>(capacity), 'c');

    std::atomic<pid_t> writer_tid{0};
    bool written = false;
    int write_errno = 0;
    std::thread writer([&] {
        writer_tid = static_cast<pid_t>(syscall(SYS_gettid));
        iovec pieces[] = {io_piece(first), io_piece(second), io_piece(third)};
        written = io_write_all(ends[1], pieces, 3, IO_WRITE);
        write_errno = errno;
        close(ends[1]);  // the reader sees the end, also when the loop gave up early
    });
    auto blocked_on_full_pipe = [&] {
        return writer_tid != 0 && blocked_in_writev(writer_tid) &&
               bytes_queued(ends[0]) == capacity;
    };
    for (int signals = 1; signals <= 2; ++signals) {
        if (!test::wait_until(blocked_on_full_pipe)) {
            ADD_FAILURE() << "the writer did not block on the full pipe before signal " << signals;
            break;  // drain the pipe all the same, so the writer can end
        }
        pthread_kill(writer.native_handle(), SIGUSR1);
        EXPECT_TRUE(test::wait_until([&] { return g_interruptions == signals; }));
    }

    std::string received;
    char buffer[4096];
    for (ssize_t n = 0; (n = read(ends[0], buffer, sizeof(buffer))) > 0;) {
        received.append(buffer, static_cast<size_t>(n));
    }
    writer.join();
    close(ends[0]);
    EXPECT_TRUE(written) << strerror(write_errno);
    EXPECT_EQ(received.size(), first.size() + second.size() + third.size());
    EXPECT_TRUE(received == first + second + third) << "the bytes arrived out of order";
}

// A descriptor that refuses the bytes gives false and the reason in errno. A send to a peer
// that has gone must fail with EPIPE without raising SIGPIPE, which at its default would end
// this test process.
TEST(IoWriteAll, ReturnsTheErrorOfAFailedWrite) {
    struct Row {
        const char* name;
        IoChannel channel;
        int expected_errno;
        int (*open_target)();  // the descriptor to write to
    };
    const Row rows[] = {
        {"a full device", IO_WRITE, ENOSPC, [] { return open("/dev/full", O_WRONLY | O_CLOEXEC); }},
        {"a closed descriptor", IO_WRITE, EBADF, [] { return -1; }},
        {"a pipe without a reader", IO_WRITE, EPIPE,
         [] {
             int ends[2];
             EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
             close(ends[0]);
             return ends[1];
         }},
        {"a socket whose peer has gone", IO_SEND, EPIPE,
         [] {
             int ends[2];
             EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
             close(ends[1]);
             return ends[0];
         }},
    };
    // A pipe's write raises SIGPIPE however it is made; only the socket's send can avoid it.
    for (const Row& row : rows) {
        auto saved = signal(SIGPIPE, row.channel == IO_SEND ? SIG_DFL : SIG_IGN);
        int fd = row.open_target();
        errno = 0;
        EXPECT_FALSE(io_write_text(fd, "some bytes", row.channel)) << row.name;
        EXPECT_EQ(errno, row.expected_errno) << row.name;
        if (fd != -1) {
            close(fd);
        }
        signal(SIGPIPE, saved);
    }
}

// Nothing to write succeeds without a call: empty pieces would make writev return 0, which the
// loop takes for a failure.
TEST(IoWriteAll, EmptyPiecesNeedNoCall) {
    iovec pieces[] = {io_piece(""), io_piece("")};
    EXPECT_TRUE(io_write_all(-1, pieces, 2, IO_WRITE));
    EXPECT_TRUE(io_write_all(-1, pieces, 0, IO_SEND));
}

}  // namespace
