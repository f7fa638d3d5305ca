// Load on quorvel-sim: concurrent qvl-cli runs of mixed commands, status probes and clients
// that leave early, bounded in count and time, over a loopback Unix socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RunResult;

constexpr int CLIENTS = 8;
constexpr int RUNS_PER_CLIENT = 100;
// Every client stops starting runs after this, so a stuck server fails the test, not the suite.
constexpr auto TIME_LIMIT = 90s;

// What a run asks for; each client goes through them in turn, starting at its own number.
enum RunKind : int {
    RUN_STATUS,        // qvl-cli status: connects and closes without a request
    RUN_SAVE_REPLAY,   // qvl-cli save-replay <seconds>, seconds unique to the run
    RUN_TOGGLE_PAUSE,  // refused in replay mode
    RUN_START_ALONGSIDE,
    RUN_STOP_ALONGSIDE,  // saves the recording alongside, or is refused if none runs
    RUN_HALF_REQUEST,    // a raw client that leaves halfway through its request line
    RUN_UNREAD_SAVE,     // a raw client that asks for a save and leaves before the reply
    RUN_SET_PAUSED,      // refused in replay mode
    RUN_KIND_COUNT,
};

struct ClientRun {
    RunKind kind;
    long long seconds;  // RUN_SAVE_REPLAY and RUN_UNREAD_SAVE: the seconds asked for
    RunResult result;   // qvl-cli runs only
};

// Connects as a raw client, sends `text` and closes without reading anything.
void send_and_leave(const std::string& socket, const std::string& text) {
    int fd = ipc_connect(socket.c_str(), IPC_TIMEOUT_SECONDS);
    ASSERT_NE(fd, -1);
    EXPECT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    close(fd);
}

std::vector<ClientRun> run_client(int client, const std::string& socket,
                                  Clock::time_point deadline) {
    const std::string cli = QVL_CLI_PATH;
    std::vector<ClientRun> runs;
    for (int i = 0; i < RUNS_PER_CLIENT && Clock::now() < deadline; ++i) {
        ClientRun run{static_cast<RunKind>((client + i) % RUN_KIND_COUNT),
                      static_cast<long long>(client) * 1000 + i + 1,
                      {}};
        switch (run.kind) {
            case RUN_STATUS:
                run.result = test::run_program(cli, {"-ipc", socket, "status"});
                break;
            case RUN_SAVE_REPLAY:
                run.result = test::run_program(
                    cli, {"-ipc", socket, "save-replay", std::to_string(run.seconds)});
                break;
            case RUN_TOGGLE_PAUSE:
                run.result = test::run_program(cli, {"-ipc", socket, "toggle-pause"});
                break;
            case RUN_START_ALONGSIDE:
                run.result = test::run_program(cli, {"-ipc", socket, "start-replay-recording"});
                break;
            case RUN_STOP_ALONGSIDE:
                run.result = test::run_program(cli, {"-ipc", socket, "stop-replay-recording"});
                break;
            case RUN_HALF_REQUEST:
                send_and_leave(socket, "{\"id\":1,\"name\":\"save-re");
                break;
            case RUN_UNREAD_SAVE:
                send_and_leave(socket, "{\"id\":1,\"name\":\"save-replay\",\"data\":{\"seconds\":" +
                                           std::to_string(run.seconds) + "}}\n");
                break;
            case RUN_SET_PAUSED:
                run.result = test::run_program(cli, {"-ipc", socket, "set-paused", "true"});
                break;
            case RUN_KIND_COUNT:
                break;
        }
        runs.push_back(run);
    }
    return runs;
}

std::string error_line(const std::string& message) {
    return "qvl error: " + message + "\n";
}

// quorvel-sim as a child process, killed at the end of the test if it still runs.
struct SimProcess {
    test::Child child;
    bool finished = false;
    SimProcess(const std::string& socket, const fs::path& output)
        : child(test::start_program(
              QUORVEL_SIM_PATH, {"-ipc", socket, "-mode", "replay", "-output-dir", output.string(),
                                 "-save-seconds", "0"})) {}
    ~SimProcess() {
        if (!finished) {
            kill(child.pid, SIGKILL);
            (void)test::finish_program(child);
        }
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;
    // What the server has logged so far. pread leaves the offset it shares with the server's
    // standard error where the server's next line goes.
    std::string log_so_far() const {
        std::string text;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = pread(child.err_fd, buffer, sizeof(buffer), static_cast<off_t>(text.size()))) >
               0) {
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }
    // Asks the server to stop as SIGTERM does and returns what it wrote.
    RunResult stop() {
        kill(child.pid, SIGTERM);
        finished = true;
        return test::finish_program(child);
    }
};

// What the runs add up to, for the checks across all of them.
struct Tally {
    size_t runs = 0;
    size_t starts = 0;        // start-replay-recording runs
    size_t stops = 0;         // stop-replay-recording runs that saved
    size_t unread_saves = 0;  // saves whose clients left before the reply
    std::set<std::string> printed_paths;
};

// Checks one run's outcome against what its request allows, and adds it to `tally`.
void check_run(const ClientRun& run, const std::string& prefix, Tally* tally) {
    ++tally->runs;
    const RunResult& r = run.result;
    std::string where = "run of kind " + std::to_string(run.kind) + ", seconds " +
                        std::to_string(run.seconds) + ": " + r.out + r.err;
    switch (run.kind) {
        case RUN_STATUS:
            EXPECT_EQ(r.exit_status, 0) << where;
            EXPECT_EQ(r.out, "running\n") << where;
            break;
        case RUN_SAVE_REPLAY: {
            // The path names the seconds this run asked for: each reply went to its own client.
            EXPECT_EQ(r.exit_status, 0) << where;
            ASSERT_TRUE(r.out.size() > prefix.size() && r.out.back() == '\n') << where;
            std::string path = r.out.substr(0, r.out.size() - 1);
            static const std::regex replay_name(
                R"(replay_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_(\d+)s\.txt)");
            std::smatch match;
            std::string name = path.substr(prefix.size());
            ASSERT_TRUE(std::regex_match(name, match, replay_name)) << where;
            EXPECT_EQ(match[1].str(), std::to_string(run.seconds)) << where;
            EXPECT_NE(test::read_file(path).find(
                          "seconds asked for: " + std::to_string(run.seconds) + "\n"),
                      std::string::npos)
                << where;
            EXPECT_TRUE(tally->printed_paths.insert(path).second) << "printed twice: " << path;
            break;
        }
        case RUN_TOGGLE_PAUSE:
        case RUN_SET_PAUSED: {
            std::string command = run.kind == RUN_TOGGLE_PAUSE ? "toggle-pause" : "set-paused";
            EXPECT_EQ(r.exit_status, 1) << where;
            EXPECT_EQ(r.err, error_line("'" + command +
                                        "' works only during a regular recording, not during "
                                        "replay"))
                << where;
            break;
        }
        case RUN_START_ALONGSIDE:
            ++tally->starts;
            EXPECT_EQ(r.exit_status, 0) << where;
            EXPECT_EQ(r.out + r.err, "") << where;
            break;
        case RUN_STOP_ALONGSIDE:
            if (r.exit_status != 0) {
                // Another client stopped it first; saves in the same second never clash.
                EXPECT_EQ(r.err, "qvl error: no recording is running alongside the replay\n")
                    << where;
            } else {
                ++tally->stops;
                static const std::regex recording_name(
                    R"(recording_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d(-\d+)?\.txt)");
                ASSERT_TRUE(r.out.size() > prefix.size() && r.out.back() == '\n') << where;
                std::string path = r.out.substr(0, r.out.size() - 1);
                EXPECT_TRUE(std::regex_match(path.substr(prefix.size()), recording_name)) << where;
                EXPECT_TRUE(tally->printed_paths.insert(path).second) << "printed twice: " << path;
            }
            break;
        case RUN_UNREAD_SAVE:
            ++tally->unread_saves;
            break;
        case RUN_HALF_REQUEST:
        case RUN_KIND_COUNT:
            break;
    }
}

// Every request gets its own reply, the saved files match the replies one for one, and the
// server ends with the descriptors it started with.
TEST(Soak, ConcurrentClientsAgainstTheStandIn) {
    test::TempDir dir;
    const std::string socket = dir.file("qvl.sock");
    const fs::path output = dir.file("out");
    fs::create_directory(output);
    SimProcess sim(socket, output);
    // Once it says it listens, and before any client, the server holds what it holds idle.
    bool listening = test::wait_for_sim(
        sim.child.pid, [&] { return sim.log_so_far(); }, 10s);
    ASSERT_TRUE(listening) << "quorvel-sim did not start: " << sim.stop().err;
    const int idle_descriptors = test::open_descriptor_count(sim.child.pid);
    ASSERT_GT(idle_descriptors, 0);

    Clock::time_point started = Clock::now();
    std::vector<std::vector<ClientRun>> per_client(CLIENTS);
    {
        std::vector<std::thread> threads;
        threads.reserve(CLIENTS);
        for (int client = 0; client < CLIENTS; ++client) {
            threads.emplace_back([&, client] {
                per_client[client] = run_client(client, socket, started + TIME_LIMIT);
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);

    Tally tally;
    for (const std::vector<ClientRun>& client_runs : per_client) {
        for (const ClientRun& run : client_runs) {
            check_run(run, output.string() + "/", &tally);
        }
    }
    size_t runs = tally.runs;
    EXPECT_EQ(runs, static_cast<size_t>(CLIENTS * RUNS_PER_CLIENT))
        << "the time limit ran out after " << elapsed.count() << " ms";
    EXPECT_LE(tally.stops, tally.starts);

    // Each printed path is a file, and the only others are the saves whose clients left. A
    // client that left may have done so just now, before the server read its request: its
    // file comes once the server has served it.
    const size_t expected_files = tally.printed_paths.size() + tally.unread_saves;
    size_t files = 0;
    auto count_files = [&] {
        files = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(output)) {
            ++files;
            EXPECT_TRUE(entry.is_regular_file()) << entry.path();
        }
        return files >= expected_files;
    };
    test::wait_until(count_files, 5s);
    for (const std::string& path : tally.printed_paths) {
        EXPECT_TRUE(fs::is_regular_file(path)) << path;
    }
    EXPECT_EQ(files, expected_files);

    EXPECT_TRUE(test::wait_until(
        [&] { return test::open_descriptor_count(sim.child.pid) == idle_descriptors; }, 5s))
        << "quorvel-sim holds " << test::open_descriptor_count(sim.child.pid)
        << " descriptors, idle it held " << idle_descriptors;
    RunResult still = test::run_program(QVL_CLI_PATH, {"-ipc", socket, "status"});
    EXPECT_EQ(still.out, "running\n");

    RunResult ended = sim.stop();
    EXPECT_EQ(ended.exit_status, 0);
    // Only the clients that left before their reply may cause a complaint.
    std::istringstream log(ended.err);
    for (std::string line; std::getline(log, line);) {
        bool complaint =
            line.find("quorvel-sim: error: ") == 0 || line.find("quorvel-sim: warning: ") == 0;
        if (complaint) {
            EXPECT_NE(line.find("could not send the reply"), std::string::npos) << line;
        }
    }
    std::cout << "[ soak     ] " << runs << " runs by " << CLIENTS << " clients in "
              << elapsed.count() << " ms, " << files << " files saved\n";
}

}  // namespace
