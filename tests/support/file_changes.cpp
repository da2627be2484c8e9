/*
 * Changes a matrix file from another process while a program reads it, then judges whether the
 * program's result fits one whole state of that file. start_change, wait_until_writer_waits and
 * finish_writer drive a single change that a lease can hold up, while start_writer forks the
 * racing and the toggling writers and returns a pid only once the child has said over a pipe that
 * it is ready. A pid belongs to the caller, who must collect it with finish_writer or
 * stop_aba_writer. The judges return an empty string for a sound run. The remaining helpers run or
 * read as a user who gets no lease.
 */
#include "file_changes.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "files.h"
#include "run_program.h"

const std::vector<file_change_case> FILE_CHANGES = {
    {CHANGE_CHMOD, "chmod"},         {CHANGE_LINK, "link"},       {CHANGE_UNLINK, "unlink"},
    {CHANGE_RENAME, "rename"},       {CHANGE_REPLACE, "replace"}, {CHANGE_TOUCH, "touch"},
    {CHANGE_APPEND, "append"},       {CHANGE_PWRITE, "pwrite"},   {CHANGE_TRUNCATE, "truncate"},
    {CHANGE_SHARED_MAP, "shared-map"}, {CHANGE_REWRITE, "rewrite"},
};

namespace {

// 8008 bytes, the header and 1000 doubles. The file must be longer than this: truncate would pad a
// shorter one with zeros, which bytes_after does not predict.
const off_t CUT_TO = 8 + 8 * 1000;
const char APPENDED[] = "bytes after the last element";

// Keeps the 8-byte header and any tail shorter than a double: for 28 bytes the loop writes at 8
// and 16, then stops because 24 + 8 exceeds 28.
std::string twos(const std::string &before)
{
    std::string after = before;
    const double two = 2.0;
    for (size_t at = 8; at + 8 <= after.size(); at += 8) memcpy(&after[at], &two, 8);
    return after;
}

// Runs in the forked writer: plain system calls only.
int write_change(file_change c, const char *path, const std::string &after)
{
    // A lease held elsewhere stalls the open for writing, or the truncate, until it is released or
    // the kernel breaks it. The result becomes the child's exit status, 0 only if the whole change
    // was made.
    switch (c) {
    case CHANGE_APPEND: {
        const int fd = open(path, O_WRONLY | O_APPEND);
        if (fd < 0) return 1;
        const ssize_t n = write(fd, APPENDED, sizeof APPENDED - 1);
        return close(fd) == 0 && n == static_cast<ssize_t>(sizeof APPENDED - 1) ? 0 : 1;
    }
    case CHANGE_PWRITE: {
        const int fd = open(path, O_WRONLY);
        if (fd < 0) return 1;
        const ssize_t n = pwrite(fd, after.data() + 8, after.size() - 8, 8);
        return close(fd) == 0 && n == static_cast<ssize_t>(after.size() - 8) ? 0 : 1;
    }
    case CHANGE_TRUNCATE:
        return truncate(path, CUT_TO) == 0 ? 0 : 1;
    case CHANGE_SHARED_MAP: {
        const int fd = open(path, O_RDWR);
        if (fd < 0) return 1;
        void *p = mmap(nullptr, after.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (p == MAP_FAILED) return 1;
        memcpy(static_cast<char *>(p) + 8, after.data() + 8, after.size() - 8);
        return msync(p, after.size(), MS_SYNC) == 0 && munmap(p, after.size()) == 0 ? 0 : 1;
    }
    case CHANGE_REWRITE: {
        // The file is empty from this open until the write below, so a reader can meet it short.
        const int fd = open(path, O_WRONLY | O_TRUNC);
        if (fd < 0) return 1;
        const ssize_t n = write(fd, after.data(), after.size());
        return close(fd) == 0 && n == static_cast<ssize_t>(after.size()) ? 0 : 1;
    }
    default:
        return 1;
    }
}

// "MAJ:MIN:INODE" as /proc/locks names a file.
std::string lock_name(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "";
    char name[64];
    // Hex device numbers of at least two digits and a decimal inode: device 8:1, inode 1234 gives
    // 08:01:1234. lease_breaking compares whole words, so the format has to match the kernel's
    // exactly.
    snprintf(name, sizeof name, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
             static_cast<unsigned long long>(st.st_ino));
    return name;
}

// All three words must stand on the same line; the flags start afresh for each, so a breaking
// lease on another file does not count.
bool lease_breaking(const std::string &name)
{
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream words(line);
        bool lease = false, breaking = false, file = false;
        for (std::string w; words >> w;) {
            lease = lease || w == "LEASE";
            breaking = breaking || w == "BREAKING";
            file = file || w == name;
        }
        if (lease && breaking && file) return true;
    }
    return false;
}

}  // namespace

// Relies on the order of the enum: a new change that needs no writer process has to go before
// CHANGE_APPEND.
bool is_writer(file_change c) { return c >= CHANGE_APPEND; }

// The changes in the switch run in this process and do not open the file for writing. The others
// can block on a lease, hence the fork.
int start_change(file_change c, const std::string &path)
{
    const std::string dir = path.substr(0, path.rfind('/') + 1);
    switch (c) {
    case CHANGE_CHMOD:
        return chmod(path.c_str(), 0600);
    case CHANGE_LINK:
        return link(path.c_str(), (path + ".link").c_str());
    case CHANGE_UNLINK:
        return unlink(path.c_str());
    case CHANGE_RENAME:
        return rename(path.c_str(), (path + ".old").c_str());
    case CHANGE_REPLACE:
        write_file(path + ".new", read_file(path));
        return rename((path + ".new").c_str(), path.c_str());
    case CHANGE_TOUCH:
        return utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
    default:
        break;
    }
    const std::string after = bytes_after(c, read_file(path));
    const pid_t pid = fork();
    if (pid == 0) {
        // SIGIO is the default notice of a breaking lease; a handler set in this process would be
        // inherited by the child.
        signal(SIGIO, SIG_DFL);
        _exit(write_change(c, path.c_str(), after));
    }
    return pid;
}

int wait_until_writer_waits(const std::string &path, int pid, double timeout_s)
{
    const std::string name = lock_name(path);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
        if (lease_breaking(name)) return 0;
        // With WNOHANG, waitid also returns 0 for a child still running; si_pid then stays 0,
        // which tells the two apart.
        siginfo_t info = {};
        // Looked at, not reaped: finish_writer collects its status.
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
}

int finish_writer(int pid, double timeout_s)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// For the three cases that use twos, start_change hands this same result to the writer; append and
// truncate share only the constants with write_change and must be kept in step with it.
std::string bytes_after(file_change c, const std::string &before)
{
    switch (c) {
    case CHANGE_APPEND:
        return before + APPENDED;
    case CHANGE_PWRITE:
    case CHANGE_SHARED_MAP:
    case CHANGE_REWRITE:
        return twos(before);
    case CHANGE_TRUNCATE:
        return before.substr(0, static_cast<size_t>(CUT_TO));
    default:
        return before;
    }
}

namespace {

// Runs in the forked writer: plain system calls only. The mapping is held
// until the change is made, so that the file stays open for writing.
int race(const char *path, racing_write how, int delay_ms, double value, int ready_fd)
{
    const int fd = open(path, O_RDWR);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < 8) return 1;
    const size_t size = static_cast<size_t>(st.st_size), count = (size - 8) / 8;
    char *base = static_cast<char *>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (base == MAP_FAILED) return 1;
    volatile double *elements = reinterpret_cast<volatile double *>(base + 8);
    // Each store dirties its page and takes the write fault now rather than during the race;
    // volatile keeps the compiler from dropping the self-assignment.
    for (size_t i = 0; i < count; i++) elements[i] = elements[i];
    // The watch comes after the writer's own open, which would otherwise set it off, and before
    // the ready byte, so that the program's open cannot slip past it.
    const int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, path, IN_OPEN) < 0) return 1;
    if (write(ready_fd, "r", 1) != 1) return 1;
    close(ready_fd);
    struct pollfd p = {watch, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) return 2;
    struct timespec delay = {delay_ms / 1000, (delay_ms % 1000) * 1000000L};
    nanosleep(&delay, nullptr);
    switch (how) {
    // Element 0 first, then the rest from the last back: every state the
    // file passes through has element 0 new once anything is, while a copy
    // torn by the writer (element 0 read before it started, later ones
    // after) has element 0 old and others new.
    case RACE_SHARED_MAP:
        memcpy(base + 8, &value, 8);
        // The test runs before the decrement: with count 4 this writes elements 3, 2, 1 and stops
        // short of element 0, already set.
        for (size_t i = count; i-- > 1;) memcpy(base + 8 + i * 8, &value, 8);
        return 0;
    case RACE_PWRITE: {
        const size_t piece = 8192;  // elements
        double buf[8192];
        for (double &d : buf) d = value;
        if (pwrite(fd, buf, 8, 8) != 8) return 1;
        // end is the start of the part already new. For count 20000 the pieces are [11808, 20000),
        // [3616, 11808) and [1, 3616).
        for (size_t end = count; end > 1;) {
            const size_t n = end - 1 < piece ? end - 1 : piece;
            end -= n;
            if (pwrite(fd, buf, n * 8, static_cast<off_t>(8 + end * 8)) != static_cast<ssize_t>(n * 8)) return 1;
        }
        return 0;
    }
    case RACE_TRUNCATE:
        return ftruncate(fd, static_cast<off_t>(8 + count / 2 * 8)) == 0 ? 0 : 1;
    }
    return 1;
}

}  // namespace

namespace {

// Forks a writer that runs `body` (its exit status) and says on ready_fd
// when it is set; the writer never outlives the test. Its pid once it is
// ready, else -1 (and nothing left running).
template <typename Body> int start_writer(Body body)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(ready[0]);
        close(ready[1]);
        return -1;
    }
    if (pid == 0) {
        close(ready[0]);
        // The death signal covers only a parent that dies after prctl; comparing getppid with the
        // pid taken before the fork catches one that died earlier.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
        _exit(body(ready[1]));
    }
    // With this end left open, the read below would never return if the child exited before
    // writing its byte.
    close(ready[1]);
    char c = 0;
    const ssize_t n = read(ready[0], &c, 1);
    close(ready[0]);
    // One byte means ready; end of file means the body gave up, and the child is reaped before -1
    // is returned.
    if (n == 1) return pid;
    int status = 0;
    waitpid(pid, &status, 0);
    return -1;
}

}  // namespace

int start_racing_writer(const std::string &path, racing_write how, int delay_ms, double value)
{
    return start_writer([&](int ready_fd) { return race(path.c_str(), how, delay_ms, value, ready_fd); });
}

int race_on_new_file(const std::string &path, const std::string &bytes, racing_write how, int delay_ms)
{
    write_file(path, bytes);
    if (chmod(path.c_str(), 0644) != 0) return -1;
    return start_racing_writer(path, how, delay_ms, 2.0);
}

std::string ones_matrix_bytes(size_t m, size_t n)
{
    return matrix_bytes(static_cast<int32_t>(m), static_cast<int32_t>(n), std::vector<double>(m * n, 1.0));
}

namespace {

// A run against a writer that did not end with status 0: "" for status 1,
// no C and the line that A changed, was kept open for writing, or (where
// that is a sound end too) fell short; else what was wrong.
std::string failed_run_fault(int exit_code, const std::string &err, const std::string &c_path,
                             bool message_may_vanish, bool short_read_too)
{
    if (exit_code != 1) return "status " + std::to_string(exit_code) + ": " + err;
    if (file_exists(c_path)) return "status 1, but C was written";
    if (message_may_vanish && err.empty()) return "";
    // A short read is accepted for the racing writers, which include a truncation, but not for the
    // toggling one, which never alters the size.
    if (err.find("changed or could not be read while in use") == std::string::npos &&
        err.find("is open for writing elsewhere") == std::string::npos &&
        (!short_read_too || err.find("short read on") == std::string::npos))
        return "status 1 without the changed-input line: " + err;
    return "";
}

}  // namespace

std::string raced_run_fault(int exit_code, const std::string &err, const std::string &c_path, size_t m, size_t n,
                            bool message_may_vanish)
{
    if (exit_code != 0) return failed_run_fault(exit_code, err, c_path, message_may_vanish, true);
    if (!file_exists(c_path)) return "status 0 without C";
    const std::string c = read_file(c_path);
    if (c.size() != 8 + 8 * m) return "status 0 with a C of " + std::to_string(c.size()) + " bytes";
    // The states the file passes through: all old (every row n); or element
    // 0 new and elements [k, end) new for some k, so row 0 is more than n,
    // then rows of n, at most one row between n and 2n, then rows of 2n.
    const std::vector<double> v = file_doubles(c);
    const double old_row = static_cast<double>(n), new_row = 2.0 * old_row;
    size_t i = 0;
    while (i < v.size() && v[i] == old_row) i++;
    if (i == v.size()) return "";
    const std::string torn = "status 0 with a C of no state A passed through: C[0] = " + std::to_string(v[0]) +
                             ", C[" + std::to_string(i) + "] = " + std::to_string(v[i]);
    // Every change of the elements begins with element 0, so a C that differs at all must show it
    // in row 0: with n = 4, above 4 and at most 8.
    if (v[0] <= old_row || v[0] > new_row) return torn;
    // Rows after the first must read old, then at most one mixed, then new. For n = 4, 5 4 6 8 8
    // passes, while 5 4 8 4 8 stops at the second 4 and is torn.
    i = 1;
    while (i < v.size() && v[i] == old_row) i++;
    // Still 1 when row 1 is not old. The last test needs it: for n = 4, 7 8 8 passes, but 7 6 8 is
    // torn, as row 0 gets its second new element only after row 1 is finished.
    const bool rest_all_new = i == 1;
    if (i < v.size() && v[i] > old_row && v[i] <= new_row) i++;
    while (i < v.size() && v[i] == new_row) i++;
    if (i != v.size()) return torn;
    // Row 0 holds more than its first element new only once every later row is.
    if (v[0] != old_row + 1.0 && !(rest_all_new && (v.size() == 1 || v[1] == new_row))) return torn;
    return "";
}

const std::vector<racing_case> RACING_WRITES = {
    {RACE_SHARED_MAP, "shared map"}, {RACE_PWRITE, "pwrite"}, {RACE_TRUNCATE, "truncate"}};
const std::vector<int> RACE_DELAYS_MS = {0, 5, 30, 100};

namespace {

const char *const OTHER_ID = "65534";  // nobody / nogroup on Debian

}  // namespace

namespace {

// Whether that user can run the programs where they were built: a build in
// a folder only its owner may enter (root's home) cannot be run as anyone
// else. The test binary lies beside the programs.
bool other_user_reaches_the_build()
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return false;
    self[n] = '\0';
    const uid_t id = static_cast<uid_t>(std::stoul(OTHER_ID));
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Groups go before the user id, for changing them needs the privilege that setresuid gives
        // up. It happens in a child because the process could not get root back.
        if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0) _exit(2);
        _exit(access(self, X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool can_run_as_other_user()
{
    // Worked out once per process. The fork comes last, after the cheaper checks and after root is
    // established, which dropping the ids requires.
    static const bool can = geteuid() == 0 && !programs_run_emulated() && access("/usr/bin/setpriv", X_OK) == 0 &&
                            other_user_reaches_the_build();
    return can;
}

std::vector<std::string> as_other_user(const std::vector<std::string> &argv)
{
    std::vector<std::string> all = {"/usr/bin/setpriv", std::string("--reuid=") + OTHER_ID,
                                    std::string("--regid=") + OTHER_ID, "--clear-groups", "--"};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

std::string other_user_out_dir(const std::string &dir)
{
    // 0755 lets the other user enter dir but not create anything in it, hence the folder of its
    // own. An existing folder is accepted, so repeated calls work; failure gives an empty path.
    const std::string out = dir + "/out";
    const uid_t id = static_cast<uid_t>(std::stoul(OTHER_ID));
    if (chmod(dir.c_str(), 0755) != 0 || (mkdir(out.c_str(), 0700) != 0 && errno != EEXIST) ||
        chown(out.c_str(), id, static_cast<gid_t>(id)) != 0)
        return "";
    return out;
}

namespace {

// Runs in the forked writer until it is killed.
int publish_and_retract(const char *path, bool through_map, int period_us, int ready_fd)
{
    const int fd = open(path, O_RDWR);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < 8) return 1;
    int32_t header[2] = {0, 0};
    if (pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return 1;
    const off_t x = static_cast<off_t>(8 + ABA_COL * 8);
    // header[1] is the column count. With 20 columns, x lies at byte 88 and y at 8 + 60010 * 8 =
    // 480088.
    const off_t y = static_cast<off_t>(8 + (ABA_Y_ROW * static_cast<size_t>(header[1]) + ABA_COL) * 8);
    char *base = nullptr;
    if (through_map) {
        base = static_cast<char *>(mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED,
                                        fd, 0));
        if (base == MAP_FAILED) return 1;
        close(fd);
    }
    if (write(ready_fd, "r", 1) != 1) return 1;
    close(ready_fd);
    const double one = 1.0, two = 2.0;
    const struct timespec pause = {0, period_us * 1000L};
    auto set = [&](off_t at, const double &v) {
        if (through_map) {
            memcpy(base + at, &v, 8);
            // Keeps the stores in program order as other processors see them; without it y could
            // appear before x and the forbidden state would exist.
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
        } else if (pwrite(fd, &v, 8, at) != 8) {
            _exit(1);
        }
    };
    // The pair (x, y) runs through (1, 1), (2, 1), (2, 2), (2, 1) and back to (1, 1); (1, 2) never
    // occurs, which is what aba_run_fault tests for.
    for (;;) {
        set(x, two);
        set(y, two);
        if (period_us > 0) nanosleep(&pause, nullptr);
        set(y, one);
        set(x, one);
        if (period_us > 0) nanosleep(&pause, nullptr);
    }
}

}  // namespace

int start_aba_writer(const std::string &path, bool through_map, int period_us)
{
    return start_writer(
        [&](int ready_fd) { return publish_and_retract(path.c_str(), through_map, period_us, ready_fd); });
}

int stop_aba_writer(int pid)
{
    int status = 0;
    // Still running (not ended by a failed write) until killed here.
    const int running = waitpid(pid, &status, WNOHANG) == 0;
    if (running) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return running && WIFSIGNALED(status) ? 0 : -1;
}

std::string aba_run_fault(int exit_code, const std::string &err, const std::string &c_path, size_t m, size_t n,
                          bool message_may_vanish)
{
    if (exit_code != 0) return failed_run_fault(exit_code, err, c_path, message_may_vanish, false);
    if (!file_exists(c_path)) return "status 0 without C";
    const std::vector<double> c = file_doubles(read_file(c_path));
    if (c.size() != m) return "status 0 with a C of " + std::to_string(c.size()) + " elements";
    const double old_row = static_cast<double>(n), new_row = old_row + 1.0;
    for (size_t i = 0; i < m; i++)
        if (i != 0 && i != ABA_Y_ROW && c[i] != old_row) return "status 0 with C[" + std::to_string(i) + "] wrong";
    const double x = c[0], y = c[ABA_Y_ROW];
    if ((x != old_row && x != new_row) || (y != old_row && y != new_row)) return "status 0 with C[0] or C[y] wrong";
    if (x == old_row && y == new_row) return "status 0 with the C of a state A never had (x = 1, y = 2)";
    return "";
}

namespace {

// CAP_LEASE in or out of the effective set, the rest as it is.
bool set_lease_capability(bool on)
{
    __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &head, data) != 0) return false;
    const unsigned bit = 1u << (CAP_LEASE % 32);
    if (on) {
        // capset refuses an effective capability that is not permitted, so the bit is set only
        // where it can be.
        data[CAP_LEASE / 32].effective |= bit & data[CAP_LEASE / 32].permitted;
    } else {
        data[CAP_LEASE / 32].effective &= ~bit;
    }
    return syscall(SYS_capset, &head, data) == 0;
}

}  // namespace

bool read_without_leases(const std::string &path)
{
    if (geteuid() != 0) return false;
    const uid_t id = static_cast<uid_t>(std::stoul(OTHER_ID));
    // A lease goes to the file's owner or to a holder of CAP_LEASE, so both have to go. The
    // capability is dropped only after chown has succeeded.
    return chown(path.c_str(), id, static_cast<gid_t>(id)) == 0 && set_lease_capability(false);
}

// Works because only the effective set was cut and the permitted set still has the bit. The file
// keeps its new owner.
void take_leases_back() { set_lease_capability(true); }
