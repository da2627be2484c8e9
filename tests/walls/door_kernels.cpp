// Must not compile: a header the kernels wing keeps to itself, included from
// outside the wing with only the library's faces on the path.
#include "internal/exact_step.h"

int main() { return 0; }
