/*
 * Process helpers shared by the framework's programs: daemon start, privilege drop, pid file,
 * time arithmetic and text, IPv4 address text, NUMA and CPU placement, a levelled trace and a
 * packet read in hexadecimal from standard input.
 *
 * apputils.cpp is built once per program with that program's settings rather than shared as one
 * library, because one call differs by program: bind2node does nothing in tallix, while a program
 * built with APPUTILS_NUMA_AFFINITY moves its memory placement to a core's NUMA node.
 */
#ifndef TARVEX_APPUTILS_H
#define TARVEX_APPUTILS_H

#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

/* The capture core's one-argument _intoa; the three-argument one below is an overload of it. */
#include "tarvex_utils.h"

#include <atomic>
#include <functional>

/* trace levels */
#define TRACE_ERROR 0
#define TRACE_WARNING 1
#define TRACE_NORMAL 2
#define TRACE_INFO 3

extern "C" {

/* fork: the parent exits with status 0; the child starts a new session in "/" with standard
 * input, output and error on /dev/null. Any failure exits with status 1. */
void daemonize(void);

/* Switches a process started as root to the user (or to "nobody" when the user does not exist):
 * no supplementary groups, the user's group, the user's id, umask 022. 0, or -1 with a message on
 * standard error (also when the process is not root). */
int drop_privileges(const char *username);

/* Writes "<pid>\n" into the file; NULL: nothing. */
void create_pid_file(const char *path);
/* Deletes the file; NULL: nothing. */
void remove_pid_file(const char *path);

/* now - before in milliseconds. */
double delta_time(const struct timeval *now, const struct timeval *before);
/* "days:hh:mm:ss:mmm" of a number of milliseconds; returns buf. */
char *msec2dhmsm(uint64_t msec, char *buf, u_int buf_len);

/* NUMA node of a PCI device from sysfs; -1 for 0:0:0.0 or when unknown. */
int busid2node(int domain, int bus, int device, int function);
/* Moves memory placement to the core's NUMA node (APPUTILS_NUMA_AFFINITY builds); otherwise 0. */
int bind2node(int core_id);
/* Pins the thread to one core (an empty CPU set for a core of 1024 or more); 0, or -1 with a
 * message on standard error. */
int bindthread2core(pthread_t thread_id, int core_id);
/* bindthread2core of the calling thread. */
int bind2core(int core_id);

/* One line "date [file:line] prefix message" on standard error (level 0) or output (1 and 2);
 * levels above 2 print nothing. */
void trace(int level, const char *file, int line, const char *format, ...) __attribute__((format(printf, 4, 5)));

/* 1 when the descriptor is readable now (data or end of input), else 0. */
int is_fd_ready(int fd);
/* Reads pairs of hexadecimal digits from standard input until its end, skipping every other
 * character, into at most max_len bytes; 0 when standard input has nothing ready. */
int read_packet_hex(u_char *buf, int max_len);

/* ctime() without its trailing newline, in static storage. */
char *ctime_nonl(time_t t);

} /* extern "C" */

/* Dotted quad of a host-order IPv4 address, written backwards from the end of the caller's buffer
 * (its last byte is the NUL); returns where the text starts, or an empty text when it does not fit
 * (16 bytes always suffice).
 *
 * C++ linkage on purpose: the capture core already exports the C symbol _intoa (one argument, a
 * buffer of the calling thread). This variant is an overload with its own mangled name, so both
 * live in one program and the argument list picks the one called. */
char *_intoa(uint32_t addr, char *buf, uint16_t bufLen);

/* Runs `call` on a short-lived thread that has `signals` blocked, so that every thread the call
 * starts (a capture handle's own) inherits that mask, while the calling thread waits with its own
 * mask unchanged: a signal that stops the program is never held back while the call blocks (an
 * open that waits for a device or a peer). Returns true once the call has returned; false when
 * `give_up` (if not NULL, looked at every 10 ms) reads true and the call has not returned a second
 * later: the call is then left running with whatever it refers to, so that the caller can only
 * leave the process. When no thread can be started the call runs on the calling thread, with the
 * signals blocked meanwhile. */
bool run_with_signals_blocked(const sigset_t &signals, std::function<void()> call, const std::atomic<bool> *give_up);

#endif /* TARVEX_APPUTILS_H */
