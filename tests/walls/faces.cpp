// Must compile: every face of the library, from outside it.
#include "kernels.h"
#include "mapped.h"
#include "matrix.h"
#include "matrix_io.h"

int main() { return 0; }
