// Faults and exceptions through a vectored handler that is kept first in the
// process's list. GCC has no __try: each thread keeps its own stack of frames
// (restore points and filter frames hold a context captured with
// RtlCaptureContext, cleanup frames a function), and the handler asks the
// first-chance handler, then the filters from the innermost outwards. The
// frame that takes the fault is resumed by continuing at its captured
// context; a fault that no frame takes goes on to the rest of the system's
// search (other handlers, structured frames, the unhandled-exception filter).
#include <windows.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/fault.h"
#include "platform/fault_frames.h"

struct alignas(16) RestorePoint {
    CONTEXT context;
    volatile LONG resumed = 0;
};

namespace {

// C++ exceptions of GCC's runtime and the debugger's notices are not faults:
// they take their own way, as they do without a frame.
constexpr DWORD GCC_CXX_EXCEPTION = 0x20474343;
constexpr DWORD MSVC_CXX_EXCEPTION = 0xE06D7363;
constexpr DWORD DEBUG_PRINT = 0x40010006;
constexpr DWORD DEBUG_PRINT_WIDE = 0x4001000A;
constexpr DWORD THREAD_NAMING = 0x406D1388;

// Each frame resumes at the context captured in its own restore point.
using Frame = FaultFrame<RestorePoint>;

struct ThreadFrames {
    std::vector<Frame> frames;
    bool dispatching = false;  // a fault inside a filter goes on to the system
};

struct FaultHandlerState {
    std::mutex mutex;
    std::atomic<FirstChanceHandler> first_chance{nullptr};
    PVOID registration = nullptr;
    DWORD tls_index = TLS_OUT_OF_INDEXES;
};

FaultHandlerState& handler_state() {
    static FaultHandlerState state;
    return state;
}

// The handler reads the thread's frames through a TLS slot: no allocation,
// whatever the thread was doing when it faulted.
DWORD frames_slot() {
    static const DWORD slot = TlsAlloc();
    return slot;
}

ThreadFrames* frames_of_thread() { return static_cast<ThreadFrames*>(TlsGetValue(frames_slot())); }

ThreadFrames& own_frames() {
    thread_local ThreadFrames storage;
    if (!frames_of_thread()) {
        storage.frames.reserve(16);
        TlsSetValue(frames_slot(), &storage);
    }
    return storage;
}

bool passes_untouched(DWORD code) {
    return code == GCC_CXX_EXCEPTION || code == MSVC_CXX_EXCEPTION || code == DEBUG_PRINT ||
           code == DEBUG_PRINT_WIDE || code == THREAD_NAMING;
}

FaultRecord record_of(const EXCEPTION_RECORD& e) {
    FaultRecord r;
    r.code = e.ExceptionCode;
    r.address = reinterpret_cast<uintptr_t>(e.ExceptionAddress);
    r.parameter_count = e.NumberParameters < FAULT_MAX_PARAMETERS ? e.NumberParameters : FAULT_MAX_PARAMETERS;
    for (uint32_t i = 0; i < r.parameter_count; ++i) r.parameters[i] = e.ExceptionInformation[i];
    return r;
}

// Continues at the point's captured context, which sees `resumed` set.
LONG resume_at(CONTEXT* context, RestorePoint* point) {
    point->resumed = 1;
    *context = point->context;
    return EXCEPTION_CONTINUE_EXECUTION;
}

LONG dispatch(ThreadFrames& t, FaultRecord& record, CONTEXT* context) {
    RestorePoint* point = frame_taking_fault(t.frames, handler_state().first_chance.load(), record);
    return point ? resume_at(context, point) : EXCEPTION_CONTINUE_SEARCH;
}

LONG CALLBACK on_exception(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD& e = *info->ExceptionRecord;
    if (passes_untouched(e.ExceptionCode)) return EXCEPTION_CONTINUE_SEARCH;
    ThreadFrames* t = frames_of_thread();
    if (!t || t->frames.empty() || t->dispatching) return EXCEPTION_CONTINUE_SEARCH;
    DWORD saved_error = GetLastError();
    FaultRecord record = record_of(e);
    t->dispatching = true;
    LONG answer = dispatch(*t, record, info->ContextRecord);
    t->dispatching = false;
    SetLastError(saved_error);
    return answer;
}

// Runs body with a frame of `kind` whose context is captured here; false when
// a fault resumed at it.
template <typename Body>
bool run_in_frame(Frame frame, Body body) {
    ThreadFrames& t = own_frames();
    RestorePoint point;
    frame.jump = &point;
    if (frame.kind == FRAME_RESTORE) frame.point = &point;
    const size_t index = t.frames.size();
    t.frames.push_back(frame);
    RtlCaptureContext(&point.context);
    if (point.resumed) {
        t.frames.resize(index);
        return false;
    }
    try {
        body(&point);
    } catch (...) {
        t.frames.resize(index);
        throw;
    }
    t.frames.resize(index);
    return true;
}

}  // namespace

void install_first_chance_handler(FirstChanceHandler handler) {
    FaultHandlerState& s = handler_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    FirstChanceHandler none = nullptr;
    s.first_chance.compare_exchange_strong(none, handler);
    frames_slot();
    // Kept first: taken out and put back at the head of the list, ahead of any
    // handler another module added since the last call.
    PVOID again = AddVectoredExceptionHandler(1, on_exception);
    if (s.registration) RemoveVectoredExceptionHandler(s.registration);
    s.registration = again;
}

bool run_with_restore_point(void (*body)(RestorePoint*, void*), void* context) {
    Frame frame;
    frame.kind = FRAME_RESTORE;
    return run_in_frame(frame, [&](RestorePoint* point) { body(point, context); });
}

bool call_in_fault_frame(void (*fn)(void*), void* context, FaultFilter filter, void* filter_context) {
    Frame frame;
    frame.kind = FRAME_FILTER;
    frame.filter = filter;
    frame.filter_context = filter_context;
    return run_in_frame(frame, [&](RestorePoint*) { fn(context); });
}

void push_cleanup_frame(void (*cleanup)(void*), void* context) { push_cleanup_to(own_frames().frames, cleanup, context); }

void pop_cleanup_frame() { pop_cleanup_from(own_frames().frames); }
