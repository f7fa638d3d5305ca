// Test fixtures shared by the suites: temporary directories, a scripted Unix-socket peer,
// running a built program as a process, and capturing the log sink and standard output.
#include "test_support.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "log.h"

namespace test {

namespace {

// Makes a fresh directory from `pattern` (ending in XXXXXX); aborts the test on failure.
std::string make_directory(std::string pattern) {
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << pattern << ": " << strerror(errno);
        abort();
    }
    return pattern;
}

// Starts scratch_reaper.sh for this process and `root`, detached (in a session of its own and
// no longer our child), so that ctest's killing of a timed-out test and its children spares it.
void start_reaper(const std::string& root) {
    std::string pid = std::to_string(getpid());
    const char* argv[] = {QVL_SCRATCH_REAPER, pid.c_str(), root.c_str(), nullptr};
    pid_t first = fork();
    if (first == 0) {
        setsid();
        if (fork() == 0) {
            int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, STDIN_FILENO);
            dup2(null_fd, STDOUT_FILENO);
            dup2(null_fd, STDERR_FILENO);
            close_range(3, ~0U, 0);
            execv(argv[0], const_cast<char* const*>(argv));
        }
        _exit(0);
    }
    waitpid(first, nullptr, 0);
}

// The directory that holds every TempDir of this process. It is marked in the environment that
// started programs inherit, and a watcher removes it and ends those programs once this process
// has gone, however it ends: ctest stops a test on its timeout with SIGKILL, which runs no
// destructor.
std::string make_scratch_root() {
    const char* base = getenv("TMPDIR");
    std::string root = make_directory(
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qvl-test-XXXXXX");
    // Others may pass through (a test runs the client as another user) but not list it.
    chmod(root.c_str(), 0711);
    setenv("QVL_TEST_SCRATCH", root.c_str(), 1);
    start_reaper(root);
    return root;
}

// Made before main, so that every program a test starts carries the mark.
const std::string SCRATCH_ROOT = make_scratch_root();

}  // namespace

TempDir::TempDir() : path_(make_directory(SCRATCH_ROOT + "/XXXXXX")) {}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (std::chrono::milliseconds pause(1);;
         pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(pause);
    }
}

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool wait_for_sim(int pid, const std::function<std::string()>& log,
                  std::chrono::milliseconds limit) {
    auto listening = [&] { return log().find(SIM_LISTENING) != std::string::npos; };
    // WNOWAIT looks without reaping: the caller still collects the exit status.
    auto ended = [pid] {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid;
    };
    // The log is read once more after an end, for a line written just before it.
    return wait_until([&] { return listening() || ended(); }, limit) && listening();
}

std::string name_for_test(const char* description) {
    std::string name;
    for (const char* p = description; *p != '\0'; ++p) {
        name += isalnum(static_cast<unsigned char>(*p)) != 0 ? *p : '_';
    }
    return name;
}

int listen_unix(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd == -1 || path.size() >= sizeof(address.sun_path)) {
        ADD_FAILURE() << "cannot make a socket for " << path;
        abort();
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, 16) != 0) {
        ADD_FAILURE() << "cannot listen at " << path << ": " << strerror(errno);
        abort();
    }
    return fd;
}

ScriptedPeer::ScriptedPeer(const std::string& path, PeerScript script)
    : listener_(listen_unix(path)), script_(std::move(script)), thread_([this] { serve(); }) {}

ScriptedPeer::~ScriptedPeer() {
    // Wakes an accept still waiting for a client that never came.
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) {
        thread_.join();
    }
    close(listener_);
}

const std::string& ScriptedPeer::request() {
    if (thread_.joinable()) {
        thread_.join();
    }
    return request_;
}

namespace {

// Waits until a whole line has arrived on `fd` without taking it from the receive queue, and
// returns it; returns what there is once the connection ends or a receive fails.
std::string peek_line(int fd) {
    char buffer[512];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_PEEK);
        if (n <= 0) {
            return {};
        }
        std::string seen(buffer, static_cast<size_t>(n));
        size_t newline = seen.find('\n');
        if (newline != std::string::npos) {
            return seen.substr(0, newline + 1);
        }
        if (n == static_cast<ssize_t>(sizeof(buffer))) {
            return seen;
        }
        // A peek returns at once while any byte is queued; wait for the rest of the line.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

void ScriptedPeer::serve() {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd == -1) {
        return;
    }
    // Never block the suite for long on a client that misbehaves.
    timeval limit{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    char byte = 0;
    if (script_.reset) {
        request_ = peek_line(fd);
    }
    while (script_.read_request && !script_.reset && recv(fd, &byte, 1, 0) == 1) {
        request_ += byte;
        if (byte == '\n') {
            break;
        }
    }
    std::this_thread::sleep_for(script_.delay);
    for (size_t i = 0; i < script_.chunks.size(); ++i) {
        if (i > 0) {
            std::this_thread::sleep_for(script_.gap);
        }
        const std::string& chunk = script_.chunks[i];
        if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(chunk.size())) {
            break;
        }
    }
    if (script_.chunks.empty() && script_.hold_open) {
        while (recv(fd, &byte, 1, 0) > 0) {
        }
    }
    while (script_.record_until_close && recv(fd, &byte, 1, 0) == 1) {
        request_ += byte;
    }
    if (script_.reset) {
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    }
    close(fd);
}

namespace {

std::string read_all(int fd) {
    std::string text;
    lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// In the child between fork and exec: points the standard descriptors where `options` say
// and leaves nothing else of this process to the program.
void child_prepare_exec(int out_fd, int err_fd, const RunOptions& options) {
    int target_out = out_fd;
    if (options.stdout_closed_pipe) {
        int ends[2];
        if (pipe(ends) == 0) {
            close(ends[0]);
            target_out = ends[1];
        }
    } else if (options.stdout_fd != -1) {
        target_out = options.stdout_fd;
    } else if (!options.stdout_path.empty()) {
        target_out = open(options.stdout_path.c_str(), O_WRONLY);
    }
    int target_err =
        options.stderr_path.empty() ? err_fd : open(options.stderr_path.c_str(), O_WRONLY);
    dup2(target_out, STDOUT_FILENO);
    dup2(target_err, STDERR_FILENO);
    // /dev/null is opened while the standard descriptors are all taken, so that it can't take
    // the number of one closed below.
    if (options.close_stdin) {
        close(STDIN_FILENO);
    } else {
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, STDIN_FILENO);
    }
    if (options.close_stdout) {
        close(STDOUT_FILENO);
    }
    if (options.close_stderr) {
        close(STDERR_FILENO);
    }
    // Nothing else crosses exec: descriptors opened here, and any that another thread of the
    // suite holds without close-on-exec, would otherwise show up as the program's own.
    close_range(3, ~0U, 0);
    // The program starts with SIGPIPE at its default, as from a shell, whatever the suite set.
    signal(SIGPIPE, SIG_DFL);
    if (options.descriptor_limit >= 0) {
        rlimit limit{static_cast<rlim_t>(options.descriptor_limit),
                     static_cast<rlim_t>(options.descriptor_limit)};
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (options.file_size_limit >= 0) {
        rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                     static_cast<rlim_t>(options.file_size_limit)};
        setrlimit(RLIMIT_FSIZE, &limit);
        signal(SIGXFSZ, SIG_IGN);  // an ignored signal stays ignored across exec
    }
}

// The environment for the program: this process's, with `extra` replacing or adding entries.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        bool replaced = false;
        for (const std::string& added : extra) {
            replaced = replaced ||
                       text.substr(0, text.find('=') + 1) == added.substr(0, added.find('=') + 1);
        }
        if (!replaced) {
            entries.push_back(text);
        }
    }
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}

}  // namespace

Child start_program(const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& options) {
    Child child;
    child.program = program;
    child.time_limit = options.time_limit;
    child.out_fd = memfd_create("stdout", MFD_CLOEXEC);
    child.err_fd = memfd_create("stderr", MFD_CLOEXEC);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = environment_with(options.environment);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    fflush(nullptr);
    child.pid = fork();
    if (child.pid == 0) {
        child_prepare_exec(child.out_fd, child.err_fd, options);
        if (options.run_as_id >= 0 && static_cast<uid_t>(options.run_as_id) != geteuid()) {
            auto id = static_cast<uid_t>(options.run_as_id);
            if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) {
                _exit(126);
            }
        }
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    return child;
}

RunResult finish_program(Child& child) {
    RunResult result;
    // A hung child is killed at its time limit, so the suite fails instead of hanging.
    int status = 0;
    if (!wait_until([&] { return waitpid(child.pid, &status, WNOHANG) != 0; }, child.time_limit)) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, &status, 0);
        ADD_FAILURE() << child.program << " did not finish within " << child.time_limit.count()
                      << " ms";
    }
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_all(child.out_fd);
    result.err = read_all(child.err_fd);
    close(child.out_fd);
    close(child.err_fd);
    child.pid = -1;
    return result;
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
    Child child = start_program(program, args, options);
    return finish_program(child);
}

bool other_build_under_test() {
    const char* directory = getenv("QVL_TEST_PROGRAMS");
    return directory != nullptr && *directory != '\0';
}

std::string program_under_test(const std::string& built_path) {
    if (!other_build_under_test()) {
        return built_path;
    }
    return (std::filesystem::path(getenv("QVL_TEST_PROGRAMS")) /
            std::filesystem::path(built_path).filename())
        .string();
}

namespace {

// The machine field of an ELF file's header (e_machine, at the same offset in 32- and 64-bit
// files), or -1 if the file cannot be read.
int elf_machine(const std::string& path) {
    Elf32_Ehdr header{};
    const size_t needed = offsetof(Elf32_Ehdr, e_machine) + sizeof(header.e_machine);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        return -1;
    }
    ssize_t n = pread(fd, &header, needed, 0);
    close(fd);
    if (n != static_cast<ssize_t>(needed) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        return -1;
    }
    // Read in this machine's byte order: little-endian, as every target of the programs is.
    return header.e_machine;
}

}  // namespace

bool runs_emulated(const std::string& program) {
    int machine = elf_machine(program);
    return machine != -1 && machine != elf_machine("/proc/self/exe");
}

namespace {

// Whether the program headers of the ELF file read through `file` include a program
// interpreter, for either class of ELF header (`Header`, `Segment`: Elf32_* or Elf64_*).
template <typename Header, typename Segment>
bool has_interpreter(std::ifstream& file) {
    Header header{};
    file.seekg(0);
    file.read(reinterpret_cast<char*>(&header), sizeof(header));
    for (int i = 0; file && i < header.e_phnum; ++i) {
        Segment segment{};
        file.seekg(
            static_cast<std::streamoff>(header.e_phoff + i * std::size_t{header.e_phentsize}));
        file.read(reinterpret_cast<char*>(&segment), sizeof(segment));
        if (file && segment.p_type == PT_INTERP) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool program_is_static(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    unsigned char ident[EI_NIDENT] = {};
    file.read(reinterpret_cast<char*>(ident), sizeof(ident));
    if (!file) {
        return true;
    }
    // The armv7 build is a 32-bit ELF file, the others 64-bit ones.
    return ident[EI_CLASS] == ELFCLASS32 ? !has_interpreter<Elf32_Ehdr, Elf32_Phdr>(file)
                                         : !has_interpreter<Elf64_Ehdr, Elf64_Phdr>(file);
}

bool program_is_native_dynamic(const std::string& path) {
    return !program_is_static(path) && !runs_emulated(path);
}

std::string with_error_texts(const std::string& program, const std::string& text) {
    // The errors the programs may report in the tests' cases; add one here to use it.
    static const std::map<std::string, int> NUMBERS = {
        {"EACCES", EACCES}, {"EADDRINUSE", EADDRINUSE},
        {"EBADF", EBADF},   {"ECONNRESET", ECONNRESET},
        {"EEXIST", EEXIST}, {"EFBIG", EFBIG},
        {"EINVAL", EINVAL}, {"EIO", EIO},
        {"EMFILE", EMFILE}, {"ENFILE", ENFILE},
        {"ENOENT", ENOENT}, {"ENOMEM", ENOMEM},
        {"ENOSPC", ENOSPC}, {"ENOTDIR", ENOTDIR},
        {"EPIPE", EPIPE},   {"EISDIR", EISDIR},
    };
    static std::map<std::pair<std::string, int>, std::string> known;
    std::string helper = (std::filesystem::path(program).parent_path() / "test_strerror").string();
    std::string result = text;
    for (const auto& [name, number] : NUMBERS) {
        std::string placeholder = "<" + name + ">";
        for (size_t at = result.find(placeholder); at != std::string::npos;
             at = result.find(placeholder, at)) {
            auto key = std::make_pair(helper, number);
            if (known.count(key) == 0) {
                RunResult printed = run_program(helper, {std::to_string(number)});
                EXPECT_EQ(printed.exit_status, 0) << helper << ": " << printed.err;
                known[key] = printed.out.substr(0, printed.out.find('\n'));
            }
            result.replace(at, placeholder.size(), known[key]);
            at += known[key].size();
        }
    }
    return result;
}

int open_descriptor_count(int pid) {
    std::string path = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return pid == 0 ? count - 1 : count;  // our own listing holds the directory's descriptor
}

LogCapture::LogCapture() {
    log_set_callback(&LogCapture::sink, this);
}

LogCapture::~LogCapture() {
    log_set_callback(nullptr, nullptr);
}

std::string LogCapture::text() const {
    std::string all;
    for (const std::string& line : lines_) {
        all += line + "\n";
    }
    return all;
}

void LogCapture::sink(unsigned /*level*/, const char* message, void* self) {
    static_cast<LogCapture*>(self)->lines_.emplace_back(message);
}

StdoutCapture::StdoutCapture() {
    fflush(stdout);
    saved_fd_ = dup(STDOUT_FILENO);
    file_fd_ = memfd_create("captured-stdout", MFD_CLOEXEC);
    dup2(file_fd_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
    fflush(stdout);
    dup2(saved_fd_, STDOUT_FILENO);
    close(saved_fd_);
    close(file_fd_);
}

std::string StdoutCapture::text() {
    fflush(stdout);
    return read_all(file_fd_);
}

}  // namespace test
