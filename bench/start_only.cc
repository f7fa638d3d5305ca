// The limit of a process start: a program that only returns from main. Built static-pie
// against musl, it is the least any client built that way can cost.
int main() {
    return 0;
}
