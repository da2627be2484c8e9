// gridfill: writes a rows x cols matrix of uniform random doubles.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fill.h"
#include "matrix.h"
#include "options.h"
#include "output.h"
#include "report_out.h"

namespace {

// Sizes and allocates the block, refusing before any work or file is touched
// what the int32 header could not describe.
int alloc_request(const gridfill_request *req, Matrix *m)
{
    const size_t rows = static_cast<size_t>(req->rows), cols = static_cast<size_t>(req->cols);
    size_t total, count;
    if (matrix_block_size(rows, cols, &total, &count) != MATRIX_SIZE_OK) {
        fprintf(stderr, "Error: rows*cols overflows size_t.\n");
        return -1;
    }
    if (rows > INT32_MAX || cols > INT32_MAX) {
        fprintf(stderr, "Error: rows/cols exceed INT_MAX; cannot store in 2 x int header.\n");
        return -1;
    }
    void *block = alloc_block(total);
    if (block == nullptr) {
        fprintf(stderr, "Error: malloc(%zu) failed: %s\n", total, strerror(errno));
        return -1;
    }
    layout_matrix(block, rows, cols, m);
    populate_matrix(m);  // every element is about to be drawn
    return 0;
}

void report(const gridfill_request *req, const Matrix *m)
{
    printf("Wrote matrix: %ld x %ld (range %.6g..%.6g) to '%s'\n"
           "Header: [int rows=%d][int cols=%d], followed by %zu doubles (row-major).\n",
           static_cast<long>(req->rows), static_cast<long>(req->cols), req->lower, req->upper,
           req->output, static_cast<int>(m->rows), static_cast<int>(m->cols), m->rows * m->cols);
}

}  // namespace

int main(int argc, char **argv)
{
    gridfill_request req;
    parse_command_line(argc, argv, &req);

    Matrix m = {};
    int status = 1;
    if (alloc_request(&req, &m) != 0) goto out;
    fill_uniform(&m, choose_seed(), req.lower, req.upper);
    if (write_generated(req.output, &m) != 0) goto out;
    begin_report();
    report(&req, &m);
    if (finish_report("Error: writing the report to stdout failed: %s\n") != 0) goto out;
    status = 0;
out:
    free_matrix(&m);
    return status;
}
