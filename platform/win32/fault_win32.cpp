// Faults and exceptions as Windows dispatches them. A vectored handler, kept
// first in the process's list, gives every fault to the first-chance handler,
// which may resume at a restore point: a register context captured with
// RtlCaptureContext on a live frame, continued at by handing it back as the
// exception's context. A filter frame is a real structured-exception frame
// (fault_frame_seh.c), so its filter is asked in the frame's own turn, after
// the frames inside it (FL's own handlers among them), and the system unwinds
// those frames before the call returns. Each thread keeps its own list of
// frames; cleanup frames run when a fault unwinds past them.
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
    bool filter_took = false;  // the innermost filter frame's filter took the fault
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

bool is_hardware_fault(DWORD code) {
    switch (code) {
        case FAULT_ACCESS_VIOLATION: case FAULT_IN_PAGE_ERROR: case FAULT_DATATYPE_MISALIGNMENT:
        case FAULT_ILLEGAL_INSTRUCTION: case FAULT_PRIVILEGED_INSTRUCTION: case FAULT_INT_DIVIDE_BY_ZERO:
        case FAULT_INT_OVERFLOW: case FAULT_ARRAY_BOUNDS_EXCEEDED: case FAULT_FLT_DENORMAL_OPERAND:
        case FAULT_FLT_DIVIDE_BY_ZERO: case FAULT_FLT_INEXACT_RESULT: case FAULT_FLT_INVALID_OPERATION:
        case FAULT_FLT_OVERFLOW: case FAULT_FLT_UNDERFLOW: case EXCEPTION_STACK_OVERFLOW:
            return true;
        default:
            return false;
    }
}

bool has_filter_below(const ThreadFrames& t, size_t index) {
    for (size_t i = 0; i < index; ++i)
        if (t.frames[i].kind == FRAME_FILTER) return true;
    return false;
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

// What the first-chance handler changed in the record goes back into the
// exception's, where the filters read it later.
void write_back(const FaultRecord& record, EXCEPTION_RECORD& e) {
    for (uint32_t i = 0; i < record.parameter_count && i < e.NumberParameters; ++i)
        e.ExceptionInformation[i] = record.parameters[i];
}

LONG CALLBACK on_exception(EXCEPTION_POINTERS* info) {
    EXCEPTION_RECORD& e = *info->ExceptionRecord;
    if (passes_untouched(e.ExceptionCode)) return EXCEPTION_CONTINUE_SEARCH;
    ThreadFrames* t = frames_of_thread();
    if (!t || t->frames.empty() || t->dispatching) return EXCEPTION_CONTINUE_SEARCH;
    DWORD saved_error = GetLastError();
    FaultRecord record = record_of(e);
    t->dispatching = true;
    RestorePoint* point = restore_frame_taking_fault(t->frames, handler_state().first_chance.load(), record);
    t->dispatching = false;
    write_back(record, e);
    SetLastError(saved_error);
    return point ? resume_at(info->ContextRecord, point) : EXCEPTION_CONTINUE_SEARCH;
}

// The filter frame whose structured frame the system asks now: the innermost
// one that lies above (at a higher address than) that frame on the stack.
Frame* filter_frame_of(ThreadFrames& t, uintptr_t establisher, size_t& index) {
    for (size_t i = t.frames.size(); i-- > 0;) {
        if (t.frames[i].kind != FRAME_FILTER || reinterpret_cast<uintptr_t>(t.frames[i].jump) <= establisher) continue;
        index = i;
        return &t.frames[i];
    }
    return nullptr;
}

}  // namespace

extern "C" void plivetfl_call_in_seh_frame(void (*fn)(void*), void* context);

// The filter of the structured frame: the frame's own filter decides; when it
// takes the fault, the cleanup frames inside run and the system unwinds to
// the frame.
extern "C" LONG plivetfl_fault_frame_filter(EXCEPTION_POINTERS* info, void* establisher) {
    const EXCEPTION_RECORD& e = *info->ExceptionRecord;
    ThreadFrames* t = frames_of_thread();
    if (passes_untouched(e.ExceptionCode) || !t || t->dispatching) return EXCEPTION_CONTINUE_SEARCH;
    size_t index = 0;
    Frame* frame = filter_frame_of(*t, reinterpret_cast<uintptr_t>(establisher), index);
    if (!frame) return EXCEPTION_CONTINUE_SEARCH;
    FaultRecord record = record_of(e);
    t->dispatching = true;
    bool taken = frame->filter(record, frame->filter_context) == FAULT_EXECUTE_HANDLER;
    t->dispatching = false;
    if (!taken) {
        // A software exception that none of our frames takes leaves them all,
        // their cleanups run, and the program's own frames further out may take it.
        if (!is_hardware_fault(e.ExceptionCode) && !has_filter_below(*t, index)) unwind_all_frames(t->frames);
        return EXCEPTION_CONTINUE_SEARCH;
    }
    unwind_frames_to(t->frames, index);
    t->filter_took = true;
    return EXCEPTION_EXECUTE_HANDLER;
}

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
    ThreadFrames& t = own_frames();
    RestorePoint point;
    Frame frame;
    frame.kind = FRAME_RESTORE;
    frame.jump = &point;
    frame.point = &point;
    const size_t index = t.frames.size();
    t.frames.push_back(frame);
    // Execution comes back here a second time when the first-chance handler resumes at the point.
    RtlCaptureContext(&point.context);
    if (point.resumed) {
        t.frames.resize(index);
        return false;
    }
    run_above_frame(t.frames, index, [&] { body(&point, context); });
    return true;
}

bool call_in_fault_frame(void (*fn)(void*), void* context, FaultFilter filter, void* filter_context) {
    ThreadFrames& t = own_frames();
    // This local's address places the frame on the stack, above the structured frame.
    RestorePoint marker;
    Frame frame;
    frame.kind = FRAME_FILTER;
    frame.jump = &marker;
    frame.filter = filter;
    frame.filter_context = filter_context;
    const size_t index = t.frames.size();
    t.frames.push_back(frame);
    run_above_frame(t.frames, index, [&] { plivetfl_call_in_seh_frame(fn, context); });
    const bool took = t.filter_took;
    t.filter_took = false;
    return !took;
}

void push_cleanup_frame(void (*cleanup)(void*), void* context) { push_cleanup_to(own_frames().frames, cleanup, context); }

void pop_cleanup_frame() { pop_cleanup_from(own_frames().frames); }
