/*
 * Stages a change to A at a known moment, using the fifo B as the gate: the program is held
 * waiting for B's bytes while the change is made, then B is fed and closed and the results are
 * gathered. The second function turns those results into test expectations, and fits only a run
 * that returned 0.
 */
#include "change_in_use.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "files.h"

int change_while_in_use(const std::string &dir, const std::string &a_bytes, const std::string &b_bytes,
                        const file_change_case &c,
                        const std::function<running_program(const std::string &, const std::string &,
                                                            const std::string &)> &start,
                        double timeout_s, change_in_use *out, std::string *why)
{
    *out = {};
    const std::string A = dir + "/a.bin", B = dir + "/b.fifo", C = dir + "/c.bin";
    // mkfifo fails if the name exists, so what an earlier run left in dir has to go first.
    for (const std::string &f : {A, A + ".old", A + ".link", B, C}) unlink(f.c_str());
    write_file(A, a_bytes);
    if (mkfifo(B.c_str(), 0600) != 0) {
        *why = "mkfifo " + B + " failed";
        return -1;
    }
    const running_program proc = start(A, B, C);
    const int fd = open_fifo_writer(B, proc, timeout_s);
    if (fd < 0) {
        *why = "the program never opened B: " + finish_program(proc, timeout_s).err;
        return -1;
    }
    const int writer = start_change(c.change, A);
    if (writer < 0) {
        // Closing our end first lets a program still reading B see end of file instead of waiting
        // for more.
        close(fd);
        finish_program(proc, timeout_s);
        *why = std::string("the change '") + c.name + "' could not be made";
        return -1;
    }
    // The writer really is held up by the program, not merely slower.
    if (is_writer(c.change)) out->writer_waited = wait_until_writer_waits(A, writer);
    out->b_fed = write_all(fd, b_bytes);
    // Without this close, a program reading B to its end would not finish.
    close(fd);
    out->run = finish_program(proc, timeout_s);
    out->c_bytes = read_file(C);
    if (!is_writer(c.change)) return 0;
    // Collected after the program, since a writer held up by it may not end sooner.
    out->writer_status = finish_writer(writer);
    out->a_after = read_file(A);
    return 0;
}

void expect_one_state_of_a(const change_in_use &got, const file_change_case &c, const std::string &a_bytes,
                           const std::string &c_bytes, const std::string &what)
{
    EXPECT_EQ(got.writer_waited, 0) << what;
    EXPECT_EQ(got.b_fed, 0) << what;
    EXPECT_EQ(got.run.exit_code, 0) << what << ": " << got.run.err;
    EXPECT_EQ(got.c_bytes, c_bytes) << what;
    // For other changes a_after was left empty, so the checks below would not apply.
    if (!is_writer(c.change)) return;
    EXPECT_EQ(got.writer_status, 0) << what;
    EXPECT_EQ(got.a_after, bytes_after(c.change, a_bytes)) << what;
}
