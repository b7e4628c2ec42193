// The registry read through advapi32, FL's song lock as a CRITICAL_SECTION,
// the host's own exception frame, plain-file removal and the tick source.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "devhost/host_os.h"
#include "platform/critical_section.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/registry.h"
#include "platform/timers.h"
#include "platform/utf8_path.h"

namespace {

// The wide form is for the test's direct calls of the Windows API; SUBKEY below is the same path
// for the platform functions, and the two must change together.
const wchar_t* const TEST_KEY = L"Software\\PlivetFL Registry Test";

// The ASSERT needs a function returning void and leaves only this one: a failure is recorded, but
// write_test_key goes on.
void set_value(HKEY key, const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), bytes), ERROR_SUCCESS);
}

// The key holds, in this order: a text with an accented letter, an unexpanded
// path, a number and bytes.
void write_test_key() {
    // Clears what an earlier test or run left, so that the key holds exactly the four values
    // written below. The result is ignored because the key may not exist.
    RegDeleteTreeW(HKEY_CURRENT_USER, TEST_KEY);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, TEST_KEY, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const wchar_t text[] = L"C:\\Users\\Ren\u00e9\\Documents\\Image-Line";
    const wchar_t expand[] = L"%USERPROFILE%\\Shared";
    const DWORD number = 25;
    const BYTE bytes[] = {1, 0, 2};
    // sizeof of the array takes in the closing NUL, which the registry stores with a text: 35
    // units of 2 bytes, 70 in all.
    set_value(key, L"Shared data", REG_SZ, text, sizeof text);
    set_value(key, L"Expanded", REG_EXPAND_SZ, expand, sizeof expand);
    set_value(key, L"Version", REG_DWORD, &number, sizeof number);
    set_value(key, L"Blob", REG_BINARY, bytes, sizeof bytes);
    RegCloseKey(key);
}

const std::string SUBKEY = "Software\\PlivetFL Registry Test";
// The same text that write_test_key stores in UTF-16. The accented letter takes two bytes here, so
// these are 35 bytes for 34 characters.
const std::string TEXT = "C:\\Users\\Ren\xc3\xa9\\Documents\\Image-Line";

TEST(Win32Registry, StringsAsRegGetValueAnswers) {
    write_test_key();
    std::string text;
    EXPECT_EQ(registry_get_string(REGISTRY_CURRENT_USER, SUBKEY, "shared DATA", 520, text), REGISTRY_OK)
        << "value names compare without regard to case";
    EXPECT_EQ(text, TEXT);
    // 34 characters and the NUL take 70 bytes.
    EXPECT_EQ(registry_get_string(REGISTRY_CURRENT_USER, SUBKEY, "Shared data", 70, text), REGISTRY_OK);
    // 68 bytes would hold the 34 characters but not the NUL, and that already counts as too little
    // room.
    EXPECT_EQ(registry_get_string(REGISTRY_CURRENT_USER, SUBKEY, "Shared data", 68, text), REGISTRY_MORE_DATA);
    EXPECT_EQ(registry_get_string(REGISTRY_CURRENT_USER, SUBKEY, "Expanded", 520, text), REGISTRY_OK);
    EXPECT_EQ(text, "%USERPROFILE%\\Shared") << "an expandable text comes unexpanded";
    EXPECT_EQ(registry_get_string(REGISTRY_CURRENT_USER, SUBKEY, "Version", 520, text), REGISTRY_UNSUPPORTED_TYPE);
    EXPECT_EQ(registry_get_string(REGISTRY_CURRENT_USER, SUBKEY, "Missing", 520, text), REGISTRY_NOT_FOUND);
    EXPECT_EQ(registry_get_string(REGISTRY_CURRENT_USER, SUBKEY + "\\None", "Shared data", 520, text),
              REGISTRY_NOT_FOUND);
    EXPECT_EQ(text, "%USERPROFILE%\\Shared") << "a failed read leaves the text alone";
}

// One enumerated value: texts arrive as UTF-8 without their NUL, numbers and binary data as the
// raw bytes.
struct Value {
    uint32_t type;
    std::string data;
};

// The system keeps a key's values in an order of its own.
TEST(Win32Registry, ValuesEnumerateWithTheirKindsAndLimits) {
    write_test_key();
    RegistryKey key;
    ASSERT_EQ(registry_open_key(REGISTRY_CURRENT_USER, SUBKEY, key), REGISTRY_OK);
    std::map<std::string, Value> values;
    std::map<std::string, uint32_t> index_of;
    std::string name, data;
    uint32_t type = 0, index = 0;
    // The index moves on only after a successful read, so it ends as the number of values read;
    // any other result, not just the end of the list, stops the loop, and the checks after it tell
    // the two apart.
    for (; registry_enum_value(key, index, 256, 1024, name, type, data) == REGISTRY_OK; ++index) {
        values[name] = {type, data};
        index_of[name] = index;
    }
    EXPECT_EQ(index, 4u);
    EXPECT_EQ(registry_enum_value(key, index, 256, 1024, name, type, data), REGISTRY_NO_MORE_ITEMS);
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values["Shared data"].type, REGISTRY_SZ);
    EXPECT_EQ(values["Shared data"].data, TEXT);
    EXPECT_EQ(values["Expanded"].type, REGISTRY_EXPAND_SZ);
    EXPECT_EQ(values["Expanded"].data, "%USERPROFILE%\\Shared");
    EXPECT_EQ(values["Version"].type, REGISTRY_DWORD);
    // 25 is 0x19, stored with the low byte first. The length is given because the string would
    // otherwise end at the first zero byte.
    EXPECT_EQ(values["Version"].data, std::string("\x19\0\0\0", 4));
    EXPECT_EQ(values["Blob"].type, REGISTRY_BINARY);
    EXPECT_EQ(values["Blob"].data, std::string("\x01\x00\x02", 3));
    const uint32_t shared = index_of["Shared data"];
    // The limits are a name length in characters and a data size in bytes, both with room for the
    // NUL: this text needs 70 bytes, and "Shared data" needs 12 characters.
    EXPECT_EQ(registry_enum_value(key, shared, 256, 68, name, type, data), REGISTRY_MORE_DATA);
    EXPECT_EQ(registry_enum_value(key, shared, 11, 1024, name, type, data), REGISTRY_MORE_DATA)
        << "11 characters leave no room for the NUL";
    EXPECT_EQ(registry_enum_value(key, shared, 12, 70, name, type, data), REGISTRY_OK);
    registry_close_key(key);
    EXPECT_EQ(key.handle, 0u);
    EXPECT_EQ(registry_open_key(REGISTRY_CURRENT_USER, SUBKEY + "\\None", key), REGISTRY_NOT_FOUND);
    RegDeleteTreeW(HKEY_CURRENT_USER, TEST_KEY);
}

// The engine's song lock and the plug-in's entry and exit are one CRITICAL_SECTION.
TEST(Win32SongLock, PluginAndEngineShareTheSection) {
    // Raw storage that host_lock_init turns into the section; it must outlive the other thread's
    // use of it, which the join below ensures.
    alignas(16) unsigned char block[FL_CRITICAL_SECTION_BYTES] = {};
    host_lock_init(block);
    EXPECT_FALSE(host_lock_held_by_caller(block));
    enter_fl_critical_section(block);
    EXPECT_TRUE(host_lock_held_by_caller(block));
    // Both start as the opposite of what is expected at the end, so the checks pass only if the
    // thread has really written them.
    bool other_entered = false, other_held = true;
    std::thread other([&] {
        // Asked while the main thread is inside: the section is held, but not by this caller, so
        // the answer must be false.
        other_held = host_lock_held_by_caller(block);
        host_lock_enter(block);  // waits for the main thread
        other_entered = true;
        host_lock_leave(block);
    });
    Sleep(50);
    // A plain bool is enough: the thread writes it only after entering the section, which the main
    // thread still holds at this point.
    EXPECT_FALSE(other_entered) << "the section keeps another thread out";
    leave_fl_critical_section(block);
    other.join();
    EXPECT_FALSE(other_held);
    EXPECT_TRUE(other_entered);
    EXPECT_FALSE(host_lock_held_by_caller(block));
    // Both threads are out by now; a section must not be deleted while somebody owns it.
    DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(block));
}

constexpr uint32_t HOST_CODE = 0x0EEDFADE;
// Counts returns from raise_host_exception. It stays 0 when the exception leaves raise_in_proc for
// good.
int after_raise = 0;

// The parameter travels in slot 1 of the record, so a test can tell which raise it caught: 42 for
// the direct one, 7 for the one from raise_under_filter.
void raise_in_proc(uintptr_t parameter) {
    FaultRecord r;
    r.code = HOST_CODE;
    r.parameter_count = 2;
    r.parameters[1] = parameter;
    raise_host_exception(r);
    ++after_raise;
}

// The two answers a filter can give here: take the exception in this frame, or leave it to the
// frames further out.
int take_all(FaultRecord&, void*) { return FAULT_EXECUTE_HANDLER; }
int take_none(FaultRecord&, void*) { return FAULT_CONTINUE_SEARCH; }

int cleanups = 0;

// Procedures run in the host's frame get one integer, so the filter is passed as a number and cast
// back. The nesting is host frame, fault frame with that filter, cleanup frame, then the raise.
void raise_under_filter(uintptr_t filter) {
    auto* f = reinterpret_cast<FaultFilter>(filter);
    call_in_fault_frame(
        [](void*) {
            push_cleanup_frame([](void*) { ++cleanups; }, nullptr);
            raise_in_proc(7);
            // Not reached when the raise leaves the lambda; the cleanup then runs as part of the
            // unwinding instead.
            pop_cleanup_frame();
        },
        nullptr, f, nullptr);
}

TEST(Win32HostFrame, TakesWhatNoFrameInsideTakes) {
    install_host_frame_handler();
    // The counters are globals, so they are reset in case the test is repeated in one process.
    after_raise = 0;
    cleanups = 0;
    FaultRecord taken;
    // False means that the host's frame took the exception and filled the record; true means that
    // the procedure came back normally.
    EXPECT_FALSE(run_in_host_frame(raise_in_proc, 42, HOST_CODE, taken));
    EXPECT_EQ(taken.code, HOST_CODE);
    EXPECT_EQ(taken.parameters[1], 42u);
    EXPECT_EQ(after_raise, 0);
    // take_all ends the exception in the inner frame, so raise_under_filter returns and the host's
    // frame sees nothing.
    EXPECT_TRUE(run_in_host_frame(raise_under_filter, reinterpret_cast<uintptr_t>(&take_all), HOST_CODE, taken))
        << "a frame of the plug-in's inside comes first";
    // Emptied so that the 7 below can only come from this run and not from an earlier one.
    taken = FaultRecord{};
    EXPECT_FALSE(run_in_host_frame(raise_under_filter, reinterpret_cast<uintptr_t>(&take_none), HOST_CODE, taken));
    EXPECT_EQ(taken.parameters[1], 7u) << "what the plug-in's frames hand on reaches the host's";
    EXPECT_EQ(cleanups, 2) << "the cleanups inside ran on the way out, whoever took it";
    EXPECT_TRUE(call_in_fault_frame([](void*) {}, nullptr, take_all, nullptr)) << "no frame of the plug-in's is left";
    EXPECT_TRUE(run_in_host_frame([](uintptr_t) {}, 0, HOST_CODE, taken));
}

TEST(Win32Files, RemoveRegularFileRemovesOnlyPlainFiles) {
    const std::string dir = temp_folder() + "plivetfl-win32-remove\\";
    // The result is not looked at: the folder is never removed, so it may be there from an earlier
    // run.
    CreateDirectoryA(dir.c_str(), nullptr);
    const std::string file = dir + "take \xc3\xa9.wav";
    // The temporary stream closes at the end of the statement, so no open handle stands in the way
    // of the removal.
    std::ofstream(path_from_utf8(file), std::ios::binary) << "RIFF";
    ASSERT_TRUE(is_plain_file(file));
    EXPECT_FALSE(remove_regular_file(dir)) << "a folder is refused";
    EXPECT_EQ(path_kind(dir), PATH_FOLDER);
    EXPECT_TRUE(remove_regular_file(file));
    EXPECT_EQ(path_kind(file), PATH_MISSING);
    EXPECT_FALSE(remove_regular_file(file)) << "nothing left to remove";
}

// 16 below the point where a 32-bit count wraps to 0, a value quite unlike a count that has just
// started.
uint32_t fixed_ticks() { return 0xFFFFFFF0u; }

TEST(Win32Timers, TickCountFollowsTheSystemOrTheTestsSource) {
    // Cut to 32 bits like the value under test. Unsigned subtraction stays right across a wrap:
    // from 0xFFFFFFF0 to 0x10 gives 32.
    uint32_t before = static_cast<uint32_t>(GetTickCount64());
    uint32_t now = tick_count_ms();
    EXPECT_LE(now - before, 1000u);
    set_tick_count_source(fixed_ticks);
    EXPECT_EQ(tick_count_ms(), 0xFFFFFFF0u);
    // Goes back to the system's clock; the source is shared by the process, so later tests would
    // otherwise see time standing still.
    set_tick_count_source(nullptr);
    EXPECT_LE(tick_count_ms() - before, 1000u);
}

}  // namespace
