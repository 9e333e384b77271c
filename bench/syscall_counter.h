// Counts, per thread, the calls of the C library entry points that move or
// wait for bytes: read, write, readv, writev, recv, send, recvfrom, sendto,
// recvmsg, sendmsg, poll, ppoll, select, pselect, epoll_wait, epoll_pwait
// and epoll_ctl (and the checked variants of read, recv, recvfrom and poll
// that fortified code calls).  The
// counting definitions live in syscall_counter.cpp, which is linked into
// every bench program that reports system calls; they interpose the C
// library's functions for the whole program, the library's I/O included.
// (The monotonic clock is read through the vDSO, which enters no system
// call.)
#pragma once

namespace ptzbench {

// The calls the calling thread has made so far.
unsigned long syscalls ();

} // namespace ptzbench
