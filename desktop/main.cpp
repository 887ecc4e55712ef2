#include <cstdio>

int main()
{
    std::puts("Tavrolinde: the player window is not built yet.");
    return 0;
}
