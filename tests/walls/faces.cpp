// Must compile: every face of the library, from outside it.
#include "kernels.h"
#include "mapped.h"
#include "matrix.h"
#include "matrix_file.h"
#include "matrix_input.h"
#include "shared_input.h"

int main() { return 0; }
