// Invariants of the fuzz entry points. A broken invariant aborts: libFuzzer
// reports the abort as a crash with its input, and the mutation tests of the
// normal suite, which run the same entry points, die with the same message.
#pragma once

#include <cstdio>
#include <cstdlib>

#define PELK_FUZZ_CHECK(cond)                                                                      \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: fuzz invariant broken: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)
