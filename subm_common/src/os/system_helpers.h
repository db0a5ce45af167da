#pragma once

// Small operating-system and arithmetic services: scaled multiplication without overflow,
// predicates on system error numbers, a microsecond sleep, the IPv4 addresses of the network
// interfaces, running commands with their output captured, and a detached worker thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// a * b / c with the product held in 128 bits, truncated toward zero. A c of 0 gives 0; a
// result outside 64 bits is clamped to the nearest representable value.
int64_t MulDiv64(int64_t a, int64_t b, int64_t c);
// a * b halved n times, truncated toward zero (product held in 128 bits, clamped as above).
int64_t MulShr64(int64_t a, int64_t b, uint8_t n);
// floor(a * b / c), exact for every argument whose result fits 64 bits (clamped otherwise).
// A c of 0 gives 0.
uint64_t MulDiv6432(uint64_t a, uint32_t b, uint32_t c);
// As above for signed a; the quotient is truncated toward zero.
int64_t MulDiv6432(int64_t a, uint32_t b, uint32_t c);

// One nanosleep of `us` microseconds; returns its result (-1 when a signal ended it early).
int SleepMicrosec(uint64_t us);

namespace os {

// System error numbers. getInvalidSysErrCode() stands for "no code stored yet".
int64_t GetLastSysErrCode();
bool isSuccess(int64_t code);
bool isPathOrFileNotFound(int64_t code);
bool isAccessDenied(int64_t code);
bool isNoMoreFiles(int64_t code);
bool isRecoverableScanDir(int64_t code);
bool isInvalid(int64_t code);
int64_t getInvalidSysErrCode();

// Kept for callers written for systems with a coarse timer; they do nothing here.
uint32_t SetTimerServicesResolution(uint32_t resolution);
void RevertTimerServicesResolution();

struct IfAddr {
    std::string name;
    std::string address;
    std::string netmask;
};

// Appends one record per IPv4 interface address (numeric texts). False only when the
// interfaces cannot be listed.
bool EnumareteNetworkInterfaces(std::vector<IfAddr>& out);

// Bounds of one child run. A child that writes more than MaxOutputBytes, or runs longer than
// TimeoutMs (0: no time bound), is killed together with what it started in its process group.
struct ExecLimits {
    size_t MaxOutputBytes = size_t(16) << 20;
    uint32_t TimeoutMs = 120000;
    // Standard error joins standard output in the collected text (otherwise it is inherited).
    bool JoinStandardError = false;
};

// Children start with every signal at its default action and none blocked, whatever this
// process ignores or blocks, so that they can always be stopped; each runs in a process group
// of its own.
//
// Runs a fixed command line through the shell and collects its standard output. 0 when it
// ended with status 0, -1 for any other end, the system error number when the pipe or the start
// fails, EMSGSIZE when the output passed the bound (output then holds its first
// MaxOutputBytes), ETIMEDOUT when it ran over its time. Never put outside values into
// `command`: use ExecProgram for that.
int32_t ExecShellCommand(const std::string& command, std::string& output, const ExecLimits& limits = {});
// Runs `program` (searched in PATH when it has no "/") with `args` as argv[1..], without a
// shell, standard input from /dev/null, and collects its standard output. Results as for
// ExecShellCommand; a program that cannot be started gives its system error number.
int32_t ExecProgram(const std::string& program, const std::vector<std::string>& args, std::string& output,
                    const ExecLimits& limits = {});

class CThreadPool {
public:
    // Starts one detached thread with ordinary scheduling running fn(arg); true when created.
    static bool _DoQueueUserWorkItem(void* (*fn)(void*), void* arg);
};

}  // namespace os
