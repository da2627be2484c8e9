// rowdot: C = A * B on one process, with per-phase timings.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host.h"
#include "kernels.h"
#include "mapped.h"
#include "matrix.h"
#include "matrix_input.h"
#include "messages.h"
#include "rowdot_lines.h"
#include "run_steps.h"

namespace {

void usage(const char *prog)
{
    // An empty argument vector reaches main as argv[0] == NULL or "".
    if (prog == nullptr || prog[0] == '\0') prog = "rowdot";
    fprintf(stderr, rowdot_line::USAGE, prog);
}

// What the run may use and what sets it, or -1 after a line for a
// ROWDOT_MEMORY_LIMIT that is not a size.
int read_budget(uint64_t *budget, budget_bound *bound)
{
    if (memory_budget(budget, bound) == 0) return 0;
    fprintf(stderr, rowdot_line::MEMORY_LIMIT, getenv("ROWDOT_MEMORY_LIMIT"));
    return -1;
}

// A held whole (mapped or copied, read_start on): B read, then the kernel
// over all of A, then the write. 0, or -1 after one line on stderr.
int run_held(char **argv, double read_start, Matrix *A, Matrix *B, Matrix *C, phase_times *t)
{
    // read: both files opened, their elements brought into memory, closed;
    // the shapes checked and C made.
    if (read_matrix(argv[2], B) != 0) return -1;
    if (check_shapes(A, B) != 0 || alloc_result(A->rows, C) != 0) return -1;

    // compute: the kernel alone.
    const double compute_start = now_sec();
    t->read_s = compute_start - read_start;
    multiply_rows(A, B, C);
    t->write_start = now_sec();
    t->compute_s = t->write_start - compute_start;
    // write: mapped inputs were read in the kernel, so only now is it known
    // that nobody changed them meanwhile (their leases go back before C,
    // maybe one of them, is written); then C opened, written and closed.
    if (check_input(argv[1], A) != 0 || check_input(argv[2], B) != 0) return -1;
    return write_matrix(argv[3], C);
}

// What rowdot holds beside A's elements, as the budget counts them: C (m
// doubles, alloc_result) and B (n, read_matrix), each with its row table,
// and a stream's two pieces (run_streamed).
run_memory rowdot_memory() { return {2 * sizeof(double), 2 * sizeof(double), 2}; }

// A opened the way the library chooses for it (matrix_input.h: open_input),
// then held or streamed. 0, or -1 after one line on stderr.
int run(char **argv, uint64_t budget, budget_bound bound, double read_start, Matrix *A, Matrix *B, Matrix *C,
        phase_times *t)
{
    const run_memory beside = rowdot_memory();
    opened_input in = {};
    io_failure f = {};
    const int rc = open_input(argv[1], budget, bound, &beside, INPUT_PRESENT, &in, &f);
    report_io_serial(argv[1], f);
    if (rc != 0) return -1;
    if (input_is_held(&in)) {
        *A = in.held;  // A owns the elements from here
        return run_held(argv, read_start, A, B, C, t);
    }
    const char *const paths[3] = {argv[1], argv[2], argv[3]};
    return run_streamed(paths, &in.stream, read_start, A, B, C, t);
}

void report(const Matrix *A, const Matrix *B, const Matrix *C, const phase_times *t)
{
    printf("TIMING total_s=%.9f read_s=%.9f compute_s=%.9f write_s=%.9f m=%zu n=%zu\n",
           t->total_s, t->read_s, t->compute_s, t->write_s, A->rows, A->cols);
    printf("Matrix-Vector Multiply: A(%zu x %zu) * B(%zu x %zu) -> C(%zu x %zu)\n"
           "Elapsed times (seconds):\n"
           "  read:    %.9f\n"
           "  compute: %.9f\n"
           "  write:   %.9f\n"
           "  total:   %.9f\n",
           A->rows, A->cols, B->rows, B->cols, C->rows, C->cols,
           t->read_s, t->compute_s, t->write_s, t->total_s);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        usage(argc > 0 ? argv[0] : nullptr);
        return 1;
    }
    Matrix A = {}, B = {}, C = {};
    phase_times t = {};
    int status = 1;
    // Inputs are mapped only where a truncation cannot end the process; if
    // the guard cannot be had, they are copied.
    install_sigbus_guard();
    ignore_write_signals();

    uint64_t budget = 0;
    budget_bound bound = BUDGET_UNBOUNDED;
    if (read_budget(&budget, &bound) != 0) return 1;

    // total: from here to the end of the write; printing is not included.
    // The read starts with it.
    const double total_start = now_sec();
    if (run(argv, budget, bound, total_start, &A, &B, &C, &t) != 0) goto out;
    {
        const double total_end = now_sec();
        t.total_s = total_end - total_start;
        t.write_s = total_end - t.write_start;
    }

    begin_report();
    report(&A, &B, &C, &t);
    if (finish_report("Error: ") != 0) goto out;
    status = 0;
out:
    free_matrix(&C);
    free_matrix(&B);
    free_matrix(&A);
    return status;
}
