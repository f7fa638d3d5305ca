// The one entry point into the C++ runtime that the programs define themselves: the failed
// check of the standard library's hardened mode, so that the mode stays on without the runtime.
//
// Distributions build with _GLIBCXX_ASSERTIONS (Arch, Fedora, openSUSE): the library's
// headers then check each index and length (std::span, std::string_view, std::array) and call
// std::__glibcxx_assert_fail when a check fails, a function libstdc++.so would otherwise
// supply. Defined here, it reports the check as the C library reports a failed assert() and
// aborts, as the runtime's own does; the programs keep every check and load no C++ runtime.
// It is linked into the programs only; the tests link the runtime and use its definition.
// The C library declares its report of a failed assert() only while assertions are on.
#undef NDEBUG
#include <cassert>

namespace std {

// Declared by the headers with the GNU spelling of noreturn (which clang requires of a
// redeclaration) when the checks are on.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name the library's headers call
__attribute__((__noreturn__)) void __glibcxx_assert_fail(const char* file, int line,
                                                         const char* function,
                                                         const char* condition) noexcept {
    // glibc declares the line unsigned, musl int (which the value converts back to unseen).
    __assert_fail(condition, file, static_cast<unsigned>(line), function);
}

}  // namespace std
