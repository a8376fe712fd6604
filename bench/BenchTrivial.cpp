// The trivial program of the benchmark: the first entry of every packed
// corpus, and the program that the start-up comparison runs directly. It does
// nothing, so that a packed run measures the launcher and not the program.
int main() {
    return 0;
}
