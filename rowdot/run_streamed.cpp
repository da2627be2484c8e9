// rowdot on a streamed input: A is read once, a piece at a time, and each
// piece multiplied as it arrives, so the run reads the disk once at most and
// holds a few pieces of A, never all of it: pieces that stay in cache for a
// file the page cache holds in small pieces, larger ones for a file larger
// than memory. The snapshot promise is
// the same as for a held A: under a read lease nobody writes to A until the
// last piece is in; without one, every pass is read again and compared, and
// made again (C as well) if A changed meanwhile.
#include <cstdio>

#include "host.h"
#include "kernels.h"
#include "matrix_input.h"
#include "messages.h"
#include "run_steps.h"

namespace {

int stream_product(input_stream *s, const char *path, const Matrix *B, Matrix *C, double *kernel_s)
{
    piece_product product = {B, C, now_sec, 0.0};
    io_failure f = {};
    int settled = 1, rc = 0;
    while (rc == 0 && settled == 1) {
        rc = input_stream_pass(s, multiply_piece, &product, &f);
        if (rc == 0) settled = input_stream_settled(s, &f);
        if (settled < 0) rc = -1;
    }
    if (rc == 0) rc = close_input_stream(s, &f);
    *kernel_s = product.kernel_s;
    report_io_serial(path, f);
    return rc == 0 ? 0 : -1;
}

}  // namespace

int run_streamed(const char *const paths[3], input_stream *a, double read_start, Matrix *A, Matrix *B, Matrix *C,
                 phase_times *t)
{
    io_failure f = {};
    int rc = -1;
    double kernel_s = 0.0;
    // read: A checked and held open already, B read, the shapes checked and
    // C made, then A's pieces as they come.
    A->rows = a->rows;
    A->cols = a->cols;
    if (read_matrix(paths[1], B) == 0) rc = check_shapes(A, B) == 0 && alloc_result(A->rows, C) == 0 ? 0 : -1;
    if (rc == 0 && plan_input_stream(a, a->plan.piece_bytes, &f) != 0) {
        report_io_serial(paths[0], f);
        rc = -1;
    }
    if (rc == 0) rc = stream_product(a, paths[0], B, C, &kernel_s);
    // The kernel ran inside the read, on each piece as it came.
    t->write_start = now_sec();
    t->compute_s = kernel_s;
    t->read_s = t->write_start - read_start - kernel_s;
    io_failure ignored = {};
    close_input_stream(a, &ignored);  // on a failure: the lease goes back
    if (rc != 0 || check_input(paths[1], B) != 0) return -1;
    return write_matrix(paths[2], C);
}
