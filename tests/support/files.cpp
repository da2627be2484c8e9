/*
 * Creates and removes scratch folders for tests, and builds, reads and alters matrix files, whose
 * doubles start at byte 8 after two 32-bit fields. ScratchDir notes each folder in a fixed buffer
 * as well as in its members, so that the SIGINT and SIGTERM handler can delete it when TearDown is
 * not reached. The second folder is made only once file_systems is called.
 */
#include "files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

std::string matrix_bytes(int32_t rows, int32_t cols, const std::vector<double> &values)
{
    std::string s(8 + 8 * values.size(), '\0');
    memcpy(&s[0], &rows, 4);
    memcpy(&s[4], &cols, 4);
    if (!values.empty()) memcpy(&s[8], values.data(), 8 * values.size());
    return s;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<double> file_doubles(const std::string &bytes)
{
    // A partial last double is dropped: 28 bytes give (28 - 8) / 8 = 2 values.
    std::vector<double> v(bytes.size() < 8 ? 0 : (bytes.size() - 8) / 8);
    if (!v.empty()) memcpy(v.data(), bytes.data() + 8, 8 * v.size());
    return v;
}

namespace {

// The scratch folders of the test that runs now, for a SIGINT or SIGTERM
// that would otherwise end the process before TearDown: fixed buffers, so
// that the handler touches nothing but them and async-signal-safe calls.
char live_dirs[2][64];

// Each rm is waited for, then the signal is raised again with its default action, so that the
// process still ends by it.
void remove_live_dirs_and_die(int sig)
{
    for (char *dir : live_dirs) {
        if (dir[0] == '\0') continue;
        const pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/rm", "rm", "-rf", "--", dir, static_cast<char *>(nullptr));
            _exit(127);
        }
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void track_dir(int slot, const std::string &dir)
{
    static bool installed = false;
    if (!installed) {
        signal(SIGINT, remove_live_dirs_and_die);
        signal(SIGTERM, remove_live_dirs_and_die);
        installed = true;
    }
    snprintf(live_dirs[slot], sizeof live_dirs[slot], "%s", dir.c_str());
}

}  // namespace

void ScratchDir::SetUp()
{
    char tmpl[] = "/tmp/rowdot-test-XXXXXX";
    // mkdtemp writes the chosen name into tmpl, which is why it is a local array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    track_dir(0, dir_);
}

void ScratchDir::TearDown()
{
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (!shm_dir_.empty()) std::filesystem::remove_all(shm_dir_, ec);
    // Cleared after the removal, so that a signal arriving during it still finds the folder.
    track_dir(0, "");
    track_dir(1, "");
}

std::vector<std::string> ScratchDir::file_systems()
{
    if (shm_dir_.empty()) {
        char tmpl[] = "/dev/shm/rowdot-test-XXXXXX";
        // Without a usable /dev/shm, shm_dir_ stays empty and dir_ is returned alone.
        if (mkdtemp(tmpl) != nullptr) shm_dir_ = tmpl;
        if (!shm_dir_.empty()) track_dir(1, shm_dir_);
    }
    std::vector<std::string> dirs{dir_};
    if (!shm_dir_.empty()) dirs.push_back(shm_dir_);
    return dirs;
}

std::string ScratchDir::put(const std::string &name, const std::string &bytes)
{
    write_file(path(name), bytes);
    return path(name);
}

int set_element(const std::string &path, size_t cols, size_t row, size_t col, double v)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // With 3 columns, row 1, column 2 is element 5, at byte 48.
    const off_t at = static_cast<off_t>(8 + (row * cols + col) * sizeof v);
    const bool done = pwrite(fd, &v, sizeof v, at) == static_cast<ssize_t>(sizeof v);
    return close(fd) == 0 && done ? 0 : -1;
}
