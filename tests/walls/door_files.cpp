// Must not compile: a header the files wing keeps to itself, included from
// outside the wing with only the library's faces on the path.
#include "internal/file_steps.h"

int main() { return 0; }
