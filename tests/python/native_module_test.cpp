/*
 * Exercises the native Python methods from the Python side, the way a bridge script calls them. An
 * expression goes through eval to call_dispatch, TEST_BRIDGE evaluates it with the native module
 * imported as n, and the repr that comes back is compared as text. The suite shares one
 * interpreter, one test folder and one log file, so files, environment changes and log lines
 * outlast the test that made them. A few tests call the C++ side directly where Python cannot
 * produce the case.
 */
#include "tests/python/embedded_python.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/log.h"
#include "core/status_store.h"
#include "python/native_module.h"

namespace fs = std::filesystem;

namespace {

class NativeModule : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Being static, the interpreter lives until the process ends; the fixture keeps only a
        // pointer, so nothing starts before the suite does.
        static EmbeddedPython p;
        python = &p;
        p.write_override(TEST_BRIDGE);
        std::string status, error;
        ASSERT_TRUE(p.bind(status, error)) << error;
        // Binding can succeed and still report something as unavailable, so the status text is
        // checked as well as the return value.
        ASSERT_EQ(status.find("unavailable"), std::string::npos) << status;
    }

    // The repr of a Python expression evaluated in the bridge's session.
    static std::string eval(const std::string& expression) {
        // Cuts the fixed head and the closing brace, then the quotes of the JSON string. JSON
        // escapes stay as they are, so a backslash in the repr arrives doubled. Any other reply
        // comes back with ERROR in front and so matches no expected repr.
        std::string reply = call_dispatch(expression);
        const std::string head = "{\"ok\": true, \"result\": ";
        if (reply.rfind(head, 0) != 0) return "ERROR " + reply;
        std::string value = reply.substr(head.size(), reply.size() - head.size() - 1);
        return value.substr(1, value.size() - 2);  // the JSON string's quotes
    }

    static std::string folder(const std::string& name) {
        std::string dir = python->root + "/" + name;
        fs::create_directories(dir);
        return dir;
    }

    // Returns the whole log so far, so a search also covers lines written by earlier tests.
    static std::string log_text() {
        std::ifstream in(log_file_path());
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    static EmbeddedPython* python;
};

EmbeddedPython* NativeModule::python = nullptr;

TEST_F(NativeModule, AllMethodsAreRegisteredInTableOrder) {
    // Names with a leading underscore are the module's own attributes. The 69 that remain match
    // table indexes 0 to 68.
    EXPECT_EQ(eval("len([k for k in vars(n) if not k.startswith('_')])"), "69");
    const PyMethodDef* table = native_method_table();
    EXPECT_STREQ(table[0].ml_name, "playlist_list");
    EXPECT_STREQ(table[68].ml_name, "log");
    for (int i = 0; i < NATIVE_METHOD_COUNT; ++i)
        EXPECT_EQ(eval(std::string("callable(n.") + table[i].ml_name + ")"), "True") << table[i].ml_name;
}

TEST_F(NativeModule, MissingApiNamesAreListed) {
    // The resolver hides two names and passes the others on. Both must appear in the error, which
    // shows that the search goes on after the first missing name.
    std::string error;
    SymbolResolver lacking = [](const std::string& name) -> void* {
        return name == "PyList_New" || name == "Py_DecRef" ? nullptr : python_symbol_lookup(name);
    };
    EXPECT_FALSE(create_native_module(lacking, error));
    EXPECT_EQ(error, "missing Python API: PyList_New, Py_DecRef");
    // A failed creation must not prevent a later one with the full lookup.
    ASSERT_TRUE(create_native_module(python_symbol_lookup, error));
}

// An expression and the exact text eval must return for it.
struct Case {
    const char* expression;
    const char* repr;
};

TEST_F(NativeModule, SmallMethods) {
    // Emptied first, so the text read back after the loop can only come from the ui_panel row.
    status_set("home", "");
    // attempt turns an exception into its type name and message, so errors can be compared like
    // ordinary results. The rows run in order, and the status and log checks below rely on their
    // effects.
    const Case cases[] = {
        {"n.known_folder('Documents')", "''"},
        {"n.known_folder('localappdata') == __import__('os').environ['XDG_DATA_HOME']", "True"},
        {"n.temp_dir().endswith('/')", "True"},
        {"n.builtin_data('no_such_file.json')", "None"},
        {"n.builtin_data('plivetfl_bridge')", "None"},
        {"n.offline_render()", "0"},
        {"n.ui_panel('home', 'row\\tcell')", "1"},
        {"n.log('hello from python')", "1"},
        {"n.plugin_dir() != ''", "True"},
        {"n.guard_disabled()", "''"},
        {"attempt(n.bg_start)", "'RuntimeError: this PlivetFL build has no background steps'"},
        {"n.playlist_list()", "[]"},  // no engine in this process: nothing to list, no error
        {"attempt(n.playlist_remove, 0).endswith('playlist routines were not found (FL version changed?)')", "True"},
        {"attempt(n.temp_dir, 1)", "'TypeError: temp_dir() takes no arguments (1 given)'"},
        {"attempt(n.ui_panel, 'only key')", "'TypeError: function takes exactly 2 arguments (1 given)'"},
    };
    for (const Case& c : cases) EXPECT_EQ(eval(c.expression), c.repr) << c.expression;
    EXPECT_EQ(status_get("home"), "row\tcell");
    std::string log = log_text();
    EXPECT_NE(log.find("py: hello from python"), std::string::npos);
    EXPECT_NE(log.find("native error: this PlivetFL build has no background steps"), std::string::npos);
    // Wrong arguments are the caller's mistake and stay out of the log, while the RuntimeError
    // above is logged.
    EXPECT_EQ(log.find("native error: function takes"), std::string::npos) << "a TypeError is not logged";
}

// Every byte becomes a \x escape, even printable ones: 'a' becomes \x61. The expression then holds
// no raw quote, line feed or NUL; a NUL would end the text early in call_dispatch.
std::string bytes_literal(const std::string& data) {
    std::string out = "b'";
    char buf[8];
    for (unsigned char c : data) {
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
    }
    return out + "'";
}

TEST_F(NativeModule, ZstdFramesAndTheirLimits) {
    EXPECT_EQ(eval("n.zstd_decompress(n.zstd_compress(b'abc' * 1000, 5)) == b'abc' * 1000"), "True");
    EXPECT_EQ(eval("n.zstd_decompress(b'not a frame')"), "None");
    EXPECT_EQ(eval("attempt(n.zstd_compress, 'text')"), "'TypeError: expected bytes, str found'");

    // A streamed frame declares no content size.
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    // Without the size in its header the frame is still valid zstd, but the output size is not
    // known beforehand, and zstd_decompress answers None.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    // ZSTD_compressBound gives the worst-case size, so the compression cannot run out of room; the
    // buffer is cut to the real length afterwards.
    std::string input(5000, 'q'), frame(ZSTD_compressBound(input.size()), '\0');
    size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), input.data(), input.size());
    ZSTD_freeCCtx(cctx);
    ASSERT_FALSE(ZSTD_isError(n));
    frame.resize(n);
    EXPECT_EQ(eval("n.zstd_decompress(" + bytes_literal(frame) + ")"), "None");

    // A header that declares 512 MiB is refused before anything is allocated.
    std::string huge = {'\x28', '\xb5', '\x2f', '\xfd', '\xc0', '\x58'};
    uint64_t size = 512ull << 20;
    // Appends the size as eight bytes, lowest first. 512 << 20 is 0x20000000, so only the byte at
    // i = 3 is nonzero, with the value 0x20.
    for (int i = 0; i < 8; ++i) huge += static_cast<char>((size >> (8 * i)) & 0xff);
    // zstd itself must read the declared size, so the None below is not explained by an unreadable
    // header.
    EXPECT_EQ(ZSTD_getFrameContentSize(huge.data(), huge.size()), size);
    EXPECT_EQ(eval("n.zstd_decompress(" + bytes_literal(huge) + ")"), "None");
}

TEST_F(NativeModule, WriteFileOnlyToAbsoluteJsonPathsThroughATemporaryFile) {
    std::string dir = folder("write");
    // Neither new nor deep exists yet; write_file has to create both.
    std::string deep = dir + "/new/deep/a.json";
    EXPECT_EQ(eval("n.write_file('" + deep + "', b'{\"a\": 1}\\n')"), "1");
    std::ifstream in(deep);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "{\"a\": 1}\n");
    EXPECT_FALSE(fs::exists(deep + ".tmp"));
    // The extension is compared without regard to case.
    EXPECT_EQ(eval("n.write_file('" + dir + "/upper.JSON', b'{}')"), "1");
    // The last extension counts, so a.json.bak is refused, and a bare .json is refused because no
    // name stands before it. The final row has an acceptable path, which leaves the str argument
    // as the only thing to object to.
    const Case refused[] = {
        {"attempt(n.write_file, 'a.json', b'{}')", "'RuntimeError: only absolute .json paths can be written'"},
        {"attempt(n.write_file, '/x/a.txt', b'{}')", "'RuntimeError: only absolute .json paths can be written'"},
        {"attempt(n.write_file, '/x/a.json.bak', b'{}')", "'RuntimeError: only absolute .json paths can be written'"},
        {"attempt(n.write_file, '/x/.json', b'{}')", "'RuntimeError: only absolute .json paths can be written'"},
        {"attempt(n.remove_file, 'rel.json')", "'RuntimeError: only absolute .json paths can be removed'"},
        {"attempt(n.shell_open, '/x/a.wav')", "'RuntimeError: only .json files can be opened'"},
        {"attempt(n.write_file, '/a.json', 'not bytes')", "'TypeError: expected bytes, str found'"},
    };
    for (const Case& c : refused) EXPECT_EQ(eval(c.expression), c.repr) << c.expression;

    // A folder where the file should be: the replace step fails and cleans up.
    fs::create_directories(dir + "/taken.json/inside");
    EXPECT_EQ(eval("attempt(n.write_file, '" + dir + "/taken.json', b'{}')"),
              "'RuntimeError: cannot replace " + dir + "/taken.json'");
    EXPECT_FALSE(fs::exists(dir + "/taken.json.tmp"));

    EXPECT_EQ(eval("n.remove_file('" + deep + "')"), "1");
    // Removing a file that is already gone answers 0 and raises nothing.
    EXPECT_EQ(eval("n.remove_file('" + deep + "')"), "0");
}

TEST_F(NativeModule, ReadFileUpToSixtyFourMebibytes) {
    std::string dir = folder("read");
    // The temporary stream creates the file while the argument is evaluated, because resize_file
    // needs an existing file. 64 * 1024 * 1024 = 67,108,864 bytes is the largest size still read;
    // the next file is one byte longer.
    fs::resize_file(std::ofstream(dir + "/exact.bin").good() ? dir + "/exact.bin" : dir, 67108864);
    { std::ofstream(dir + "/over.bin"); }
    fs::resize_file(dir + "/over.bin", 67108865);
    EXPECT_EQ(eval("len(n.read_file('" + dir + "/exact.bin'))"), "67108864");
    EXPECT_EQ(eval("n.read_file('" + dir + "/over.bin')"), "None");
    EXPECT_EQ(eval("n.read_file('" + dir + "/missing.bin')"), "None");
    // A folder is answered like a missing file, with None.
    EXPECT_EQ(eval("n.read_file('" + dir + "')"), "None");
}

TEST_F(NativeModule, ListFilesByExtension) {
    std::string dir = folder("list");
    // The names cover mixed case, a second extension after .wav, a subfolder, and a file whose
    // whole name is an extension.
    for (const char* f : {"a.WAV", "b.aif", "c.wav.bak", "d.mp3", "sub/e.Wav", ".wav"}) {
        fs::create_directories(fs::path(dir + "/" + f).parent_path());
        std::ofstream(dir + "/" + f) << "x";
    }
    // The filter is a list split at semicolons, compared without regard to case, and the empty
    // entry after the last semicolon does not match everything. The results are sorted because the
    // order of a directory listing is not fixed.
    EXPECT_EQ(eval("sorted(p[len('" + dir + "/'):] for p in n.list_files('" + dir + "', '.WAV;.aif;'))"),
              "['a.WAV', 'b.aif', 'sub/e.Wav']");
    // An empty filter takes all six files, even the one named .wav.
    EXPECT_EQ(eval("len(n.list_files('" + dir + "', ''))"), "6");
    EXPECT_EQ(eval("len(n.list_files('" + dir + "'))"), "2") << "the default is .wav; '.wav' alone has none";
    // The third argument caps the number of results, and a cap of 0 gives an empty list.
    EXPECT_EQ(eval("len(n.list_files('" + dir + "', '', 2))"), "2");
    EXPECT_EQ(eval("n.list_files('" + dir + "', '', 0)"), "[]");
    EXPECT_EQ(eval("n.list_files('" + dir + "/nope')"), "[]");
}

TEST_F(NativeModule, DownloadsAndBundlesAnswerInTheirShapes) {
    EXPECT_EQ(eval("n.download_poll(999)"), "('failed', 0, 'unknown download')");
    std::string handle = eval("n.download_start('ftp://example.com/x')");
    // Position 0 would mean that the reply does not start with a digit, as with an ERROR text or a
    // quoted exception.
    ASSERT_NE(handle.find_first_not_of("0123456789"), 0u) << handle;
    // iter calls download_poll again and again, and next takes the first answer that is no longer
    // running. The unusable URL still gets a handle; its failure arrives only through polling.
    std::string polled = eval("next(p for p in iter(lambda: n.download_poll(" + handle +
                              "), None) if p[0] != 'running')");
    EXPECT_EQ(polled, "('failed', 0, 'bad URL')");
    EXPECT_EQ(eval("attempt(n.extension_verify, b'', b'')").rfind("'RuntimeError: ", 0), 0u);
    EXPECT_EQ(eval("attempt(n.extension_install, 'text', b'', 'id')"), "'TypeError: expected bytes, str found'");
}

TEST_F(NativeModule, WorkerMethodsCheckTheirArgumentsAndRunAProgram) {
    const std::string home = EmbeddedPython::user_folder();
    const std::string sep = home + "/separators";
    const std::string log = sep + "/logs/native.log";
    fs::create_directories(sep + "/venv/Scripts");
    // A shell script takes the place of the worker's Python. It drops the three arguments that
    // come before the caller's own, prints each remaining one between angle brackets and exits
    // with 5, so both the arguments and the exit code can be checked.
    std::ofstream(sep + "/venv/Scripts/python.exe")
        << "#!/bin/sh\nshift 3\nfor a in \"$@\"; do printf '<%s>' \"$a\"; done\nexit 5\n";
    fs::permissions(sep + "/venv/Scripts/python.exe", fs::perms::owner_all);
    const std::string spawn = "attempt(n.sep_spawn, 'worker', ";
    const std::string too_many = "'RuntimeError: args must be a list of at most 64 strings'";
    struct Row {
        std::string expression, repr;
    };
    // 65 strings are one over the limit, and a plain string or a number in place of the list gets
    // the same message. These rows also pass a log path outside the folder, yet the argument error
    // comes back, so the arguments are checked before the log.
    const Row rows[] = {
        {"n.sep_prepare()", "('" + sep + "', '" + sep + "/bin')"},
        {"n.sep_poll(0)", "(-1, 0)"},
        {"n.sep_poll(999)", "(-1, 0)"},
        {"n.sep_kill(0)", "0"},
        {spawn + "'abc', '/x.log')", too_many},
        {spawn + "['a'] * 65, '/x.log')", too_many},
        {spawn + "7, '/x.log')", too_many},
        {spawn + "['a', 1], '/x.log')", "'RuntimeError: args must be strings'"},
        {spawn + "[], '/x.log')", "'RuntimeError: the log must be inside the PlivetFL folder'"},
        {"attempt(n.sep_spawn, 'Worker', [], '/x.log')", "'RuntimeError: unknown process kind Worker'"},
        {"attempt(n.sep_open_folder, '/')", "'RuntimeError: only folders inside the PlivetFL folder can be opened'"},
        {"attempt(n.sep_trash_job, '/tmp')",
         "'RuntimeError: only a job folder inside PlivetFL/cache/separations can be removed'"},
        {"attempt(n.sep_keep_audio, '/tmp/a.wav', '/tmp/b.wav')",
         "'RuntimeError: only a .wav file inside PlivetFL/cache/separations can be copied'"},
    };
    for (const Row& r : rows) EXPECT_EQ(eval(r.expression), r.repr) << r.expression;
    EXPECT_TRUE(fs::exists(sep + "/bin/separator_worker.py"));
    // A space, an empty string and a quote are what careless joining into a command line would
    // lose or split; each must arrive as one argument.
    std::string handle = eval(spawn + "['a b', '', 'q\"x'], '" + log + "')");
    ASSERT_GT(std::atoi(handle.c_str()), 0) << handle;
    std::string state;
    // (1, 0) means still running. The wait ends after at most 400 * 25 ms = 10 seconds of
    // sleeping, so a stuck process fails the test instead of hanging it.
    for (int i = 0; i < 400 && (state = eval("n.sep_poll(" + handle + ")")) == "(1, 0)"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(state, "(0, 5)");
    // Killing a process that has already ended answers 0.
    EXPECT_EQ(eval("n.sep_kill(" + handle + ")"), "0");
    std::ifstream in(log);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "<a b><><q\"x>");
}

TEST_F(NativeModule, ReadDataByPlainName) {
    std::string data = EmbeddedPython::user_folder() + "/data";
    fs::create_directories(data);
    std::ofstream(data + "/kit-1.json") << "kit one";
    // The explicit length 4 keeps both NUL bytes, which must come back from read_data uncut.
    std::ofstream(data + "/nul.json", std::ios::binary) << std::string("a\0b\0", 4);
    // '../data/kit-1.json' would lead to the file just written, so its None shows that the name
    // itself is refused. A missing file gives the same None.
    const Case cases[] = {
        {"n.read_data('kit-1.json')", "'kit one'"},
        {"n.read_data('nul.json')", "'a\\\\x00b\\\\x00'"},  // through the reply's JSON
        {"n.read_data('missing.json')", "None"},
        {"n.read_data('')", "None"},
        {"n.read_data('../data/kit-1.json')", "None"},
        {"n.read_data('a..b')", "None"},
        {"n.read_data('sub/kit-1.json')", "None"},
        {"n.read_data('x' * 128)", "None"},
    };
    for (const Case& c : cases) EXPECT_EQ(eval(c.expression), c.repr) << c.expression;
}

}  // namespace

namespace {

// A C++ exception inside a method becomes that method's Python error; the
// session goes on (nothing reaches the fault guard's last resort).
TEST_F(NativeModule, ACppExceptionInAMethodBecomesItsPythonError) {
    // The three rows are the three kinds of throw: bad_alloc becomes MemoryError, another standard
    // exception passes on its text, and a thrown int has no text to add.
    struct ThrowCase {
        const char* name;
        void (*raise)();
        PyObject* type;
        const char* message;
    } cases[] = {
        {"allocation", [] { throw std::bad_alloc(); }, PyExc_MemoryError, "wav_info: not enough memory"},
        {"standard", [] { throw std::length_error("too long"); }, PyExc_RuntimeError, "wav_info failed: too long"},
        {"anything", [] { throw 42; }, PyExc_RuntimeError, "wav_info failed"},
    };
    for (const ThrowCase& c : cases) {
        // The C API is used directly here, not through call_dispatch, so the test must hold the
        // interpreter lock itself.
        PyGILState_STATE gil = PyGILState_Ensure();
        PyObject* result = native_call_boundary("wav_info", [&]() -> PyObject* {
            c.raise();
            return py_none();
        });
        // A null result with an exception set is how a C function reports failure to Python.
        EXPECT_EQ(result, nullptr) << c.name;
        EXPECT_TRUE(PyErr_ExceptionMatches(c.type)) << c.name;
        PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
        // Fetching also clears the pending error, so the next round starts without one. The three
        // references now belong to the test and are released below.
        PyErr_Fetch(&type, &value, &trace);
        PyObject* text = value ? PyObject_Str(value) : nullptr;
        EXPECT_STREQ(text ? PyUnicode_AsUTF8(text) : "", c.message) << c.name;
        Py_XDECREF(text);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(trace);
        PyGILState_Release(gil);
    }
    EXPECT_NE(log_text().find("native error: wav_info: not enough memory"), std::string::npos);
    // An ordinary call afterwards shows that the interpreter still works.
    EXPECT_EQ(eval("n.fl_version() >= 0"), "True");
}

// The 60-byte WAV that declares 65,535 channels of 64-bit float: the reader
// once allocated 2 GiB for it before knowing a frame existed.
TEST_F(NativeModule, AWavDeclaringThousandsOfWideChannelsIsAnOrdinaryError) {
    const std::string path = PLIVETFL_SOURCE_DIR "/tests/fuzz/regressions/wav/many_channels_float64.wav";
    EXPECT_EQ(eval("attempt(n.audio_analyze, '" + path + "')"), "'RuntimeError: WAV file has no audio: " + path + "'");
    // For the same file wav_info does not raise: it reports no frames and still gives the sample
    // rate.
    EXPECT_EQ(eval("n.wav_info('" + path + "')"), "(0, 44100, 0)");
}

}  // namespace

namespace {

// shell_open starts the desktop's opener and returns at once, as the Windows
// call does; an opener that takes its time never holds FL's main thread.
TEST_F(NativeModule, ShellOpenReturnsWhileTheOpenerStillRuns) {
    const std::string bin = folder("slow-opener"), marker = python->root + "/opened.txt";
    {
        // The inner block closes the script before it is run; Linux refuses to execute a file that
        // is still open for writing.
        std::ofstream script(bin + "/xdg-open");
        script << "#!/bin/sh\nsleep 2\necho \"$1\" > '" << marker << "'\n";
    }
    fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH");
    // The script's folder goes first in PATH, so this xdg-open is found before an installed one.
    // The old value is put back right after the call.
    setenv("PATH", (bin + ":" + old_path).c_str(), 1);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(eval("n.shell_open('/nowhere/notes.json')"), "1");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    setenv("PATH", old_path.c_str(), 1);
    // The script sleeps for 2 seconds, so a call that waited for it could not finish within 1.
    EXPECT_LT(took, 1.0) << "the call waited for the opener";
    EXPECT_FALSE(fs::exists(marker));
    // Waits up to 100 * 100 ms = 10 seconds for the script, which proves that the opener really
    // ran and received the path.
    for (int i = 0; i < 100 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(marker);
    std::string opened;
    std::getline(in, opened);
    EXPECT_EQ(opened, "/nowhere/notes.json");
}

}  // namespace
