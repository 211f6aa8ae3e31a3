#include <cstdio>
int main() { std::fprintf(stderr, "gorvel: not yet\n"); return 1; }
