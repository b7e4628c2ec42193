/*
 * Turns a fault or exception inside a guarded call into an error text for the caller. guarded_call
 * arms a restore point in thread-local state, so the first-chance handler can jump back at once,
 * and then disables the label; guard_python_call arms nothing and relies on the exception filter.
 * Handler and filter only record codes and addresses in that per-thread state, and the texts are
 * built from it once control is back outside them. The record holds one exception at a time, so it
 * has to be described before the next guarded call overwrites it.
 */
#include "engine/fault_guard.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "core/log.h"
#include "engine/engine_scan.h"
#include "platform/fault.h"
#include "platform/modules.h"

namespace {

constexpr size_t FL_EXCEPTION_TEXT_BYTES = 256;
// A character count above this is taken for garbage, and the message is then left out, not
// shortened.
constexpr uint32_t FL_MESSAGE_MAX_CHARS = 4095;

// The filter_ fields are written by guard_exception_filter, the handler_ fields by
// guard_vectored_handler. guarded_call copies the first set into the second when the filter was
// the one to catch a hardware fault, so that its report reads one set. depth counts the
// guard_python_call frames open on this thread.
struct GuardThreadState {
    uint8_t armed;
    uint8_t marked;
    uint8_t faulted;
    uint32_t filter_code;
    int32_t depth;
    uint32_t handler_code;
    uintptr_t filter_access_address;
    uintptr_t filter_fault_address;
    // Points into run_with_restore_point's frame, so it may be used only while arm_body is
    // running.
    RestorePoint* saved_context;
    uintptr_t handler_access_address;
    uintptr_t handler_fault_address;
    uintptr_t fl_exception_object;  // recorded by the filter, read once back outside the handler
    char fl_exception_text[FL_EXCEPTION_TEXT_BYTES];
};

// The code ranges of FL's engine and of Python's runtime, taken before each
// guarded Python call: the fault handler reads only this table, since walking
// the loaded modules there could deadlock in the loader's lock or in malloc.
constexpr int TRUSTED_RANGES = 8;
// Each range includes its begin and excludes its end; entries from count on are unused.
struct TrustedModules {
    uintptr_t begin[TRUSTED_RANGES];
    uintptr_t end[TRUSTED_RANGES];
    int count;
};
thread_local TrustedModules trusted_modules{};

// Read by the fault handler; the thread has touched it before any frame exists.
thread_local GuardThreadState guard_thread_state{};

// Shared by all threads, so each access takes the mutex. The set keeps the labels sorted, which
// gives disabled_labels_text its order.
struct DisabledLabels {
    std::mutex mutex;
    std::set<std::string> labels;
};

DisabledLabels& disabled_labels() {
    static DisabledLabels disabled;
    return disabled;
}

bool label_disabled(const std::string& label) {
    DisabledLabels& d = disabled_labels();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.labels.count(label) > 0;
}

void disable_label(const std::string& label) {
    DisabledLabels& d = disabled_labels();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.labels.insert(label);
}

// For these codes the filter returns before it writes anything, so the thread's record still
// describes the exception before.
bool filter_lets_pass(uint32_t code) {
    switch (code) {
        case 0x80000001:  // guard page
        case 0x80000003:  // breakpoint
        case 0x80000004:  // single step
        case 0xC00000FD:  // stack overflow
        case 0x40010006:  // debug output
        case 0x4001000A:
        case 0x406D1388:  // thread naming
            return true;
        default:
            return false;
    }
}

// In an access violation the second parameter is the data address that was touched, while
// record.address is the instruction. A record with fewer than two parameters gives 0.
uintptr_t accessed_address(const FaultRecord& record) {
    return record.parameter_count >= 2 ? record.parameters[1] : 0;
}

// Only the text is lowered, so the prefix must be given in lower case: "Python3" in a file name
// matches "python3", but a prefix "Python3" would match nothing.
bool starts_with_no_case(const std::string& text, const char* prefix) {
    size_t n = std::strlen(prefix);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// Python's runtime is "python3*.dll" on Windows and "libpython3*.so" here.
bool engine_or_python_name(const std::string& name) {
    return name == ENGINE_MODULE_NAME || starts_with_no_case(name, "python3") || starts_with_no_case(name, "libpython3");
}

// Fills a local table and copies it at the end, so a fault raised during the walk still sees the
// previous, complete table.
void prepare_trusted_modules() {
    TrustedModules table{};
    for (const std::string& path : list_module_paths()) {
        const size_t slash = path.find_last_of("/\\");
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        ModuleInfo module;
        // Once all eight ranges are taken, further modules are passed over. The cheap tests stand
        // first, so find_module runs only for matching names.
        if (table.count == TRUSTED_RANGES || !engine_or_python_name(name) || !find_module(name, module)) continue;
        table.begin[table.count] = module.base;
        table.end[table.count] = module.base + module.size;
        table.count++;
    }
    trusted_modules = table;
}

// Runs inside the fault handler: no allocation, no lock.
bool engine_or_python_module(uintptr_t address) {
    const TrustedModules& t = trusted_modules;
    for (int i = 0; i < t.count; ++i)
        if (address >= t.begin[i] && address < t.end[i]) return true;
    return false;
}

// Takes one of two paths for a hardware fault. With a restore point armed, it records the fault
// and resumes there, which abandons the guarded routine midway. Otherwise it may mark a null
// access during a guarded Python call, but it still lets the search for a handler go on.
int guard_vectored_handler(FaultRecord& record, RestorePoint*& resume) {
    if (!is_hardware_fault_code(record.code)) return FAULT_CONTINUE_SEARCH;
    GuardThreadState& st = guard_thread_state;
    if (st.armed && st.saved_context) {
        // Disarmed before the jump, so a further fault on this thread is not sent back to the same
        // restore point.
        st.armed = 0;
        st.faulted = 1;
        st.handler_code = record.code;
        st.handler_fault_address = record.address;
        st.handler_access_address = accessed_address(record);
        resume = st.saved_context;
        return FAULT_CONTINUE_EXECUTION;
    }
    // An access to address 0 from the engine's or Python's own code has its address changed to 1
    // for the handlers that come after this one. marked tells guard_exception_filter to record it
    // as 0 again.
    if (st.depth > 0 && record.code == FAULT_ACCESS_VIOLATION && record.parameter_count >= 2 &&
        record.parameters[1] == 0 && engine_or_python_module(record.address)) {
        record.parameters[1] = 1;
        st.marked = 1;
    }
    return FAULT_CONTINUE_SEARCH;
}

// Cuts at 255 bytes, since store_fl_exception_text also needs room for the terminator: with 250
// bytes present, only five more are taken.
void append_text(std::string& text, const std::string& more) {
    const size_t room = FL_EXCEPTION_TEXT_BYTES - 1;
    if (text.size() < room) text += more.substr(0, room - text.size());
}

// Class name, ": " and the message of FL's exception object, each read probed.
std::string fl_exception_text(uintptr_t object) {
    std::string text;
    append_text(text, fl_object_class_name_probed(object, guard_readable));
    if (!guard_readable(object + 8, 8)) return text;
    uintptr_t message = read_u64(object + 8);
    // The character count stands in the four bytes before the text, so a pointer below 4 would
    // wrap round when they are addressed.
    if (message == 0 || message < 4 || !guard_readable(message - 4, 4)) return text;
    int32_t count = read_i32(message - 4);
    // The limit is tested before the multiplication, so count * 2 is at most 8190 bytes and cannot
    // overflow.
    if (count < 1 || static_cast<uint32_t>(count) > FL_MESSAGE_MAX_CHARS || !guard_readable(message, count * 2))
        return text;
    // The separator goes in whole or not at all.
    if (text.size() + 2 <= FL_EXCEPTION_TEXT_BYTES - 1) text += ": ";
    for (int32_t i = 0; i < count && text.size() < FL_EXCEPTION_TEXT_BYTES - 1; ++i) {
        char16_t c;
        std::memcpy(&c, reinterpret_cast<const void*>(message + 2 * i), sizeof c);
        text += (c >= 32 && c <= 126) ? static_cast<char>(c) : '?';
    }
    return text;
}

// The text must be at most 255 bytes long, as fl_exception_text keeps it; the copy includes the
// terminator.
void store_fl_exception_text(const std::string& text) {
    std::memcpy(guard_thread_state.fl_exception_text, text.c_str(), text.size() + 1);
}

// Records the exception and takes it, which makes call_in_fault_frame return false in
// guard_seh_call.
int guard_exception_filter(FaultRecord& record, void*) {
    if (filter_lets_pass(record.code)) return FAULT_CONTINUE_SEARCH;
    GuardThreadState& st = guard_thread_state;
    st.filter_code = record.code;
    st.filter_fault_address = record.address;
    st.filter_access_address = accessed_address(record);
    // Emptied first, so that a text left by an earlier FL exception is not reported with this one.
    st.fl_exception_text[0] = 0;
    // Undoes the handler's change from 0 to 1, so the report names the address that was really
    // accessed.
    if (record.code == FAULT_ACCESS_VIOLATION && st.marked && st.filter_access_address == 1) {
        st.filter_access_address = 0;
        return FAULT_EXECUTE_HANDLER;
    }
    st.fl_exception_object = 0;
    // Without a second parameter there is no object to read, and the description falls back to "an
    // exception".
    if (record.code != FL_EXCEPTION_CODE || record.parameter_count <= 1) return FAULT_EXECUTE_HANDLER;
    // The object's text is read after the jump: the filter runs in the fault
    // handler, where building strings could deadlock inside malloc.
    st.fl_exception_object = record.parameters[1];
    // record.address of a raised exception lies in the raising routine; the first parameter, when
    // set, replaces it as the place to report.
    if (record.parameters[0] != 0) st.filter_fault_address = record.parameters[0];
    return FAULT_EXECUTE_HANDLER;
}

// Reads the text of the FL exception the filter recorded, once, outside the handler.
void read_recorded_fl_exception() {
    GuardThreadState& st = guard_thread_state;
    if (st.filter_code != FL_EXCEPTION_CODE || st.fl_exception_object == 0) return;
    const uintptr_t object = st.fl_exception_object;
    // Cleared before the object is read, so describing the same exception again uses the stored
    // text and leaves the object alone.
    st.fl_exception_object = 0;
    store_fl_exception_text(fl_exception_text(object));
}

// native_exception separates the two normal returns of seh_body: fn finished, or fn threw and the
// catch block ended it.
struct SehCall {
    GuardedFn fn;
    void* context;
    bool native_exception;
};

// An exception of our own language runtime stops here, as the filter would take it.
void seh_body(void* p) {
    auto* call = static_cast<SehCall*>(p);
    try {
        call->fn(call->context);
    } catch (...) {
        call->native_exception = true;
    }
}

struct ArmCall {
    GuardedFn fn;
    void* context;
    int result;
};

// After a jump back to the restore point nothing below the inner call runs: result keeps its
// initial 0 and saved_context stays set. guard_arm_and_call therefore checks for the fault before
// it uses result, and guarded_call clears the pointer.
void arm_body(RestorePoint* point, void* p) {
    auto* call = static_cast<ArmCall*>(p);
    GuardThreadState& st = guard_thread_state;
    st.saved_context = point;
    st.armed = 1;
    call->result = guard_seh_call(call->fn, call->context);
    st.armed = 0;
    st.saved_context = nullptr;
}

std::string hex_code_and_address(uint32_t code, uintptr_t address) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "exception 0x%08lx, address 0x%llx", static_cast<unsigned long>(code),
                  static_cast<unsigned long long>(address));
    return buf;
}

}  // namespace

// Decides which faults may jump to the restore point and which ones cost a label its use. Stack
// overflow is not among them, and the filter lets that one pass too.
bool is_hardware_fault_code(uint32_t code) {
    switch (code) {
        case FAULT_DATATYPE_MISALIGNMENT:
        case FAULT_ACCESS_VIOLATION:
        case FAULT_IN_PAGE_ERROR:
        case FAULT_ILLEGAL_INSTRUCTION:
        case FAULT_ARRAY_BOUNDS_EXCEEDED:
        case FAULT_INT_DIVIDE_BY_ZERO:
        case FAULT_PRIVILEGED_INSTRUCTION:
            return true;
        default:
            return false;
    }
}

int guard_seh_call(GuardedFn fn, void* context) {
    SehCall call{fn, context, false};
    if (!call_in_fault_frame(seh_body, &call, guard_exception_filter, nullptr)) return 2;
    if (!call.native_exception) return 0;
    GuardThreadState& st = guard_thread_state;
    // The filter never saw this exception, so its fields are filled in here; otherwise
    // describe_guard_exception would report an older one.
    st.filter_code = NATIVE_EXCEPTION_CODE;
    st.filter_fault_address = 0;
    st.filter_access_address = 0;
    st.fl_exception_text[0] = 0;
    st.fl_exception_object = 0;
    return 2;
}

int guard_arm_and_call(GuardedFn fn, void* context) {
    GuardThreadState& st = guard_thread_state;
    st.faulted = 0;
    ArmCall call{fn, context, 0};
    // faulted lives outside the frame that the jump restores, so it still holds what the handler
    // wrote.
    if (!run_with_restore_point(arm_body, &call) || st.faulted) return 1;
    return call.result;
}

// On false, error is set and the results in context must not be used. An exception that is no
// hardware fault fails this call alone; a hardware fault, whichever way it was caught, also
// disables the label.
bool guarded_call(const std::string& label, GuardedFn fn, void* context, std::string& error) {
    if (label_disabled(label)) {
        error = label + " is disabled after a fault earlier this session; save your work and restart FL to use it again";
        return false;
    }
    log_fl_internal(label);
    install_first_chance_handler(guard_vectored_handler);
    int r = guard_arm_and_call(fn, context);
    if (r == 0) return true;
    GuardThreadState& st = guard_thread_state;
    // After a jump arm_body could not clear this, and the frame it points into is gone.
    st.saved_context = nullptr;
    if (r == 2 && !is_hardware_fault_code(st.filter_code)) {
        error = label + " failed: " + describe_guard_exception();
        log_line("FL exception caught: " + error);
        return false;
    }
    if (r == 2) {
        // Here the filter caught a hardware fault that the handler had not, so its record is moved
        // to the fields the report below reads.
        st.handler_code = st.filter_code;
        st.handler_fault_address = st.filter_fault_address;
        st.handler_access_address = st.filter_access_address;
    }
    error = "FL fault caught in " + label + " at " + module_offset_text(st.handler_fault_address) + " (" +
            hex_code_and_address(st.handler_code, st.handler_access_address) +
            "); the routine is disabled for this session and FL kept running. Save your project (under a new "
            "name to be safe) and restart FL when convenient";
    log_line("CRASH PREVENTED: " + error);
    disable_label(label);
    return false;
}

bool guard_python_call(GuardedFn fn, void* context, std::string& error) {
    install_first_chance_handler(guard_vectored_handler);
    // Must come before depth is raised, since from then on the handler may consult the table.
    prepare_trusted_modules();
    GuardThreadState& st = guard_thread_state;
    // A mark from an earlier call would make the filter turn a real address of 1 into 0.
    st.marked = 0;
    st.depth++;
    int r = guard_seh_call(fn, context);
    // Reached after an exception as well, because guard_seh_call returns 2 instead of unwinding
    // past this point.
    st.depth--;
    if (r == 0) return true;
    error = describe_guard_exception();
    log_line("CRASH PREVENTED (last resort, Python call): " + error);
    return false;
}

std::string describe_guard_exception() {
    // Has to run first, as it fills the text that is tested below.
    read_recorded_fl_exception();
    const GuardThreadState& st = guard_thread_state;
    if (st.filter_code == FL_EXCEPTION_CODE) {
        std::string text = st.fl_exception_text[0] ? st.fl_exception_text : "an exception";
        return "FL raised " + text + " (at " + module_offset_text(st.filter_fault_address) + ")";
    }
    if (st.filter_code == NATIVE_EXCEPTION_CODE) return "a C++ exception was thrown in the bridge's native code";
    return "fault at " + module_offset_text(st.filter_fault_address) + " (" +
           hex_code_and_address(st.filter_code, st.filter_access_address) + ")";
}

// With a module based at 0x180000000, the address 0x180001234 gives the module's name followed by
// "+0x1234".
std::string module_offset_text(uintptr_t address) {
    ModuleInfo module;
    bool known = module_at_address(address, module);
    char offset[32];
    std::snprintf(offset, sizeof offset, "+0x%llx",
                  static_cast<unsigned long long>(known ? address - module.base : address));
    return (known ? module.name : std::string("?")) + offset;
}

std::string disabled_labels_text() {
    DisabledLabels& d = disabled_labels();
    std::lock_guard<std::mutex> lock(d.mutex);
    std::string text;
    for (const std::string& label : d.labels) text += (text.empty() ? "" : ", ") + label;
    return text;
}

void forget_disabled_labels() {
    DisabledLabels& d = disabled_labels();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.labels.clear();
}
