// gridfill: writes a rows x cols matrix of uniform random doubles.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "fill.h"
#include "gridfill_lines.h"
#include "host.h"
#include "matrix.h"
#include "messages.h"
#include "options.h"
#include "output.h"

namespace {

// Refuses, before any work or file is touched, what could not be held in
// memory as one block (the size a reader of the file will need) or what the
// int32 header could not describe. Fills *g and the file's size in *bytes.
int check_request(const gridfill_request *req, generated_matrix *g, size_t *bytes)
{
    const size_t rows = static_cast<size_t>(req->rows), cols = static_cast<size_t>(req->cols);
    size_t total, count;
    if (matrix_block_size(rows, cols, &total, &count) != MATRIX_SIZE_OK || matrix_file_bytes(rows, cols, bytes) != 0) {
        fputs(gridfill_line::SIZE_OVERFLOW, stderr);
        return -1;
    }
    if (rows > INT32_MAX || cols > INT32_MAX) {
        fputs(gridfill_line::PAST_HEADER, stderr);
        return -1;
    }
    *g = {rows, cols, 0, req->lower, req->upper};
    return 0;
}

void report(const gridfill_request *req, const generated_matrix *g)
{
    printf("Wrote matrix: %ld x %ld (range %.6g..%.6g) to '%s'\n"
           "Header: [int rows=%d][int cols=%d], followed by %zu doubles (row-major).\n",
           static_cast<long>(req->rows), static_cast<long>(req->cols), req->lower, req->upper,
           req->output, static_cast<int>(g->rows), static_cast<int>(g->cols), g->rows * g->cols);
}

}  // namespace

int main(int argc, char **argv)
{
    ignore_write_signals();
    gridfill_request req;
    parse_command_line(argc, argv, &req);

    generated_matrix g = {};
    size_t bytes = 0;
    if (check_request(&req, &g, &bytes) != 0) return 1;
    if (check_output_room(req.output, bytes) != 0) return 1;
    if (const char *warning = bounds_warning(req.lower, req.upper)) fputs(warning, stderr);
    g.seed = choose_seed();
    // Progress only for a person watching: scripts see the same lines as ever.
    if (write_generated(req.output, &g, isatty(STDERR_FILENO)) != 0) return 1;
    begin_report();
    report(&req, &g);
    if (finish_report("Error: ") != 0) return 1;
    return 0;
}
