// The file methods of plivetfl_native: the bridge's only way to files.
#include "python/file_functions.h"
#include "python/native_methods.h"
#include "python/native_module.h"

PLIVETFL_NATIVE(read_file) {
    (void)self;
    const char* path = nullptr;
    if (!native_api().PyArg_ParseTuple(args, "s", &path)) return nullptr;
    std::optional<std::string> data = read_file_bytes(path);
    // A file that cannot be read gives None, while an empty one gives b"", so scripts must test
    // for None and not for falsehood.
    return data ? py_bytes(*data) : py_none();
}

PLIVETFL_NATIVE(write_file) {
    (void)self;
    const char* path = nullptr;
    PyObject* object = nullptr;
    std::string data, error;
    // The content must be a bytes object; a str fails in py_bytes_arg with Python's TypeError
    // pending, before anything is written.
    if (!native_api().PyArg_ParseTuple(args, "sO", &path, &object) || !py_bytes_arg(object, data)) return nullptr;
    if (!write_json_file(path, data, error)) return native_error(error);
    return py_int(1);
}

PLIVETFL_NATIVE(list_files) {
    (void)self;
    const char* root = nullptr;
    const char* exts = ".wav";
    // These defaults hold when the script gives just the root. Several extensions go in one
    // string, as in the table's ".wav;.aif".
    int limit = 20000;
    if (!native_api().PyArg_ParseTuple(args, "s|si", &root, &exts, &limit)) return nullptr;
    return py_str_list(list_files(root, exts, limit));
}

PLIVETFL_NATIVE(remove_file) {
    (void)self;
    const char* path = nullptr;
    std::string error;
    if (!native_api().PyArg_ParseTuple(args, "s", &path)) return nullptr;
    int removed = remove_json_file(path, error);
    // A negative result alone is an error; the rest goes back as the table's 1/0, so 0 raises
    // nothing.
    if (removed < 0) return native_error(error);
    return py_int(removed);
}

PLIVETFL_NATIVE(shell_open) {
    (void)self;
    const char* path = nullptr;
    std::string error;
    if (!native_api().PyArg_ParseTuple(args, "s", &path)) return nullptr;
    if (!open_json_file(path, error)) return native_error(error);
    return py_int(1);
}

PLIVETFL_NATIVE(read_data) {
    (void)self;
    const char* name = nullptr;
    if (!native_api().PyArg_ParseTuple(args, "s", &name)) return nullptr;
    std::optional<std::string> text = read_data_file(name);
    // Unlike read_file this returns str, so the data must be valid UTF-8; otherwise py_str returns
    // nullptr with a decoding error pending.
    return text ? py_str(*text) : py_none();
}
