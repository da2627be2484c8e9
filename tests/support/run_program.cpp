/*
 * Starts a program in its own process group with its output going to temporary files, waits for it
 * up to a deadline, and returns what it wrote. start_program makes the files and forks;
 * finish_program reaps the child, then reads and deletes the files, so it should be called once
 * for each start. In between, program_running and open_fifo_writer can watch the child without
 * reaping it. adopt_orphans and kill_leftover_children deal with processes that outlive the
 * program that started them.
 */
#include "run_program.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string slurp_and_remove(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(path.c_str());
    return ss.str();
}

}  // namespace

running_program start_program(const std::string &path, const std::vector<std::string> &argv,
                              const std::string &cwd, stdout_mode out)
{
    running_program p = {-1, "", ""};
    char out_name[] = "/tmp/rowdot-test-out-XXXXXX";
    char err_name[] = "/tmp/rowdot-test-err-XXXXXX";
    int out_fd = mkstemp(out_name);
    int err_fd = mkstemp(err_name);
    // The empty out_path tells finish_program that there is no output to collect.
    if (out_fd < 0 || err_fd < 0) return p;
    p.out_path = out_name;
    p.err_path = err_name;
    // A cross-built program runs through the emulator, which passes argv[0]
    // on (-0) and needs no change to the machine (no binfmt registration).
    std::vector<std::string> words;
#ifdef ROWDOT_EMULATOR
    {
        std::istringstream emulator(ROWDOT_EMULATOR);
        for (std::string w; emulator >> w;) words.push_back(w);
    }
    if (!words.empty()) {
        words.push_back("-0");
        words.push_back(argv.empty() ? "" : argv[0]);
        words.push_back(path);
        // argv[0] has already gone in after -0, so it is skipped here. With an emulator "emu -x",
        // path /b/p and argv {p, 3}, words becomes emu -x -0 p /b/p 3.
        words.insert(words.end(), argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    }
#endif
    const bool emulated = !words.empty();
    if (!emulated) words = argv;
    std::vector<char *> cargv;
    // These pointers lead into the strings of words, which must stay unchanged until the exec.
    for (const std::string &a : words) cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);

    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Own process group, so a timeout can take down mpirun and its ranks.
        setpgid(0, 0);
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        if (out == STDOUT_CAPTURED) dup2(out_fd, 1);
        if (out == STDOUT_FULL) dup2(open("/dev/full", O_WRONLY), 1);
        if (out == STDOUT_CLOSED) close(1);
        int broken[2];
        if (out == STDOUT_BROKEN_PIPE && pipe(broken) == 0) {
            // A pipe whose reader has gone: writing to it raises SIGPIPE.
            close(broken[0]);
            dup2(broken[1], 1);
            close(broken[1]);
            // An ignored signal stays ignored across exec, and open_fifo_writer ignores SIGPIPE in
            // this process, so the default has to be restored for the program to be killed by it.
            signal(SIGPIPE, SIG_DFL);
        }
        dup2(err_fd, 2);
        // Status 126 means the folder could not be entered, 127 that the exec failed. The chdir
        // comes first, so a relative path is looked up from cwd.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        if (emulated) execvp(cargv[0], cargv.data());
        else execv(path.c_str(), cargv.data());
        _exit(127);
    }
    close(out_fd);
    close(err_fd);
    // Parent and child both set the group, so it exists whichever runs first, and the kill in
    // finish_program can rely on it.
    if (pid > 0) setpgid(pid, pid);
    p.pid = pid;
    return p;
}

int program_running(const running_program &p)
{
    siginfo_t info = {};
    // WNOWAIT leaves an ended child for finish_program to reap. While the child runs, WNOHANG
    // makes the call succeed with si_pid 0.
    if (p.pid <= 0 || waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return 0;
    return info.si_pid == 0 ? 1 : 0;
}

program_result finish_program(const running_program &p, double timeout_s)
{
    program_result r = {-1, false, 0, "", ""};
    if (p.out_path.empty()) {
        r.err = "run_program: mkstemp failed";
        return r;
    }
    if (p.pid > 0) {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration<double>(timeout_s);
        int status = 0;
        struct rusage usage = {};
        for (;;) {
            // Polled rather than blocking, so that the deadline is checked between tries.
            pid_t w = wait4(p.pid, &status, WNOHANG, &usage);
            if (w == p.pid) break;
            if (std::chrono::steady_clock::now() > deadline) {
                // The negative pid signals every process in the group, not just the one started.
                kill(-p.pid, SIGKILL);
                waitpid(p.pid, &status, 0);
                r.timed_out = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        r.max_rss_kb = usage.ru_maxrss;
        if (!r.timed_out) {
            // A program killed by SIGKILL (9) reports 137. After a timeout exit_code keeps its
            // initial -1.
            if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
            else if (WIFSIGNALED(status)) r.exit_code = 128 + WTERMSIG(status);
        }
    }
    r.out = slurp_and_remove(p.out_path);
    r.err = without_sanitizer_notes(slurp_and_remove(p.err_path));
    return r;
}

int open_fifo_writer(const std::string &path, const running_program &reader, double timeout_s)
{
    // This holds for the whole process and stays in force after the return, so that later writes
    // report EPIPE.
    signal(SIGPIPE, SIG_IGN);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        // Without a reader, a non-blocking open fails with ENXIO at once.
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            // Only the open had to be non-blocking. write_all needs a blocking descriptor, since
            // it would take EAGAIN from a full pipe as a failure.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        // ENXIO only means that no reader is there yet; another error would not go away by
        // waiting.
        if (errno != ENXIO || !program_running(reader) || std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int write_all(int fd, const std::string &bytes)
{
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        // Interrupted before any byte was written, so the same piece is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Must run before a launcher dies: orphans are handed over at that moment, and earlier ones do not
// come back.
void adopt_orphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

namespace {

// Pids of this process's children, from /proc (a child's stat names its
// parent).
std::vector<pid_t> children_of_this_process()
{
    std::vector<pid_t> kids;
    const pid_t self = getpid();
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return kids;
    while (const dirent *e = readdir(proc)) {
        // Names that are not numbers, such as "self", give 0 and are skipped.
        const pid_t pid = static_cast<pid_t>(atol(e->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        // The process may have gone since the folder was listed.
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: comm may hold spaces and parentheses.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        // For "42 (a (b) c) S 7" this leaves " S 7", so state is S and ppid is 7.
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == self) kids.push_back(pid);
    }
    closedir(proc);
    return kids;
}

}  // namespace

int kill_leftover_children(double timeout_s)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    std::vector<pid_t> kids;
    for (;;) {
        // Takes any ended child, so a program still awaiting finish_program would lose its exit
        // status here.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        kids = children_of_this_process();
        if (kids.empty() || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Only children left at the deadline get here; if all ended by themselves, kids is empty and
    // the result is 0.
    for (pid_t pid : kids) kill(pid, SIGKILL);
    for (pid_t pid : kids) waitpid(pid, nullptr, 0);
    return static_cast<int>(kids.size());
}

bool programs_run_emulated()
{
#ifdef ROWDOT_EMULATOR
    // A blank setting counts as no emulator, just as start_program gets no words from it.
    return std::string(ROWDOT_EMULATOR).find_first_not_of(' ') != std::string::npos;
#else
    return false;
#endif
}

program_result run_program(const std::string &path, const std::vector<std::string> &argv,
                           double timeout_s, const std::string &cwd, stdout_mode out)
{
    return finish_program(start_program(path, argv, cwd, out), timeout_s);
}

std::string without_sanitizer_notes(const std::string &err)
{
    std::string kept;
    size_t start = 0;
    while (start < err.size()) {
        size_t end = err.find('\n', start);
        // The newline belongs to its line, so a dropped note leaves no blank line behind. A last
        // line without a newline runs to the end of the text.
        end = end == std::string::npos ? err.size() : end + 1;
        const std::string line = err.substr(start, end - start);
        if (line.find("WARNING: AddressSanitizer failed to allocate") == std::string::npos) kept += line;
        start = end;
    }
    return kept;
}

program_result run(const std::string &path, const std::vector<std::string> &args, double timeout_s)
{
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(path, argv, timeout_s);
}
