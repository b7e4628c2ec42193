// The stack of frames a thread keeps for the fault handling of the back-ends
// (the system gives GCC no frame-based handlers): restore points, filter
// frames and cleanup frames, innermost last, and the search for the frame
// that takes a fault. `Jump` is how a back-end resumes at a frame.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/fault.h"

enum FaultFrameKind { FRAME_RESTORE, FRAME_FILTER, FRAME_CLEANUP };

template <typename Jump>
struct FaultFrame {
    FaultFrameKind kind = FRAME_CLEANUP;
    Jump* jump = nullptr;           // restore points and filter frames
    RestorePoint* point = nullptr;  // restore points
    FaultFilter filter = nullptr;
    void* filter_context = nullptr;
    void (*cleanup)(void*) = nullptr;
    void* cleanup_context = nullptr;
};

// Drops the frames above `keep`, running their cleanups innermost first.
template <typename Jump>
void unwind_frames_to(std::vector<FaultFrame<Jump>>& frames, size_t keep) {
    while (frames.size() > keep + 1) {
        FaultFrame<Jump> f = frames.back();
        frames.pop_back();
        if (f.kind == FRAME_CLEANUP) f.cleanup(f.cleanup_context);
    }
}

// Drops every frame, running the cleanups innermost first.
template <typename Jump>
void unwind_all_frames(std::vector<FaultFrame<Jump>>& frames) {
    while (!frames.empty()) {
        FaultFrame<Jump> f = frames.back();
        frames.pop_back();
        if (f.kind == FRAME_CLEANUP) f.cleanup(f.cleanup_context);
    }
}

// The restore point the first-chance handler resumes at, with every frame
// above it unwound; null when it resumes nowhere.
template <typename Jump>
Jump* restore_frame_taking_fault(std::vector<FaultFrame<Jump>>& frames, FirstChanceHandler first,
                                 FaultRecord& record) {
    RestorePoint* resume = nullptr;
    if (!first || first(record, resume) != FAULT_CONTINUE_EXECUTION || !resume) return nullptr;
    for (size_t i = frames.size(); i-- > 0;) {
        if (frames[i].kind != FRAME_RESTORE || frames[i].point != resume) continue;
        Jump* jump = frames[i].jump;
        unwind_frames_to(frames, i);
        return jump;
    }
    return nullptr;
}

// The first-chance handler, then the filters from the innermost outwards:
// the frame that takes the fault, with every frame above it unwound; null
// when none takes it.
template <typename Jump>
Jump* frame_taking_fault(std::vector<FaultFrame<Jump>>& frames, FirstChanceHandler first, FaultRecord& record) {
    if (Jump* jump = restore_frame_taking_fault(frames, first, record)) return jump;
    for (size_t i = frames.size(); i-- > 0;) {
        FaultFrame<Jump>& f = frames[i];
        if (f.kind != FRAME_FILTER || f.filter(record, f.filter_context) != FAULT_EXECUTE_HANDLER) continue;
        Jump* jump = f.jump;
        unwind_frames_to(frames, i);
        return jump;
    }
    return nullptr;
}

template <typename Jump>
void push_cleanup_to(std::vector<FaultFrame<Jump>>& frames, void (*cleanup)(void*), void* context) {
    FaultFrame<Jump> frame;
    frame.cleanup = cleanup;
    frame.cleanup_context = context;
    frames.push_back(frame);
}

template <typename Jump>
void pop_cleanup_from(std::vector<FaultFrame<Jump>>& frames) {
    if (!frames.empty() && frames.back().kind == FRAME_CLEANUP) frames.pop_back();
}

// Runs body; the frames from `index` up are dropped afterwards, also when it
// throws (an exception that left every frame has dropped them already).
template <typename Jump, typename Body>
void run_above_frame(std::vector<FaultFrame<Jump>>& frames, size_t index, Body body) {
    try {
        body();
    } catch (...) {
        if (frames.size() > index) frames.resize(index);
        throw;
    }
    if (frames.size() > index) frames.resize(index);
}
