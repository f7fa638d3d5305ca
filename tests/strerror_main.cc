// test_strerror: prints the C library's text for each error number given, one per line, so
// the process-level tests expect the wording of the C library the programs were built with.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        (void)printf("%s\n", strerror(atoi(argv[i])));
    }
    return 0;
}
