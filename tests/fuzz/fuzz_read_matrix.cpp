// Arbitrary bytes as a matrix file, through both reader variants. A reader
// must never crash or leak, and must never accept a file shorter than its
// header claims, nor fill the record with anything but that header's shape.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mapped.h"
#include "matrix.h"
#include "matrix_file.h"
#include "messages.h"

namespace {

std::string scratch_path;

void check(int rc, const Matrix &m, const uint8_t *data, size_t size)
{
    if (rc != 0) {
        if (m.block != nullptr || m.rows != 0) abort();  // failure must leave nothing
        return;
    }
    int32_t header[2];
    if (size < 8) abort();
    memcpy(header, data, 8);
    if (header[0] <= 0 || header[1] <= 0) abort();
    if (m.rows != static_cast<size_t>(header[0]) || m.cols != static_cast<size_t>(header[1])) abort();
    if (size - 8 < m.rows * m.cols * 8) abort();  // accepted a short file
    if (memcmp(m.data, data + 8, m.rows * m.cols * 8) != 0) abort();
    for (size_t i = 0; i < m.rows; i++)
        if (m.row_ptr[i] != m.data + i * m.cols) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Every rejected input prints one line; run_fuzz.sh passes
    // -close_fd_mask=2 to silence them while keeping the fuzzer's reports.
    scratch_path = "/tmp/rowdot-fuzz-reader-" + std::to_string(getpid()) + ".bin";
    atexit([] { unlink(scratch_path.c_str()); });  // libFuzzer ends its runs through exit()
    install_sigbus_guard();  // as the programs do, so that files are mapped
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *f = fopen(scratch_path.c_str(), "wb");
    if (f == nullptr) abort();
    if (size > 0 && fwrite(data, 1, size, f) != size) abort();
    if (fclose(f) != 0) abort();
    for (int variant = 0; variant < 2; variant++) {
        Matrix m;
        memset(&m, 0xAB, sizeof m);
        const int rc = variant == 0 ? read_matrix(scratch_path.c_str(), &m)
                                    : read_matrix_rank0(scratch_path.c_str(), &m);
        check(rc, m, data, size);
        free_matrix(&m);
    }
    return 0;
}
