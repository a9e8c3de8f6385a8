#pragma once

// The largest of the first `count` elements of `values`, compared as signed integers.
// With `count` of 1 or more, reads exactly values[0] .. values[count - 1].
// With `count` below 1, reads nothing and returns INT_MIN, the identity of maximum;
// `values` may then be null.
int largest(int* values, int count);
