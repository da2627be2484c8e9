// The files this process has opened as inputs, by device and inode: an
// output that is one of them is written beside it and renamed over it once
// whole (write_matrix.cpp), so that a write that fails part-way keeps the
// input as it was.
#include <sys/stat.h>

#include "file_steps.h"

namespace {

// A run opens two inputs; a process that opens more (a test) keeps the
// latest ones. One thread opens inputs and writes outputs.
const int KEPT = 8;
struct input_id {
    dev_t dev;
    ino_t ino;
    int used;
};
input_id kept[KEPT];
int next_slot = 0;

}  // namespace

void note_input_file(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || is_input_file(&st)) return;
    kept[next_slot] = {st.st_dev, st.st_ino, 1};
    next_slot = (next_slot + 1) % KEPT;
}

int is_input_file(const struct stat *st)
{
    for (const input_id &k : kept)
        if (k.used && k.dev == st->st_dev && k.ino == st->st_ino) return 1;
    return 0;
}
