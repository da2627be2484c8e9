// One change made to input A by another process while a program uses it,
// the loop both programs' tests run over every change and file system.
#pragma once

#include <functional>
#include <string>

#include "file_changes.h"
#include "run_program.h"

// What came of it: the program's run, what it wrote at C, and for a writer
// whether it waited on the program's lease, how it ended and what A held
// once it was done.
struct change_in_use {
    int b_fed;  // 0 once all of B went to the pipe, -1 if not
    program_result run;
    std::string c_bytes;
    int writer_waited;  // 0 once seen waiting (or not a writer), -1 if not
    int writer_status;  // a writer's exit status; 0 for a change made at once
    std::string a_after;
};

// A (a_bytes) written afresh in dir, B a named pipe there that the program
// waits on, C beside them; the program started by start(A, B, C); the change
// made (or its writer started) once the program has opened B, so after it
// holds A; then B fed (b_bytes) and the program and any writer waited for
// (timeout_s each). 0 with *out filled, or -1 with *why saying what could
// not be set up.
int change_while_in_use(const std::string &dir, const std::string &a_bytes, const std::string &b_bytes,
                        const file_change_case &c,
                        const std::function<running_program(const std::string &, const std::string &,
                                                            const std::string &)> &start,
                        double timeout_s, change_in_use *out, std::string *why);

// What every such run must show (gtest expectations, each naming `what`):
// a writer held up by the program's lease (not merely slower), B fed whole,
// status 0 with the C of A as it was when the program opened it (c_bytes),
// and a writer that then made its change in full.
void expect_one_state_of_a(const change_in_use &got, const file_change_case &c, const std::string &a_bytes,
                           const std::string &c_bytes, const std::string &what);
