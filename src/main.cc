// Entry point of qvl-cli; the command-line layer does the work.
#include "cli.h"

int main(int argc, char** argv) {
    return cli_main(argc, argv);
}
