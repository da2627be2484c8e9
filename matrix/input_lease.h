// Read leases on input files: the kernel's promise that nobody writes to a
// file while we hold one.
//
// A read lease is granted only while no process has the file open for
// writing (a shared writable mapping counts). Once it is held, any open for
// writing and any truncation of the file waits until we give the lease back,
// or until the kernel takes it away (after /proc/sys/fs/lease-break-time
// seconds, 45 by default). So a file mapped under a lease holds exactly what
// it held when the lease was taken for as long as the lease is still ours,
// while renaming, linking, unlinking it or changing its owner or mode do not
// touch the lease at all.
#pragma once

// Takes a read lease on fd (a regular file open for reading only). 0 when
// held; -1 when the kernel refuses it (a writer has the file open, not the
// file's owner without CAP_LEASE, a file system without leases), with
// errno as it left it.
int take_read_lease(int fd);

// Gives the lease on fd back. 0 if it was still ours, so nobody can have
// written to the file since it was taken; -1 if the kernel had taken it away
// to let a writer in.
int give_back_lease(int fd);
