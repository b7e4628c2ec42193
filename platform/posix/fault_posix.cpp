// Faults arrive as signals on the thread that had them. Each thread keeps a
// stack of frames (restore points, filter frames, cleanup frames); the signal
// handler asks the first-chance handler, then the filters from the innermost
// outwards, and jumps with siglongjmp to the frame that takes the fault. A
// fault that no frame takes goes on to the handler that was there before us.
#include "platform/fault.h"
#include "platform/fault_frames.h"

#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/posix/software_exception.h"

struct RestorePoint {
    sigjmp_buf jump;
};

namespace {

using Frame = FaultFrame<sigjmp_buf>;

struct ThreadFrames {
    std::vector<Frame> frames;
};

// The handler reads only these initial-exec pointers, which need no allocation
// on a thread that never had a frame.
[[gnu::tls_model("initial-exec")]] thread_local ThreadFrames* frames_of_thread = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local int passing_on = 0;

ThreadFrames& own_frames() {
    thread_local ThreadFrames storage;
    if (!frames_of_thread) {
        storage.frames.reserve(16);
        frames_of_thread = &storage;
    }
    return *frames_of_thread;
}

constexpr int HANDLED_SIGNALS = 5;

struct FaultHandlerState {
    std::mutex mutex;
    std::atomic<FirstChanceHandler> first_chance{nullptr};
    int signals[HANDLED_SIGNALS] = {};
    struct sigaction previous[HANDLED_SIGNALS] = {};
};

FaultHandlerState& handler_state() {
    static FaultHandlerState state;
    return state;
}

uintptr_t instruction_address(const siginfo_t* info, const void* uc) {
#if defined(__x86_64__)
    (void)info;
    return static_cast<uintptr_t>(static_cast<const ucontext_t*>(uc)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    (void)info;
    return static_cast<uintptr_t>(static_cast<const ucontext_t*>(uc)->uc_mcontext.pc);
#else
    (void)uc;
    return reinterpret_cast<uintptr_t>(info->si_addr);
#endif
}

// 0 read, 1 write, 8 execution, as the first parameter of an access violation.
uintptr_t access_kind(const void* uc) {
#if defined(__x86_64__)
    long err = static_cast<const ucontext_t*>(uc)->uc_mcontext.gregs[REG_ERR];
    if (err & 16) return 8;
    return (err & 2) ? 1 : 0;
#else
    (void)uc;
    return 0;
#endif
}

uint32_t float_fault_code(int si_code) {
    switch (si_code) {
        case FPE_INTDIV: return FAULT_INT_DIVIDE_BY_ZERO;
        case FPE_INTOVF: return FAULT_INT_OVERFLOW;
        case FPE_FLTDIV: return FAULT_FLT_DIVIDE_BY_ZERO;
        case FPE_FLTOVF: return FAULT_FLT_OVERFLOW;
        case FPE_FLTUND: return FAULT_FLT_UNDERFLOW;
        case FPE_FLTRES: return FAULT_FLT_INEXACT_RESULT;
        case FPE_FLTSUB: return FAULT_ARRAY_BOUNDS_EXCEEDED;
        default: return FAULT_FLT_INVALID_OPERATION;
    }
}

FaultRecord hardware_record(int sig, const siginfo_t* info, const void* uc) {
    FaultRecord r;
    r.address = instruction_address(info, uc);
    uintptr_t accessed = reinterpret_cast<uintptr_t>(info->si_addr);
    if (sig == SIGSEGV || (sig == SIGBUS && info->si_code != BUS_ADRALN)) {
        r.code = sig == SIGSEGV ? FAULT_ACCESS_VIOLATION : FAULT_IN_PAGE_ERROR;
        r.parameter_count = 2;
        r.parameters[0] = access_kind(uc);
        r.parameters[1] = accessed;
    } else if (sig == SIGBUS) {
        r.code = FAULT_DATATYPE_MISALIGNMENT;
    } else if (sig == SIGILL) {
        bool privileged = info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG;
        r.code = privileged ? FAULT_PRIVILEGED_INSTRUCTION : FAULT_ILLEGAL_INSTRUCTION;
    } else {
        r.code = float_fault_code(info->si_code);
    }
    return r;
}

bool software_record(const siginfo_t* info, FaultRecord& out) {
    if (info->si_code != SI_QUEUE || info->si_pid != ::getpid() || !info->si_value.sival_ptr) return false;
    out = *static_cast<const FaultRecord*>(info->si_value.sival_ptr);
    return true;
}

// Jumps to the frame that takes the fault; returns when none does.
void dispatch(ThreadFrames& t, FaultRecord& record) {
    sigjmp_buf* jump = frame_taking_fault(t.frames, handler_state().first_chance.load(), record);
    if (jump) ::siglongjmp(*jump, 1);
}

// Writes `value` as lower-case hex digits (at least `digits`) at `out`; returns the end.
char* put_hex(char* out, unsigned long long value, int digits) {
    char reversed[16];
    int n = 0;
    do {
        reversed[n++] = "0123456789abcdef"[value & 15];
        value >>= 4;
    } while (value && n < 16);
    while (n < digits) reversed[n++] = '0';
    while (n) *out++ = reversed[--n];
    return out;
}

// Runs in the signal handler: formats by hand, since printf may allocate or lock.
[[noreturn]] void unhandled_exception(const FaultRecord& record) {
    char text[96];
    char* p = text;
    for (const char* s = "unhandled exception 0x"; *s;) *p++ = *s++;
    p = put_hex(p, record.code, 8);
    for (const char* s = " at 0x"; *s;) *p++ = *s++;
    p = put_hex(p, static_cast<unsigned long long>(record.address), 1);
    *p++ = '\n';
    (void)!::write(2, text, static_cast<size_t>(p - text));
    std::abort();
}

const struct sigaction* previous_action(int sig) {
    FaultHandlerState& s = handler_state();
    for (int i = 0; i < HANDLED_SIGNALS; ++i)
        if (s.signals[i] == sig) return &s.previous[i];
    return nullptr;
}

// The signal's default action: a fault raised by the processor comes back
// when the instruction runs again, a signal that was sent is sent again.
void default_action(int sig, const siginfo_t* info) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    if (info->si_code <= 0) ::raise(sig);
}

void pass_on(int sig, siginfo_t* info, void* uc) {
    const struct sigaction* prev = previous_action(sig);
    // A previous handler that hands the fault back to us ends in the default action.
    if (passing_on || !prev) {
        default_action(sig, info);
        return;
    }
    passing_on = 1;
    if (prev->sa_flags & SA_SIGINFO) {
        if (prev->sa_sigaction) prev->sa_sigaction(sig, info, uc);
    } else if (prev->sa_handler == SIG_DFL || prev->sa_handler == SIG_IGN) {
        default_action(sig, info);
    } else {
        prev->sa_handler(sig);
    }
    passing_on = 0;
}

void on_fault_signal(int sig, siginfo_t* info, void* uc) {
    int saved_errno = errno;
    FaultRecord record;
    bool software = sig == software_exception_signal();
    bool fault = software ? software_record(info, record) : info->si_code > 0;
    if (fault && !software) record = hardware_record(sig, info, uc);
    ThreadFrames* t = frames_of_thread;
    if (fault && t && !t->frames.empty() && !passing_on) dispatch(*t, record);
    if (fault && software) {
        // None of our frames takes it: it leaves them all, their cleanups run,
        // and whoever handled these before (the program's own frames) may take it.
        if (t) unwind_all_frames(t->frames);
        const struct sigaction* prev = previous_action(sig);
        if (prev && (prev->sa_flags & SA_SIGINFO) && prev->sa_sigaction && !passing_on) pass_on(sig, info, uc);
        unhandled_exception(record);
    }
    pass_on(sig, info, uc);
    errno = saved_errno;
}

bool is_our_action(const struct sigaction& a) {
    return (a.sa_flags & SA_SIGINFO) && a.sa_sigaction == on_fault_signal;
}

}  // namespace

void install_first_chance_handler(FirstChanceHandler handler) {
    FaultHandlerState& s = handler_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    FirstChanceHandler none = nullptr;
    s.first_chance.compare_exchange_strong(none, handler);
    const int signals[HANDLED_SIGNALS] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, software_exception_signal()};
    for (int i = 0; i < HANDLED_SIGNALS; ++i) {
        struct sigaction current {};
        if (::sigaction(signals[i], nullptr, &current) != 0 || is_our_action(current)) continue;
        struct sigaction ours {};
        ours.sa_sigaction = on_fault_signal;
        ours.sa_flags = SA_SIGINFO;
        sigemptyset(&ours.sa_mask);
        s.signals[i] = signals[i];
        s.previous[i] = current;
        ::sigaction(signals[i], &ours, nullptr);
    }
}

bool run_with_restore_point(void (*body)(RestorePoint*, void*), void* context) {
    ThreadFrames& t = own_frames();
    RestorePoint point;
    const size_t index = t.frames.size();
    Frame frame;
    frame.kind = FRAME_RESTORE;
    frame.jump = &point.jump;
    frame.point = &point;
    t.frames.push_back(frame);
    if (sigsetjmp(point.jump, 1) != 0) {
        t.frames.resize(index);
        return false;
    }
    run_above_frame(t.frames, index, [&] { body(&point, context); });
    return true;
}

bool call_in_fault_frame(void (*fn)(void*), void* context, FaultFilter filter, void* filter_context) {
    ThreadFrames& t = own_frames();
    sigjmp_buf jump;
    const size_t index = t.frames.size();
    Frame frame;
    frame.kind = FRAME_FILTER;
    frame.jump = &jump;
    frame.filter = filter;
    frame.filter_context = filter_context;
    t.frames.push_back(frame);
    if (sigsetjmp(jump, 1) != 0) {
        t.frames.resize(index);
        return false;
    }
    run_above_frame(t.frames, index, [&] { fn(context); });
    return true;
}

void push_cleanup_frame(void (*cleanup)(void*), void* context) { push_cleanup_to(own_frames().frames, cleanup, context); }

void pop_cleanup_frame() { pop_cleanup_from(own_frames().frames); }
