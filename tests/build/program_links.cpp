// Linked by the layer checks in tests/build/CMakeLists.txt with one program
// library taken whole (every object of it) and what that library links, and
// nothing else: the link succeeds only when each of the library's references
// is met inside its own layer or below.
int main() {
    return 0;
}
