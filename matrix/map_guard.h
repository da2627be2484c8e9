// Keeps a file mapping from killing the process when its file shrinks.
// Touching a mapped page past the end of a file that another process has
// truncated raises SIGBUS. While a mapping is guarded, such a fault instead
// maps zeros over the rest of the mapping and marks it as faulted, so the
// program runs on and can report the changed input (see check_input) rather
// than die without a word. SIGBUS from anywhere else goes to whatever handled
// it before.
#pragma once

#include <cstddef>

// Guards [base, base + bytes). Returns 0, or -1 if no more mappings can be
// guarded (then the caller must not map). Installs the handler on first use.
int guard_mapping(const void *base, size_t bytes);
// The mapping at base now ends after `bytes`.
void shrink_guard(const void *base, size_t bytes);
// Stops guarding the mapping at base (call before unmapping it).
void unguard_mapping(const void *base);
// 1 if a fault was absorbed in the mapping at base, else 0.
int mapping_faulted(const void *base);
