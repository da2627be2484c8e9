#include "file_changes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "files.h"

const std::vector<file_change_case> FILE_CHANGES = {
    {CHANGE_CHMOD, "chmod"},         {CHANGE_LINK, "link"},       {CHANGE_UNLINK, "unlink"},
    {CHANGE_RENAME, "rename"},       {CHANGE_REPLACE, "replace"}, {CHANGE_TOUCH, "touch"},
    {CHANGE_APPEND, "append"},       {CHANGE_PWRITE, "pwrite"},   {CHANGE_TRUNCATE, "truncate"},
    {CHANGE_SHARED_MAP, "shared-map"}, {CHANGE_REWRITE, "rewrite"},
};

namespace {

const off_t CUT_TO = 8 + 8 * 1000;
const char APPENDED[] = "bytes after the last element";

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
    snprintf(name, sizeof name, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
             static_cast<unsigned long long>(st.st_ino));
    return name;
}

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

bool is_writer(file_change c) { return c >= CHANGE_APPEND; }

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
