#include "map_guard.h"
#include "mapped.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace {

// A handful of inputs are mapped at once (A and B); a reader that finds no
// free slot reads the file into memory instead.
const int SLOTS = 16;

// The handler reads these at any moment: each field is atomic, and a slot is
// made visible (hi set) only once lo is in place.
struct guard_slot {
    std::atomic<uintptr_t> lo, hi;
    std::atomic<int> faulted;
};

guard_slot slots[SLOTS];
struct sigaction previous;
bool installed = false;
// The record's page size, read once here: the handler may not call out.
uintptr_t guard_page = 4096;

void pass_on(int sig, siginfo_t *info, void *context)
{
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(sig, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(sig);
        return;
    }
    // The default action: a fault repeats on return and ends the process.
    signal(sig, SIG_DFL);
    if (info->si_code <= 0) raise(sig);
}

void on_sigbus(int sig, siginfo_t *info, void *context)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    if (info->si_code > 0) {  // a fault, not a signal some process sent
        for (guard_slot &s : slots) {
            const uintptr_t hi = s.hi.load(), lo = s.lo.load();
            if (hi == 0 || at < lo || at >= hi) continue;
            // Everything from here on may be past the new end of the file:
            // zeros in one call rather than one fault per page. (mmap is not
            // async-signal-safe by POSIX; on Linux it is a plain system call.)
            const uintptr_t page = at & ~(guard_page - 1);
            const int saved = errno;
            void *z = mmap(reinterpret_cast<void *>(page), hi - page, PROT_READ,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            errno = saved;
            if (z == MAP_FAILED) break;
            s.faulted.store(1);
            return;
        }
    }
    pass_on(sig, info, context);
}

}  // namespace

int install_sigbus_guard()
{
    if (installed) return 0;
    guard_page = page_size();
    struct sigaction sa = {};
    sa.sa_sigaction = on_sigbus;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGBUS, &sa, &previous) != 0) return -1;
    installed = true;
    return 0;
}

int sigbus_guard_installed() { return installed ? 1 : 0; }

namespace {

guard_slot *find(const void *base)
{
    const uintptr_t lo = reinterpret_cast<uintptr_t>(base);
    for (guard_slot &s : slots)
        if (s.hi.load() != 0 && s.lo.load() == lo) return &s;
    return nullptr;
}

uintptr_t end_of(const void *base, size_t bytes)
{
    return (reinterpret_cast<uintptr_t>(base) + bytes + guard_page - 1) & ~(guard_page - 1);
}

}  // namespace

int guard_mapping(const void *base, size_t bytes)
{
    if (!installed) return -1;
    for (guard_slot &s : slots) {
        if (s.hi.load() != 0) continue;
        s.faulted.store(0);
        s.lo.store(reinterpret_cast<uintptr_t>(base));
        s.hi.store(end_of(base, bytes));
        return 0;
    }
    return -1;
}

void shrink_guard(const void *base, size_t bytes)
{
    guard_slot *s = find(base);
    if (s != nullptr) s->hi.store(end_of(base, bytes));
}

void unguard_mapping(const void *base)
{
    guard_slot *s = find(base);
    if (s != nullptr) s->hi.store(0);
}

int mapping_faulted(const void *base)
{
    const guard_slot *s = find(base);
    return s != nullptr && s->faulted.load() != 0 ? 1 : 0;
}
