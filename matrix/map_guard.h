// Keeps a file mapping from killing the process when its file shrinks.
// Touching a mapped page past the end of a file that another process has
// truncated raises SIGBUS. While a mapping is guarded, such a fault instead
// maps zeros over the rest of the mapping and marks it as faulted, so the
// program runs on and can report the changed input (see check_input) rather
// than die without a word. SIGBUS from anywhere else goes to whatever handled
// it before.
#pragma once

#include <cstddef>

// Installs the process-wide SIGBUS handler that guards mappings: a
// program's own decision, made once at start-up, after any library that
// installs a SIGBUS handler of its own (MPI_Init), whose handler then still
// gets every SIGBUS outside a guarded mapping. 0, or -1 if the handler
// cannot be installed. Without it, readers copy inputs instead of mapping
// them.
int install_sigbus_guard();
// 1 once install_sigbus_guard has succeeded.
int sigbus_guard_installed();

// Guards [base, base + bytes). Returns 0, or -1 if the guard is not
// installed or no more mappings can be guarded (then the caller must not
// map).
int guard_mapping(const void *base, size_t bytes);
// The mapping at base now ends after `bytes`.
void shrink_guard(const void *base, size_t bytes);
// Stops guarding the mapping at base (call before unmapping it).
void unguard_mapping(const void *base);
// 1 if a fault was absorbed in the mapping at base, else 0.
int mapping_faulted(const void *base);
