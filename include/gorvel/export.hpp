#pragma once

// Symbols of the shared library that form its public boundary. Everything
// else is compiled with hidden visibility.
#if defined(GORVEL_STATIC)
#define GORVEL_API
#else
#define GORVEL_API __attribute__((visibility("default")))
#endif
