// The fault guard around routines placed in the simulated engine image and
// called through FL_CALL pointers.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

#include "devhost/engine/engine_image.h"
#include "devhost/engine/fl_exceptions.h"
#include "engine/fault_guard.h"
#include "engine/fl_call.h"
#include "engine_test_support.h"
#include "platform/fault.h"

namespace {
// Runs small machine-code routines and C++ callbacks under guarded_call and guard_python_call, and
// checks what comes back: the result, the error text, the log lines and the list of disabled
// labels. Hardware faults disable the label they happened under; exceptions raised by FL or by C++
// fail just that call. The image and the exception objects are built once for the suite, and the
// disabled labels are cleared before each test. The last tests run in child processes, because
// there the fault has to end the process.
extern std::atomic<bool> counting_allocations;
// Declared ahead of their definitions because the allocation functions below read them.
extern std::atomic<int> allocations_while_counting;
}  // namespace

// Replaced for the whole test program: counts only while a test asks.
void* operator new(size_t size) {
    if (counting_allocations.load(std::memory_order_relaxed)) allocations_while_counting.fetch_add(1);
    // malloc(0) may return null, which would look like running out of memory, so at least one byte
    // is requested.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// The replacements pair malloc with free; g++ cannot see that through the inlining.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
// The nothrow forms too, so an object made with new (std::nothrow) is freed as it was made.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    // Counted here too, so an allocation through the nothrow form also shows up.
    if (counting_allocations.load(std::memory_order_relaxed)) allocations_while_counting.fetch_add(1);
    return std::malloc(size ? size : 1);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using FlRoutine = uint64_t(FL_CALL*)();

// Long enough to pass the limit on message length, so the report falls back to the class name
// alone.
std::u16string long_message() { return std::u16string(5000, u'x'); }

// The exception objects FL's raising routine throws, one per case.
FlExceptionObject exception_objects[4];
uintptr_t no_access_page = 0;
// Selects what the next raise throws. It is a global because the routine is called through a
// pointer type without parameters.
int raising_object = 0;

FL_CALL uint64_t raise_exception_routine() {
    // Indexes 0 to 3 pick a prepared object; 4 passes the address of the no-access page, so
    // reading the exception object would itself fault.
    const void* object = raising_object < 4 ? static_cast<const void*>(&exception_objects[raising_object])
                                            : reinterpret_cast<const void*>(no_access_page);
    // The label's address is passed as the place of the raise, which is why the tests expect
    // offset 0 of test.raise in the error. Control does not come back here.
    raise_fl_exception(engine_image_address("test.raise"), object);
}

void place_test_routines(ImageBuilder& b) {
    place(b, IMAGE_CODE, "test.null_read", "48 8B 04 25 00 00 00 00  C3");     // mov rax, [0]
    place(b, IMAGE_CODE, "test.rdata_write", "48 89 05 {disp32 test.readonly}  C3");  // mov [readonly], rax
    // The two clears take two bytes each and the load five, so the division starts at offset 9,
    // the fault position expected below.
    place(b, IMAGE_CODE, "test.divide", "31 C9  31 D2  B8 01 00 00 00  F7 F1  C3");  // div ecx with ecx 0
    place(b, IMAGE_CODE, "test.illegal", "0F 0B");                              // ud2
    place(b, IMAGE_CODE, "test.breakpoint", "CC  C3");                          // int3
    place(b, IMAGE_CODE, "test.value", "B8 2A 00 00 00  C3");                   // mov eax, 42
    place(b, IMAGE_RDATA, "test.readonly", "00 00 00 00 00 00 00 00");
    // Gives the C++ function an address inside the engine image, so it can be called by label like
    // the byte routines.
    place_thunk(b, "test.raise", "", reinterpret_cast<const void*>(&raise_exception_routine));
    place_class(b, "test.exception_class", "EFLError", {});
}

FlRoutine routine(const char* label) { return reinterpret_cast<FlRoutine>(engine_image_address(label)); }

struct RoutineCall {
    FlRoutine fn;
    uint64_t result = 0;
    int calls = 0;
};

void call_routine(void* p) {
    auto* call = static_cast<RoutineCall*>(p);
    // Counted before the call, so an attempt that faults is counted too; `result` changes only
    // when the routine returns.
    ++call->calls;
    call->result = call->fn();
}

const char* const FAULT_TAIL =
    "; the routine is disabled for this session and FL kept running. Save your project (under a new name to be "
    "safe) and restart FL when convenient";

class FaultGuard : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        EngineImageOptions options;
        options.extra = place_test_routines;
        std::string error;
        ASSERT_TRUE(build_engine_image(options, error)) << error;
        // The class table exists only once the image is built, so the exception objects are filled
        // after that.
        uintptr_t table = engine_image_address("test.exception_class");
        exception_objects[0] = {table, make_fl_text(u"Access denied")};
        exception_objects[1] = {table, make_fl_text(long_message())};
        exception_objects[2] = {table, make_fl_text(u"Tr\u00e8s d\u00e9j\u00e0")};
        exception_objects[3] = {table, nullptr};
        void* page = ::mmap(nullptr, TEST_PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        no_access_page = reinterpret_cast<uintptr_t>(page);
        // The page was mapped just now; without a refresh the region list would not reflect it.
        refresh_memory_regions();
    }
    void SetUp() override {
        use_private_temp_folder();
        // A label disabled by an earlier test would otherwise be refused here before its routine
        // ran.
        forget_disabled_labels();
    }
};

TEST_F(FaultGuard, ReturnsWhatTheRoutineReturns) {
    RoutineCall call{routine("test.value")};
    std::string error;
    // The mark limits the log check to lines written from here on.
    uint64_t mark = log_mark();
    EXPECT_TRUE(guarded_call("test value", call_routine, &call, error));
    EXPECT_EQ(call.result, 42u);
    EXPECT_EQ(logged_since(mark, "-> FL internal: test value").size(), 1u);
}

std::string engine_offset(const char* label, size_t into) {
    char text[64];
    std::snprintf(text, sizeof text, "FLEngine_x64.dll+0x%llx",
                  static_cast<unsigned long long>(engine_image_address(label) + into - engine_image_base()));
    return text;
}

std::string hex_address(uintptr_t address) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
    return text;
}

TEST_F(FaultGuard, HardwareFaultsAreCaughtAndDisableTheLabel) {
    // For the two memory faults the detail ends with the address that was accessed: 0x0 for the
    // read, the read-only slot for the write. The division and the illegal instruction report 0x0.
    struct Case {
        const char* routine;
        size_t fault_at;  // the faulting instruction's offset in the routine
        std::string detail;
    } cases[] = {
        {"test.null_read", 0, "exception 0xc0000005, address 0x0"},
        {"test.rdata_write", 0, "exception 0xc0000005, address " + hex_address(engine_image_address("test.readonly"))},
        {"test.divide", 9, "exception 0xc0000094, address 0x0"},
        {"test.illegal", 0, "exception 0xc000001d, address 0x0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.routine);
        // Each case has its own label, since a fault disables the label and a shared one would be
        // refused from the second case on.
        std::string label = std::string("fault ") + c.routine;
        RoutineCall call{routine(c.routine)};
        std::string error;
        uint64_t mark = log_mark();
        EXPECT_FALSE(guarded_call(label, call_routine, &call, error));
        std::string expected = "FL fault caught in " + label + " at " + engine_offset(c.routine, c.fault_at) + " (" +
                               c.detail + ")" + FAULT_TAIL;
        EXPECT_EQ(error, expected);
        EXPECT_EQ(logged_since(mark, "CRASH PREVENTED: " + expected).size(), 1u);
        EXPECT_NE(disabled_labels_text().find(label), std::string::npos);
    }
}

TEST_F(FaultGuard, DisabledLabelRefusesWithoutCallingOrLogging) {
    RoutineCall fault{routine("test.null_read")};
    std::string error;
    ASSERT_FALSE(guarded_call("playlist Add", call_routine, &fault, error));
    // A working routine under the disabled label: the refusal depends on the label, not on what
    // would be called.
    RoutineCall good{routine("test.value")};
    uint64_t mark = log_mark();
    EXPECT_FALSE(guarded_call("playlist Add", call_routine, &good, error));
    EXPECT_EQ(error,
              "playlist Add is disabled after a fault earlier this session; save your work and restart FL to use it "
              "again");
    EXPECT_EQ(good.calls, 0);
    // An empty search text matches any line, so this demands that nothing at all was logged.
    EXPECT_TRUE(logged_since(mark, "").empty());
    // Disabling works per label; another playlist label still reaches the routine.
    EXPECT_TRUE(guarded_call("playlist Get", call_routine, &good, error)) << error;
}

TEST_F(FaultGuard, TwoFaultsInARowDisableBothLabels) {
    RoutineCall fault{routine("test.null_read")};
    std::string error;
    EXPECT_FALSE(guarded_call("mixer Slot", call_routine, &fault, error));
    // The second fault follows with no successful call between, so the first recovery must have
    // left the guard ready to catch again.
    EXPECT_FALSE(guarded_call("channel Add", call_routine, &fault, error));
    EXPECT_EQ(error.rfind("FL fault caught in channel Add at ", 0), 0u) << error;
    // The list does not follow the order of the faults: mixer Slot was disabled first and is named
    // second.
    EXPECT_EQ(disabled_labels_text(), "channel Add, mixer Slot");
    EXPECT_EQ(fault.calls, 2);
}

// The class name always opens the text when the object is readable. A missing or overlong message
// is left out, and each character outside ASCII becomes one question mark, so three accented
// letters give three.
TEST_F(FaultGuard, FlExceptionFailsOnlyTheCall) {
    struct Case {
        int object;
        std::string text;
    } cases[] = {
        {0, "EFLError: Access denied"},
        {1, "EFLError"},  // 5000 characters are more than FL's limit
        {2, "EFLError: Tr?s d?j?"},
        {3, "EFLError"},
        {4, "an exception"},  // the object is not readable
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        raising_object = c.object;
        RoutineCall call{routine("test.raise")};
        std::string error;
        uint64_t mark = log_mark();
        // All five cases share this label, which works only because an FL exception does not
        // disable it.
        EXPECT_FALSE(guarded_call("save copy", call_routine, &call, error));
        std::string expected = "save copy failed: FL raised " + c.text + " (at " + engine_offset("test.raise", 0) + ")";
        EXPECT_EQ(error, expected);
        EXPECT_EQ(logged_since(mark, "FL exception caught: " + expected).size(), 1u);
        EXPECT_EQ(disabled_labels_text(), "");
    }
}

int cleanups_run = 0;
void count_cleanup(void*) { ++cleanups_run; }

// The pop is reached only when the routine returns. When it raises, control leaves from inside
// call_routine and the guard has to run the frame.
void call_with_cleanup(void* p) {
    push_cleanup_frame(count_cleanup, nullptr);
    call_routine(p);
    pop_cleanup_frame();
}

TEST_F(FaultGuard, CleanupFramesRunWhenFlRaises) {
    cleanups_run = 0;
    raising_object = 0;
    RoutineCall call{routine("test.raise")};
    std::string error;
    EXPECT_FALSE(guarded_call("open project", call_with_cleanup, &call, error));
    EXPECT_EQ(cleanups_run, 1);
    RoutineCall good{routine("test.value")};
    EXPECT_TRUE(guarded_call("open project", call_with_cleanup, &good, error));
    // Still 1: on a normal return the frame is popped without being run.
    EXPECT_EQ(cleanups_run, 1);
}

// Counts the allocations made while a fault is handled: from the routine's
// start to the cleanup frame the handler runs just before it jumps back.
std::atomic<bool> counting_allocations{false};
std::atomic<int> allocations_while_counting{0};

// Runs while the fault is being handled, so it only stores a flag and must not allocate.
void stop_counting(void*) { counting_allocations.store(false); }

// The frame is pushed before counting starts, so anything that push allocates is not blamed on the
// handler. The counter is cleared before the flag is set for the same reason.
void call_counting_the_handlers_allocations(void* p) {
    push_cleanup_frame(stop_counting, nullptr);
    allocations_while_counting.store(0);
    counting_allocations.store(true);
    call_routine(p);
    counting_allocations.store(false);
    pop_cleanup_frame();
}

// The fault handler takes what it needs from tables made before the call:
// allocating there (or walking the loaded modules) could deadlock when the
// fault hit inside malloc or the loader.
TEST_F(FaultGuard, TheHandlerAllocatesNothing) {
    raising_object = 0;
    struct HandlerCase {
        const char* name;
        const char* routine;
        bool python_call;
        const char* error_start;
    } cases[] = {
        {"null read in the engine under the Python guard", "test.null_read", true, "fault at FLEngine_x64.dll+"},
        {"FL's exception under a routine's guard", "test.raise", false, "open project failed: FL raised EFLError"},
    };
    for (const HandlerCase& c : cases) {
        RoutineCall call{routine(c.routine)};
        std::string error;
        // Both ways into the guard are covered: a hardware fault through the Python guard, and a
        // raised exception through the labelled one.
        const bool ok = c.python_call ? guard_python_call(call_counting_the_handlers_allocations, &call, error)
                                      : guarded_call("open project", call_counting_the_handlers_allocations, &call, error);
        EXPECT_FALSE(ok) << c.name;
        // Checked before the count: if the flag were still set, the allocations of the test's own
        // code would be counted too.
        EXPECT_FALSE(counting_allocations.load()) << c.name << ": the cleanup frame ran";
        EXPECT_EQ(allocations_while_counting.load(), 0) << c.name;
        EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << c.name << ": " << error;
    }
}

void throw_native(void*) { throw std::runtime_error("bad"); }

TEST_F(FaultGuard, NativeExceptionFailsTheCall) {
    std::string error;
    EXPECT_FALSE(guarded_call("render", throw_native, nullptr, error));
    // The exception's own text, "bad", does not appear in the error.
    EXPECT_EQ(error, "render failed: a C++ exception was thrown in the bridge's native code");
    EXPECT_EQ(disabled_labels_text(), "");
}

TEST_F(FaultGuard, PythonCallFaultIsReportedAndDisablesNothing) {
    RoutineCall call{routine("test.null_read")};
    std::string error;
    uint64_t mark = log_mark();
    EXPECT_FALSE(guard_python_call(call_routine, &call, error));
    std::string expected = "fault at " + engine_offset("test.null_read", 0) + " (exception 0xc0000005, address 0x0)";
    EXPECT_EQ(error, expected);
    EXPECT_EQ(logged_since(mark, "CRASH PREVENTED (last resort, Python call): " + expected).size(), 1u);
    EXPECT_EQ(disabled_labels_text(), "");
    RoutineCall good{routine("test.value")};
    // The Python guard has no label to disable, so the next call goes through at once.
    EXPECT_TRUE(guard_python_call(call_routine, &good, error));
    EXPECT_EQ(good.result, 42u);
}

TEST_F(FaultGuard, AddressOutsideEveryModule) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "?+0x%llx", static_cast<unsigned long long>(no_access_page));
    // With no module to measure from, the whole address is printed after the question mark.
    EXPECT_EQ(module_offset_text(no_access_page), expected);
    EXPECT_EQ(module_offset_text(engine_image_base() + 0x1234), "FLEngine_x64.dll+0x1234");
}

// A real crash must still end the process once the guard's handler is in.
void install_guard_handler() {
    std::string error;
    RoutineCall good{routine("test.value")};
    // One guarded call that succeeds is enough to put the handler in place; its outcome is not
    // needed.
    guarded_call("install", call_routine, &good, error);
}

void null_read_unguarded() {
    install_guard_handler();
    routine("test.null_read")();
}

void fault_on_other_thread_during_guard(void*) {
    // The guard is active on the calling thread while the fault happens on another. A guard covers
    // only its own thread, so this must end the process and the join never completes.
    std::thread([] { routine("test.null_read")(); }).join();
}

// A breakpoint is not taken even inside the guard, so the process ends with SIGTRAP.
void breakpoint_in_guard() {
    RoutineCall call{routine("test.breakpoint")};
    std::string error;
    guarded_call("breakpoint", call_routine, &call, error);
}

void fl_exception_unguarded() {
    install_guard_handler();
    raising_object = 0;
    // With no guard to return to, the raise ends in an abort that prints the exception code.
    routine("test.raise")();
}

// Installed after the guard's handler, as an interpreter's start-up does.
volatile int takeover_phase = 0;
// Exit code 4 means this handler received the fault that the guard should have caught; 3 means it
// received the later, unguarded one. _exit is used because it may be called from a signal handler.
void later_handler(int, siginfo_t*, void*) { ::_exit(takeover_phase == 1 ? 4 : 3); }

void fault_after_another_handler_came() {
    install_guard_handler();
    struct sigaction sa {};
    sa.sa_sigaction = later_handler;
    // SA_SIGINFO selects the three-argument handler form that sa_sigaction needs.
    sa.sa_flags = SA_SIGINFO;
    ::sigaction(SIGSEGV, &sa, nullptr);
    // The plain sigaction call has just replaced the guard's handler for SIGSEGV, yet the next
    // guarded call must still catch its fault.
    takeover_phase = 1;
    RoutineCall call{routine("test.null_read")};
    std::string error;
    // Exit code 1 means that the faulting call was reported as a success.
    if (guarded_call("after another handler", call_routine, &call, error)) ::_exit(1);
    takeover_phase = 2;
    routine("test.null_read")();  // unguarded: handed on to the later handler
    ::_exit(2);
}

TEST_F(FaultGuard, HandlerStaysFirstAndHandsOnWhatItDoesNotTake) {
    // The threadsafe style starts the test program afresh for the child, so its signal handlers
    // are not inherited from tests that ran before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Only code 3 passes: the guard caught the first fault and handed the second one on.
    EXPECT_EXIT(fault_after_another_handler_came(), ::testing::ExitedWithCode(3), "");
}

TEST_F(FaultGuard, FaultsOutsideTheGuardStillEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(null_read_unguarded(), ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_EXIT(
        {
            std::string error;
            guarded_call("other thread", fault_on_other_thread_during_guard, nullptr, error);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_EXIT(breakpoint_in_guard(), ::testing::KilledBySignal(SIGTRAP), "");
    // The child's error output must also contain this text, so an abort for another reason does
    // not pass.
    EXPECT_EXIT(fl_exception_unguarded(), ::testing::KilledBySignal(SIGABRT), "unhandled exception 0x0eedfade");
}

}  // namespace
