// A C++ program that does nothing, with the same stream set-up as the
// program: what the C++ runtime allocates on its own.
#include <iostream>

int main()
{
    return 0;
}
