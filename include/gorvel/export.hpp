#pragma once

// Symbols of the shared library that form its public boundary. Everything
// else is compiled with hidden visibility.
#define GORVEL_API __attribute__((visibility("default")))
