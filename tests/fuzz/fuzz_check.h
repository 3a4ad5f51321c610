// The assertion of the fuzz targets: a property that does not hold prints what was seen and
// aborts, which libFuzzer records as a crash (saving the input) and the corpus replay reports as
// a failed test.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond, ...)                                                               \
  do {                                                                                      \
    if (!(cond)) {                                                                          \
      std::fprintf(stderr, "%s:%d: property failed: %s\n  %s\n", __FILE__, __LINE__, #cond, \
                   fmt::format(__VA_ARGS__).c_str());                                       \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)
