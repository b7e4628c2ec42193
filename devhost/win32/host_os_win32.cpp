/*
 * Backs the host's system calls with Win32: console stop events, plug-in libraries, image pages,
 * messages, text conversion, guarded calls and critical sections. A guarded call runs through
 * several parts: run_in_host_frame leaves a HostFrame in a thread-local pointer, the C frame
 * function calls back into run_host_frame_body, and the filter finds the frame by that pointer
 * when an exception is raised. Image pages are handed out writable, and protect_image_pages
 * changes their access later.
 */
#include <windows.h>

#include "devhost/host_os.h"
#include "platform/win32/wide_text.h"

namespace {

void (*stop_callback)() = nullptr;

// Windows calls this on a thread of its own, so the callback runs beside the main thread. FALSE
// passes other events to the next handler.
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    if (stop_callback) stop_callback();
    return TRUE;
}

DWORD protection_of(PageAccess access) {
    if (access == PageAccess::read_execute) return PAGE_EXECUTE_READ;
    return access == PageAccess::read_write ? PAGE_READWRITE : PAGE_READONLY;
}

}  // namespace

void install_stop_handler(void (*on_stop)()) {
    // Set before the handler is registered, so that the first event already finds it.
    stop_callback = on_stop;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void install_dump_handler(void (*)()) {}

// The separator stays, so a file name can be appended directly: "C:\tools\host.exe" gives
// "C:\tools\". Without a separator, npos + 1 wraps to 0 and the result is empty.
std::string host_program_folder() {
    std::string path = module_file_name(nullptr);
    return path.substr(0, path.find_last_of("\\/") + 1);
}

// `error` is written only on failure; the caller must go by the null result.
void* open_plugin_library(const std::string& path, std::string& error) {
    HMODULE library = LoadLibraryW(wide_of(path).c_str());
    if (!library) error = "error " + std::to_string(GetLastError());
    return library;
}

void* plugin_library_symbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void close_plugin_library(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

// VirtualAlloc places every allocation on the 64 KiB allocation granularity,
// which is what a module image is aligned to.
void* allocate_image_pages(size_t size, size_t align) {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    // A stricter alignment can't be promised, so it is refused: with 64 KiB granularity, 4096
    // passes and 131072 gives null.
    if (align > info.dwAllocationGranularity) return nullptr;
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

// Windows protects whole pages, so a range that covers part of a page changes all of it. New code
// needs the flush so that the processor doesn't run stale instructions.
void protect_image_pages(void* address, size_t size, PageAccess access) {
    DWORD old = 0;
    VirtualProtect(address, size, protection_of(access), &old);
    if (access == PageAccess::read_execute) FlushInstructionCache(GetCurrentProcess(), address, size);
}

// FL's engine raises its exceptions as non-continuable, like every Delphi raise.
void raise_host_exception(const FaultRecord& record) {
    ULONG_PTR parameters[FAULT_MAX_PARAMETERS] = {};
    for (uint32_t i = 0; i < record.parameter_count && i < FAULT_MAX_PARAMETERS; ++i)
        parameters[i] = record.parameters[i];
    RaiseException(record.code, EXCEPTION_NONCONTINUABLE, record.parameter_count, parameters);
}

// Thread timers (SetTimer without a window) arrive as messages of this thread.
void pump_host_messages() {
    MSG message;
    // The null window takes messages for any window of this thread as well as the thread's own,
    // and the loop ends without waiting once the queue is empty.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

namespace {

// The longest start of the text that converts without a fault.
template <typename Convert>
int convertible_prefix(int n, Convert convert) {
    while (n > 0 && convert(n) == 0 && GetLastError() == ERROR_NO_UNICODE_TRANSLATION) --n;
    // Text cut inside a character loses just that piece: 'a' followed by the first byte of a
    // two-byte character gives 1. A bad byte further forward drops everything from there on.
    return n;
}

}  // namespace

// The encoding names must match exactly; any other pair gives an empty string.
std::string convert_text_encoding(const char* to, const char* from, const char* bytes, size_t n) {
    const std::string source(from), target(to);
    int count = static_cast<int>(n);
    if (source == "UTF-8" && target == "UTF-16LE") {
        count = convertible_prefix(count, [&](int k) {
            return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, k, nullptr, 0);
        });
        std::wstring wide(static_cast<size_t>(count), L'\0');
        if (count > 0) MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, count, wide.data(), count);
        return std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
    }
    if (source == "UTF-16LE" && target == "UTF-8") {
        const auto* wide = reinterpret_cast<const wchar_t*>(bytes);
        // Bytes become 16-bit units, so an odd last byte is dropped, and a high surrogate left
        // alone at the end is cut off.
        count = convertible_prefix(count / 2, [&](int k) {
            return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, k, nullptr, 0, nullptr, nullptr);
        });
        return utf8_of(wide, count);
    }
    return std::string();
}

namespace {

struct HostFrame {
    void (*proc)(uintptr_t);
    uintptr_t arg;
    uint32_t code;
    bool took = false;
    FaultRecord taken;
};

// Per thread, because the filter runs on the thread that raised the exception.
thread_local HostFrame* innermost_host_frame = nullptr;

void run_host_frame_body(void* context) {
    auto* frame = static_cast<HostFrame*>(context);
    frame->proc(frame->arg);
}

}  // namespace

extern "C" void plivetfl_call_in_host_seh_frame(void (*fn)(void*), void* context);

// The system asks the innermost host frame's filter after every frame inside it.
extern "C" LONG plivetfl_host_frame_filter(EXCEPTION_POINTERS* info, void*) {
    HostFrame* frame = innermost_host_frame;
    const EXCEPTION_RECORD& e = *info->ExceptionRecord;
    // Any other code goes on to the handlers further out.
    if (!frame || e.ExceptionCode != frame->code) return EXCEPTION_CONTINUE_SEARCH;
    // The filter runs before the stack is unwound, so the record is copied out now, while it still
    // exists.
    frame->took = true;
    frame->taken.code = e.ExceptionCode;
    frame->taken.address = reinterpret_cast<uintptr_t>(e.ExceptionAddress);
    frame->taken.parameter_count = e.NumberParameters < FAULT_MAX_PARAMETERS ? e.NumberParameters : FAULT_MAX_PARAMETERS;
    for (uint32_t i = 0; i < frame->taken.parameter_count; ++i) frame->taken.parameters[i] = e.ExceptionInformation[i];
    return EXCEPTION_EXECUTE_HANDLER;
}

bool run_in_host_frame(void (*proc)(uintptr_t), uintptr_t arg, uint32_t code, FaultRecord& taken) {
    HostFrame frame{proc, arg, code, false, {}};
    HostFrame* outer = innermost_host_frame;
    // The frame lives on this stack, so the pointer must be put back before returning. Both a
    // normal end and a taken exception arrive at the line that does so.
    innermost_host_frame = &frame;
    plivetfl_call_in_host_seh_frame(run_host_frame_body, &frame);
    innermost_host_frame = outer;
    // `taken` stays untouched when `proc` came back by itself, which is reported as true.
    if (frame.took) taken = frame.taken;
    return !frame.took;
}

// Structured frames need nothing installed.
void install_host_frame_handler() {}

void host_lock_init(void* block) {
    static_assert(sizeof(CRITICAL_SECTION) == FL_CRITICAL_SECTION_BYTES, "FL's block is a CRITICAL_SECTION");
    InitializeCriticalSection(static_cast<CRITICAL_SECTION*>(block));
}

// The owner may enter again, and must then leave as many times as it entered.
void host_lock_enter(void* block) { EnterCriticalSection(static_cast<CRITICAL_SECTION*>(block)); }

void host_lock_leave(void* block) { LeaveCriticalSection(static_cast<CRITICAL_SECTION*>(block)); }

// The section records its owner's thread id while it is held.
bool host_lock_held_by_caller(void* block) {
    auto* section = static_cast<CRITICAL_SECTION*>(block);
    // Other threads may change the owner during the read, but none can make it the caller's id, so
    // the answer holds for the caller.
    return reinterpret_cast<uintptr_t>(section->OwningThread) == GetCurrentThreadId();
}
