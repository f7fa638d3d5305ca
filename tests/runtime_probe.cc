// Two programs linked as qvl-cli and quorvel-sim are, for tests/no_cxx_runtime_test.sh.
// With QVL_PROBE_CALLS_RUNTIME: bounds-checked calls the compiler cannot prove in range
// (std::string_view::substr, std::array::at), whose link must fail and say why. Without it:
// an index past the end of a span under the standard library's checks (_GLIBCXX_ASSERTIONS),
// which must stop the program at the check rather than read past.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

int main(int argc, char** argv) {
    auto count = static_cast<std::size_t>(argc);
#ifdef QVL_PROBE_CALLS_RUNTIME
    std::string_view rest = std::string_view(argv[0]).substr(count);
    std::array<char, 2> letters{'a', 'b'};
    char letter = letters.at(count);
    return static_cast<int>(write(STDOUT_FILENO, rest.data(), rest.size())) + letter;
#else
    (void)argv;
    std::array<int, 2> values{1, 2};
    std::span<int> checked(values);
    return checked[count + 1];  // argc is 1: one past the end
#endif
}
