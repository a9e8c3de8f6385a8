#include "maxdemo.h"

#include <limits>

int largest(int* values, int count) {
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
