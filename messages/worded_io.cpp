// The file operations as each program calls them: the library's verdict,
// then the program's line for it.
#include "messages.h"

namespace {

using reporter = void (*)(const char *, const io_failure &);

int read_with(const char *path, Matrix *out, reporter report)
{
    // Zeroed so that a field the library leaves alone reads as 0; an `err` of 0 on a short read,
    // for instance, is worded as "unexpected EOF".
    io_failure f = {};
    const int rc = read_matrix_file(path, out, &f);
    // Called on success too, since a complete read may still carry a close warning; that warning
    // leaves `rc` as it was.
    report(path, f);
    return rc;
}

int write_with(const char *path, const Matrix *m, reporter report)
{
    io_failure f = {};
    const int rc = write_matrix_file(path, m, &f);
    report(path, f);
    return rc;
}

int check_with(const char *path, Matrix *m, reporter report)
{
    // release_input gives only a result code, so the failure is built here; the IO_CHANGED wording
    // uses nothing but the path.
    if (release_input(m) == 0) return 0;
    io_failure f = {};
    f.kind = IO_CHANGED;
    report(path, f);
    return -1;
}

}  // namespace

int check_output_room(const char *path, size_t bytes)
{
    io_failure f = {};
    const int rc = check_write_room(path, bytes, &f);
    report_io_serial(path, f);
    return rc;
}

// Each pair differs only in the reporter passed, so both programs get the same result codes.
int read_matrix(const char *path, Matrix *out) { return read_with(path, out, report_io_serial); }
int read_matrix_rank0(const char *path, Matrix *out) { return read_with(path, out, report_io_rank0); }
int write_matrix(const char *path, const Matrix *m) { return write_with(path, m, report_io_serial); }
int write_matrix_rank0(const char *path, const Matrix *m) { return write_with(path, m, report_io_rank0); }
int check_input(const char *path, Matrix *m) { return check_with(path, m, report_io_serial); }
int check_input_rank0(const char *path, Matrix *m) { return check_with(path, m, report_io_rank0); }
