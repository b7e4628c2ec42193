// The fault guard over the Windows back-end: real processor faults and FL's
// own exception raised with RaiseException inside guarded calls, and a fault
// outside every guard left to the system.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "devhost/engine/engine_image.h"
#include "devhost/engine/fl_exceptions.h"
#include "devhost/engine/image_builder.h"
#include "engine/fault_guard.h"
#include "engine/fl_call.h"

extern "C" int raise_and_handle_inside(void (*raise)());

namespace {

using FlRoutine = uint64_t(FL_CALL*)();

FlExceptionObject denied;

FL_CALL uint64_t raise_denied() { raise_fl_exception(engine_image_address("w.raise"), &denied); }

void place_routines(ImageBuilder& b) {
    place(b, IMAGE_CODE, "w.null_read", "48 8B 04 25 00 00 00 00  C3");                 // mov rax, [0]
    place(b, IMAGE_CODE, "w.rdata_write", "48 89 05 {disp32 w.readonly}  C3");          // mov [readonly], rax
    place(b, IMAGE_CODE, "w.divide", "31 C9  31 D2  B8 01 00 00 00  F7 F1  C3");        // div ecx with ecx 0
    place(b, IMAGE_CODE, "w.illegal", "0F 0B");                                         // ud2
    place(b, IMAGE_CODE, "w.value", "B8 2A 00 00 00  C3");                              // mov eax, 42
    place(b, IMAGE_RDATA, "w.readonly", "00 00 00 00 00 00 00 00");
    place_thunk(b, "w.raise", "", reinterpret_cast<const void*>(&raise_denied));
    place_class(b, "w.exception_class", "EAccessDenied", {});
}

struct RoutineCall {
    FlRoutine fn;
    uint64_t result = 0;
};

void call_routine(void* p) {
    auto* call = static_cast<RoutineCall*>(p);
    call->result = call->fn();
}

FlRoutine routine(const char* label) { return reinterpret_cast<FlRoutine>(engine_image_address(label)); }

class Win32FaultGuard : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        EngineImageOptions options;
        options.extra = place_routines;
        std::string error;
        ASSERT_TRUE(build_engine_image(options, error)) << error;
        denied = {engine_image_address("w.exception_class"), make_fl_text(u"Access denied")};
    }
    void SetUp() override { forget_disabled_labels(); }
};

TEST_F(Win32FaultGuard, ProcessorFaultsFailOnlyTheGuardedCall) {
    struct Case {
        const char* routine;
        const char* detail;
    } cases[] = {
        {"w.null_read", "(exception 0xc0000005, address 0x0)"},
        {"w.rdata_write", "(exception 0xc0000005, address 0x"},
        {"w.divide", "(exception 0xc0000094, address 0x0)"},
        {"w.illegal", "(exception 0xc000001d, address 0x0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.routine);
        RoutineCall call{routine(c.routine)};
        std::string error;
        EXPECT_FALSE(guarded_call(c.routine, call_routine, &call, error));
        EXPECT_NE(error.find(std::string("FL fault caught in ") + c.routine + " at FLEngine_x64.dll+0x"),
                  std::string::npos)
            << error;
        EXPECT_NE(error.find(c.detail), std::string::npos) << error;
    }
    // The thread goes on normally after each of them.
    RoutineCall value{routine("w.value")};
    std::string error;
    EXPECT_TRUE(guarded_call("w.value", call_routine, &value, error)) << error;
    EXPECT_EQ(value.result, 42u);
}

TEST_F(Win32FaultGuard, FlExceptionRaisedBySystemFailsTheCallWithItsText) {
    RoutineCall call{routine("w.raise")};
    std::string error;
    EXPECT_FALSE(guarded_call("w.raise", call_routine, &call, error));
    EXPECT_NE(error.find("EAccessDenied: Access denied"), std::string::npos) << error;
    EXPECT_EQ(disabled_labels_text().find("w.raise"), std::string::npos) << "FL's exceptions disable nothing";
}

// FL's code takes its own exceptions in its own frames: the guard, further
// out, never sees one that FL handled inside the call.
TEST_F(Win32FaultGuard, FlExceptionHandledInsideFlLeavesTheCallAlone) {
    struct Inside {
        static void raise() { reinterpret_cast<FlRoutine>(engine_image_address("w.raise"))(); }
        static void body(void* handled) { *static_cast<int*>(handled) = raise_and_handle_inside(raise); }
    };
    int handled = 0;
    std::string error;
    EXPECT_TRUE(guarded_call("w.inside", Inside::body, &handled, error)) << error;
    EXPECT_EQ(handled, 1);
}

// A C++ exception unwinds through the back-end's frames to the guard's own catch,
// never taken for a fault by the vectored handler.
TEST_F(Win32FaultGuard, CxxExceptionReachesTheGuardsCatch) {
    struct Thrower {
        static void body(void*) { throw std::runtime_error("ours"); }
    };
    std::string error;
    EXPECT_FALSE(guarded_call("w.throw", Thrower::body, nullptr, error));
    EXPECT_EQ(error, "w.throw failed: a C++ exception was thrown in the bridge's native code");
    EXPECT_EQ(disabled_labels_text(), "");
}

TEST_F(Win32FaultGuard, FaultOutsideEveryGuardEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string error;
            RoutineCall warm{routine("w.value")};
            guarded_call("w.value", call_routine, &warm, error);  // the handler is installed
            routine("w.null_read")();
        },
        [](int status) { return static_cast<DWORD>(status) == 0xC0000005; }, "");
}

}  // namespace
