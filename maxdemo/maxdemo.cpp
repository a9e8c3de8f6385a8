#include "maxdemo.h"

#include <limits>

// Built once for each of the wider vector units and once for any x86-64, the best of them
// chosen when the program is loaded; callers still link to the one largest(int*, int).
#if defined(__x86_64__)
#define FOR_EACH_VECTOR_UNIT gnu::target_clones("avx512f", "avx2", "default")
#else
#define FOR_EACH_VECTOR_UNIT
#endif

// The interface takes a pointer to modifiable int, as its callers expect, though the
// function only reads through it.
[[FOR_EACH_VECTOR_UNIT]] int largest(int* values,  // NOLINT(readability-non-const-parameter)
                                     int count) {
  if (count < 1) {
    return std::numeric_limits<int>::min();
  }
  // A plain running maximum: simple enough for the compiler to vectorise.
  int best = values[0];
  for (int i = 1; i < count; ++i) {
    if (values[i] > best) {
      best = values[i];
    }
  }
  return best;
}
