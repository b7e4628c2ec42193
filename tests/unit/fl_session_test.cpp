// FL's Python session and version against the simulated engine image: the
// getter and the script-session constructor are really called in the image.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "devhost/engine/engine_image.h"
#include "engine/engine_scan.h"
#include "engine/fault_guard.h"
#include "engine/fl_session.h"
#include "engine_test_support.h"

namespace {

// Clears the state that lives for the whole process before each test: the session variable, the
// test host module, the session maker, the remembered lookups and the labels disabled by a fault.
// Without this, the outcome of a test would depend on which ones ran before it.
class FlSession : public ::testing::Test {
protected:
    void SetUp() override {
        use_private_temp_folder();
        ::unsetenv(FL_SESSION_VARIABLE);
        unregister_host_module("plivetfl-test-host");
        engine_image_set_script_session_maker(nullptr);
        // Results of earlier searches refer to an earlier image; forgetting them makes the next
        // call search the one built by this test.
        forget_fl_session_lookups();
        // A call that once faulted stays refused until its label is forgotten, so the fault test
        // would otherwise spoil later constructor calls.
        forget_disabled_labels();
    }
    // Builds the simulated engine image with or without an MCP session; extra can place more code
    // in it. A failed ASSERT leaves this helper alone, so the calling test still runs on after it.
    void build(bool mcp_session, int version, std::function<void(ImageBuilder&)> extra = nullptr) {
        EngineImageOptions options;
        options.mcp_session = mcp_session;
        options.version = version;
        options.extra = std::move(extra);
        std::string error;
        ASSERT_TRUE(build_engine_image(options, error)) << error;
    }
};

// Reads the Python thread state pointer, which lies 8 bytes into the session object.
uintptr_t thread_state_of(FlPythonSession session) {
    uintptr_t ts = 0;
    std::memcpy(&ts, static_cast<const char*>(session) + 8, sizeof ts);
    return ts;
}

// Lower-case hex without "0x", the form in which the session's address is kept in the environment
// variable.
std::string hex(uintptr_t v) {
    char text[32];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
    return text;
}

// Compares the tag through a cast, so a non-zero argument must point to readable memory that holds
// a string at the tag.
bool is_placeholder(uintptr_t thread_state) {
    return thread_state &&
           std::string(reinterpret_cast<const PlaceholderThreadState*>(thread_state)->tag) == PLACEHOLDER_THREAD_STATE_TAG;
}

TEST_F(FlSession, McpSessionThroughTheGetter) {
    build(true, 26);
    EXPECT_EQ(find_mcp_session_getter(), engine_image_address("mcp.getter"));
    std::string error;
    // The flag starts with the opposite of the expected value, so the check below also proves that
    // the call writes it.
    bool own = true;
    FlPythonSession session = get_fl_python_session(error, own);
    ASSERT_NE(session, nullptr) << error;
    EXPECT_FALSE(own);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(session), engine_image_address("mcp.session"));
    EXPECT_TRUE(is_placeholder(thread_state_of(session)));

    PlaceholderThreadState host_state{};
    // The thread state is replaced without forgetting the lookups; the next call must show the new
    // one.
    engine_image_set_mcp_session(&host_state);
    session = get_fl_python_session(error, own);
    ASSERT_NE(session, nullptr) << error;
    EXPECT_EQ(thread_state_of(session), reinterpret_cast<uintptr_t>(&host_state));

    // A session found without a thread state is an error of its own, and the call doesn't fall
    // back to a script session.
    engine_image_set_mcp_session(nullptr);
    EXPECT_EQ(get_fl_python_session(error, own), nullptr);
    EXPECT_EQ(error, "FL's MCP session has no Python thread state");
}

TEST_F(FlSession, OwnScriptSessionIsConstructedOnceAndRemembered) {
    build(false, 25);
    ScriptSessionClass c = find_script_session_class();
    EXPECT_EQ(c.constructor, engine_image_address("script.ctor"));
    EXPECT_EQ(c.class_reference, engine_image_address("script.class"));
    EXPECT_EQ(c.field_offset, 0x18);

    std::string error;
    bool own = false;
    FlPythonSession session = get_fl_python_session(error, own);
    ASSERT_NE(session, nullptr) << error;
    EXPECT_TRUE(own);
    EXPECT_TRUE(is_placeholder(thread_state_of(session)));
    // The class name is read from the object itself, which shows that the constructor made an
    // object of the class found above.
    EXPECT_EQ(fl_object_class_name(reinterpret_cast<uintptr_t>(session)), "TPythonScriptSession");
    // The address is left in the environment, where it outlasts the module's own variables.
    EXPECT_EQ(std::getenv(FL_SESSION_VARIABLE), hex(reinterpret_cast<uintptr_t>(session)));
    EXPECT_EQ(get_fl_python_session(error, own), session);
    EXPECT_EQ(engine_internals_text().find("own_session=(nil)"), std::string::npos);
}

// The maker is a plain function pointer and can't capture anything, so its count lives here and
// the test sets it to zero before use.
int sessions_made = 0;
PlaceholderThreadState made_state{};
// The pointer returned here becomes the thread state of the new session.
void* counting_maker() {
    ++sessions_made;
    return &made_state;
}

TEST_F(FlSession, ReloadedPlugInReusesTheSessionFromTheEnvironment) {
    build(false, 25);
    engine_image_set_script_session_maker(counting_maker);
    sessions_made = 0;
    std::string error;
    FlPythonSession first = get_own_script_session(error);
    ASSERT_NE(first, nullptr) << error;
    forget_fl_session_lookups();  // a new load of the plug-in module
    EXPECT_EQ(get_own_script_session(error), first);
    // The remembered session was forgotten, so the second call had to find it through the
    // environment variable; a count of 1 shows that the constructor didn't run again.
    EXPECT_EQ(sessions_made, 1);
    EXPECT_EQ(thread_state_of(first), reinterpret_cast<uintptr_t>(&made_state));
}

// Two kinds of stale address are tried: memory that can be read but holds no such object, and a
// page without access, where a plain read would fault.
TEST_F(FlSession, UnusableSessionInTheEnvironmentIsReplaced) {
    build(false, 25);
    SyntheticEngine no_access({PROT_NONE});  // registered as the engine: build again afterwards
    no_access.protect();
    uint64_t foreign[4] = {0x1234, 0, 0, 0};
    const uintptr_t unusable[] = {reinterpret_cast<uintptr_t>(foreign), reinterpret_cast<uintptr_t>(no_access.base)};
    for (uintptr_t stale : unusable) {
        // The second round needs a fresh search too: the first one leaves a good session
        // remembered, which would answer before the variable is looked at.
        build(false, 25);
        forget_fl_session_lookups();
        ::setenv(FL_SESSION_VARIABLE, hex(stale).c_str(), 1);
        std::string error;
        FlPythonSession session = get_own_script_session(error);
        ASSERT_NE(session, nullptr) << error;
        EXPECT_NE(reinterpret_cast<uintptr_t>(session), stale);
        // The stale address is overwritten, so the next load of the plug-in finds the replacement.
        EXPECT_EQ(std::getenv(FL_SESSION_VARIABLE), hex(reinterpret_cast<uintptr_t>(session)));
    }
}

TEST_F(FlSession, VersionDecidesWithoutAnMcpSession) {
    struct Case {
        // The number put in the image; version is what the plug-in makes of it. A year such as
        // 2026 comes out as 26, the same scale as 25.
        int resource;
        int version;
        const char* error;  // "" when the own session is used
    } cases[] = {
        {24, 24, "FL Studio 2024 is not supported by PlivetFL (FL Studio 2025 or newer)"},
        {0, 0, "unknown FL Studio version (FLEngine_x64.dll has no version); PlivetFL needs FL Studio 2025 or newer"},
        {25, 25, ""},
        {2026, 26, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resource);
        build(false, c.resource);
        // The engine version is remembered after the first read, so without this each case would
        // see that of the case before.
        forget_fl_session_lookups();
        EXPECT_EQ(fl_engine_version(), c.version);
        EXPECT_EQ(fl_host_version(), c.version);  // this program has no version resource
        std::string error;
        bool own = false;
        FlPythonSession session = get_fl_python_session(error, own);
        // The error text doubles as the switch: an empty one starts with its NUL, so the
        // comparison is true exactly when a session is expected.
        EXPECT_EQ(session != nullptr, *c.error == 0);
        EXPECT_EQ(own, session != nullptr);
        if (*c.error) {
            EXPECT_EQ(error, c.error);
        }
    }
}

TEST_F(FlSession, VersionIsReadOnce) {
    build(false, 25);
    EXPECT_EQ(fl_engine_version(), 25);
    // The image changes but the lookups aren't forgotten, so the second read must give the
    // remembered number.
    engine_image_set_version(24);
    EXPECT_EQ(fl_engine_version(), 25);
}

TEST_F(FlSession, HostProgramVersion) {
    build(true, 25);
    HostModule program;
    program.name = "plivetfl-test-host";
    program.main_program = true;
    program.has_file_version = true;
    // The major version is the upper half of this field, hence the shift by 16.
    program.file_version_ms = 2025u << 16;
    register_host_module(program);
    EXPECT_EQ(fl_host_version(), 25);
    // Two digits are kept: 2126 gives 26. Registering the same name again replaces the module, and
    // the new result shows that the host's version isn't remembered as the engine's is.
    program.file_version_ms = 2126u << 16;
    register_host_module(program);
    EXPECT_EQ(fl_host_version(), 26);
    unregister_host_module(program.name);
}

TEST_F(FlSession, TwoChannelsSitesMakeTheClassSearchFail) {
    build(false, 25, [](ImageBuilder& b) {
        // A second piece of code that loads the channels record and then the class variable. With
        // two matches the search can't tell which is right, so it reports none instead of taking
        // the first.
        place(b, IMAGE_CODE, "test.second_site",
              "48 8D 0D {disp32 py.channels.def}  E8 {rel32 py.stub}"
              "48 89 C6  48 89 D9  48 8B 15 {disp32 script.class_var}  E8 {rel32 py.stub}  C3");
    });
    EXPECT_EQ(find_script_session_class().constructor, 0u);
    std::string error;
    bool own = true;
    EXPECT_EQ(get_fl_python_session(error, own), nullptr);
    EXPECT_FALSE(own);
    EXPECT_EQ(error, "neither FL's MCP session nor FL's script session class was found (FL version changed?)");
}

TEST_F(FlSession, SiteAtTheEndOfReadableMemoryIsProbedNotRead) {
    SyntheticEngine img({PROT_READ | PROT_WRITE, PROT_NONE});
    // Nine bytes take in the closing NUL, as six do for "count" below.
    std::memcpy(img.base + 16, "channels", 9);
    std::memcpy(img.base + 200, "count", 6);
    auto put_u64 = [&](size_t at, uint64_t v) { std::memcpy(img.base + at, &v, 8); };
    // The name pointer lies at offset 40 of the record and the method table pointer at 64, as in
    // Python's PyModuleDef.
    put_u64(1024 + 40, img.at(16));  // the module record, its methods and their first name
    put_u64(1024 + 64, img.at(2048));
    put_u64(2048, img.at(200));
    // lea rcx, [record] in the last 7 readable bytes: what follows lies in the no-access page.
    uint8_t* site = img.page(1) - 7;
    const uint8_t lea[] = {0x48, 0x8D, 0x0D};
    std::memcpy(site, lea, 3);
    // The displacement counts from the end of the 7-byte instruction, here exactly the start of
    // the second page.
    auto disp = static_cast<int32_t>(static_cast<intptr_t>(img.at(1024)) - reinterpret_cast<intptr_t>(site + 7));
    std::memcpy(site + 3, &disp, 4);
    // Access is taken away after the last write into the image.
    img.protect();
    // The record must be found first; otherwise the empty result below could simply mean that
    // there was no site to look at.
    ASSERT_EQ(find_module_def("channels"), img.at(1024));
    EXPECT_EQ(find_script_session_class().constructor, 0u);
}

// Faults on purpose by reading an unmapped address. The volatile accesses keep the compiler from
// dropping the read.
void* faulting_maker() {
    volatile uintptr_t address = 0x20;  // unmapped, and not the null pointer sanitizers stop at first
    return reinterpret_cast<void*>(static_cast<uintptr_t>(*reinterpret_cast<volatile int*>(address)));
}

TEST_F(FlSession, FaultInTheConstructorDisablesIt) {
    build(false, 25);
    engine_image_set_script_session_maker(faulting_maker);
    uint64_t mark = log_mark();
    std::string error;
    EXPECT_EQ(get_own_script_session(error), nullptr);
    // rfind with position 0 tests for a prefix, because the text goes on with an address that
    // differs between runs.
    EXPECT_EQ(error.rfind("FL fault caught in FL script session constructor at ", 0), 0u) << error;
    EXPECT_EQ(logged_since(mark, "CRASH PREVENTED: FL fault caught in FL script session constructor").size(), 1u);
    // The maker no longer faults, so the second refusal comes from the disabled label and not from
    // another fault.
    engine_image_set_script_session_maker(nullptr);
    EXPECT_EQ(get_own_script_session(error), nullptr);
    EXPECT_EQ(error,
              "FL script session constructor is disabled after a fault earlier this session; save your work and "
              "restart FL to use it again");
}

TEST_F(FlSession, NoEngineInTheProcess) {
    // Without the engine each lookup has to end in its empty result: no session from either
    // function, version 0 and zeros in the internals line.
    unregister_host_module(ENGINE_MODULE_NAME);
    std::string error;
    bool own = true;
    EXPECT_EQ(get_fl_python_session(error, own), nullptr);
    EXPECT_EQ(error, "FLEngine_x64.dll not found in this process");
    EXPECT_EQ(get_own_script_session(error), nullptr);
    EXPECT_EQ(error, "FLEngine_x64.dll not found in this process");
    EXPECT_EQ(fl_engine_version(), 0);
    EXPECT_EQ(engine_internals_text(),
              "engine=(nil) size=0x0 fl=0 mcp_server_getter=+0x0 ilmcp_methods=+0x0 script_session_ctor=+0x0 "
              "own_session=(nil)");
}

TEST_F(FlSession, InternalsLineNamesWhatWasFound) {
    build(true, 25);
    std::string error;
    bool own = false;
    ASSERT_NE(get_fl_python_session(error, own), nullptr) << error;
    char expected[256];
    // The getter is printed as its distance from the engine's base, so the number means the same
    // wherever the engine is loaded. The script session parts stay zero because the MCP session
    // was used.
    std::snprintf(expected, sizeof expected,
                  "engine=%p size=0x100000 fl=25 mcp_server_getter=+0x%llx ilmcp_methods=+0x0 "
                  "script_session_ctor=+0x0 own_session=(nil)",
                  reinterpret_cast<void*>(engine_image_base()),
                  static_cast<unsigned long long>(engine_image_address("mcp.getter") - engine_image_base()));
    EXPECT_EQ(engine_internals_text(), expected);
}

TEST_F(FlSession, PythonAnchorsOfTheImage) {
    build(true, 25);
    EXPECT_EQ(find_module_def("channels"), engine_image_address("py.channels.def"));
    uintptr_t routine = 0;
    // The call site is the return value, and the routine it calls comes back through the pointer.
    EXPECT_EQ(find_python_init_site(&routine), engine_image_address("py.start.site"));
    EXPECT_EQ(routine, engine_image_address("py.initialize"));
}

}  // namespace
