#pragma once

#include "matrix.h"

// Writes m as a matrix file to path (created or truncated), in one write of
// all elements. Returns 0, or -1 after one line on stderr; the file may be
// left partial. A failing close is an error: the data may not have landed.
int write_generated(const char *path, const Matrix *m);
