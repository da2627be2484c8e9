// Runs a program to completion (or a timeout) and captures what it said.
#pragma once

#include <string>
#include <vector>

struct program_result {
    int exit_code;   // exit status, or 128 + signal, or -1 if it timed out
    bool timed_out;
    long max_rss_kb;  // peak resident size of the process (not of its children)
    std::string out;
    std::string err;
};

// Runs path with argv (argv[0] included, may be empty: then the program sees
// argc == 0) in directory cwd ("" for the current one). The whole process
// group is killed after timeout_s seconds.
program_result run_program(const std::string &path, const std::vector<std::string> &argv,
                           double timeout_s = 60.0, const std::string &cwd = "");

// Drops the sanitizer runtime's own notes (a sanitizer build prints one when
// an impossible allocation fails, which the program then reports itself).
std::string without_sanitizer_notes(const std::string &err);

// Same, with argv[0] = path.
program_result run(const std::string &path, const std::vector<std::string> &args,
                   double timeout_s = 60.0);
