// Must not compile: a header the mapped wing keeps to itself, included from
// outside the wing with only the library's faces on the path.
#include "internal/map_guard.h"

int main() { return 0; }
