// Paired wall-time comparison of two commands: runs them alternately, each with the same
// standard input, and prints the median of each and the median of the per-pair ratios.
//
// usage: bench_paired <pairs> <input_file> <program_a> [args...] -- <program_b> [args...]
//
// Pairing cancels what drifts during a long measurement on a shared machine (other jobs, CPU
// frequency): both commands of a pair see the same conditions. The order within a pair
// alternates, so neither always runs second. Prints one line:
//   <median a seconds> <median b seconds> <median of b/a>
// and exits 1 if any run failed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

double now_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs argv with standard input from `input` and the outputs discarded; returns the seconds it
// took, or -1 if it failed.
double run_once(char** argv, const char* input) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    double start = now_seconds();
    pid_t pid = -1;
    int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (error != 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    double took = now_seconds() - start;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int separator = 0;
    for (int i = 4; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            separator = i;
            break;
        }
    }
    int pairs = argc > 1 ? atoi(argv[1]) : 0;
    if (pairs < 1 || separator == 0 || separator + 1 >= argc) {
        fprintf(stderr,
                "usage: bench_paired <pairs> <input_file> <program_a> [args...] -- <program_b> "
                "[args...]\n");
        return 2;
    }
    argv[separator] = nullptr;
    char** command_a = argv + 3;
    char** command_b = argv + separator + 1;
    std::vector<double> times_a;
    std::vector<double> times_b;
    std::vector<double> ratios;
    for (int pair = 0; pair < pairs; ++pair) {
        double a = 0;
        double b = 0;
        if (pair % 2 == 0) {
            a = run_once(command_a, argv[2]);
            b = run_once(command_b, argv[2]);
        } else {
            b = run_once(command_b, argv[2]);
            a = run_once(command_a, argv[2]);
        }
        if (a < 0 || b < 0) {
            fprintf(stderr, "bench_paired: %s failed\n", a < 0 ? command_a[0] : command_b[0]);
            return 1;
        }
        times_a.push_back(a);
        times_b.push_back(b);
        ratios.push_back(b / a);
    }
    printf("%.9f %.9f %.6f\n", median(times_a), median(times_b), median(ratios));
    return 0;
}
