// The mapped wing's own: keeping one mapping from killing the process when
// its file shrinks (the handler and what it does: mapped.h).
#pragma once

#include <cstddef>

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
