#include "maxdemo.h"

#include <limits>

// The interface takes a pointer to modifiable int, as its callers expect, though the
// function only reads through it.
int largest(int* values, int count) {  // NOLINT(readability-non-const-parameter)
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
