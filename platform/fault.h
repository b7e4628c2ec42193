// Hardware faults and software exceptions (FL's engine raises its own),
// caught on the thread that has them: a first-chance handler sees each one
// before any frame, then the frames' filters from the innermost outwards
// decide who takes it; one that nobody takes ends the process.
#pragma once

#include <cstdint>

// Windows exception codes, which FL's engine and the messages use.
constexpr uint32_t FAULT_ACCESS_VIOLATION = 0xC0000005;
constexpr uint32_t FAULT_IN_PAGE_ERROR = 0xC0000006;
constexpr uint32_t FAULT_DATATYPE_MISALIGNMENT = 0x80000002;
constexpr uint32_t FAULT_ILLEGAL_INSTRUCTION = 0xC000001D;
constexpr uint32_t FAULT_PRIVILEGED_INSTRUCTION = 0xC0000096;
constexpr uint32_t FAULT_INT_DIVIDE_BY_ZERO = 0xC0000094;
constexpr uint32_t FAULT_INT_OVERFLOW = 0xC0000095;
constexpr uint32_t FAULT_ARRAY_BOUNDS_EXCEEDED = 0xC000008C;
constexpr uint32_t FAULT_FLT_DENORMAL_OPERAND = 0xC000008D;
constexpr uint32_t FAULT_FLT_DIVIDE_BY_ZERO = 0xC000008E;
constexpr uint32_t FAULT_FLT_INEXACT_RESULT = 0xC000008F;
constexpr uint32_t FAULT_FLT_INVALID_OPERATION = 0xC0000090;
constexpr uint32_t FAULT_FLT_OVERFLOW = 0xC0000091;
constexpr uint32_t FAULT_FLT_UNDERFLOW = 0xC0000093;

constexpr int FAULT_MAX_PARAMETERS = 4;

// One fault or exception as the faulting thread sees it. For an access
// violation parameter 0 is 0 for a read and 1 for a write, parameter 1 the
// accessed address.
struct FaultRecord {
    uint32_t code = 0;
    uint32_t parameter_count = 0;
    uintptr_t address = 0;  // the instruction (or the raise) that caused it
    uintptr_t parameters[FAULT_MAX_PARAMETERS] = {};
};

constexpr int FAULT_CONTINUE_SEARCH = 0;
constexpr int FAULT_EXECUTE_HANDLER = 1;
constexpr int FAULT_CONTINUE_EXECUTION = -1;

// A register context captured on a frame that is still live.
struct RestorePoint;

// Sees every fault and exception of a thread that has a frame. Answering
// FAULT_CONTINUE_EXECUTION with `resume` set continues at that restore point
// of the same thread; FAULT_CONTINUE_SEARCH hands it on to the filters.
using FirstChanceHandler = int (*)(FaultRecord& record, RestorePoint*& resume);

// Answers FAULT_EXECUTE_HANDLER to take the fault into its frame.
using FaultFilter = int (*)(FaultRecord& record, void* filter_context);

// Installs the handler once per process and keeps it ahead of handlers that
// others installed since (an interpreter's own, for example); safe to call
// before every guarded call. A fault no frame takes goes on to whatever
// handled it before, so a real crash still ends the process.
void install_first_chance_handler(FirstChanceHandler handler);

// Runs body(point, context) with `point` captured on this frame. True when
// body returned; false when the first-chance handler resumed at the point.
bool run_with_restore_point(void (*body)(RestorePoint* point, void* context), void* context);

// Calls fn(context) inside a frame with `filter`. True when fn returned;
// false when the filter took a fault or an exception raised inside.
bool call_in_fault_frame(void (*fn)(void*), void* context, FaultFilter filter, void* filter_context);

// Cleanup that runs when a fault or exception unwinds past it, innermost
// first, before execution continues further out. Pushed and popped in pairs.
void push_cleanup_frame(void (*cleanup)(void*), void* context);
void pop_cleanup_frame();
