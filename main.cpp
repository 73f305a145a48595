// reverse-printer: write "abcdefghij" backwards, each letter followed by a comma.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

// Writes str[x], str[x-1], ..., str[0], each followed by a comma.
// The caller guarantees that indices 0..x lie inside str.
void printReverse(char* str, int x)
{
    if (x < 0) {
        return;
    }
    std::cout << str[x] << ',';
    printReverse(str, x - 1);
}

int main()
{
    char myString[11] = "abcdefghij";
    printReverse(myString, 9);

    // Flush here rather than at exit, so that output lost to a full disk,
    // a closed descriptor or a vanished reader is reported, not exit 0.
    errno = 0;
    std::cout.flush();
    if (!std::cout) {
        const int err = errno;
        std::fprintf(stderr, "reverse-printer: write error%s%s\n", err != 0 ? ": " : "",
                     err != 0 ? std::strerror(err) : "");
        return 1;
    }
    return 0;
}
