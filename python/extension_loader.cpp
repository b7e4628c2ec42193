// The native method `extensions`: every installed extension's "extension.py"
// compiled under its full path and executed as a module of its own, one row
// per folder for the bridge to register.
#include "python/extension_loader.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "core/log.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "plugins/extension_bundle.h"
#include "plugins/extension_files.h"
#include "python/native_methods.h"
#include "python/native_module.h"

namespace {

constexpr int PY_FILE_INPUT = 257;  // Python's start symbol for a whole file
constexpr const char* MODULE_PREFIX = "plivetfl_ext_";

bool read_whole(const std::string& path, std::string& out) {
    std::FILE* f = open_file_utf8(path, "rb");
    if (!f) return false;
    out.clear();
    char piece[65536];
    size_t n = 0;
    while ((n = std::fread(piece, 1, sizeof piece, f)) > 0) out.append(piece, n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

std::string module_name_of(const std::string& id) {
    std::string name = MODULE_PREFIX + id;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// The pending Python error as text, and the error cleared.
std::string fetch_python_error() {
    NativeModuleApi& a = native_api();
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    a.PyErr_Fetch(&type, &value, &trace);
    // A syntax error arrives as its arguments until it is made an exception object.
    if (type) a.PyErr_NormalizeException(&type, &value, &trace);
    std::string text = "python error";
    if (value) {
        if (PyObject* s = a.PyObject_Str(value)) {
            if (const char* utf8 = a.PyUnicode_AsUTF8(s)) text = utf8;
            a.Py_DecRef(s);
        }
    }
    // PyObject_Str or the conversion may have failed in turn.
    PyObject *t2 = nullptr, *v2 = nullptr, *tb2 = nullptr;
    a.PyErr_Fetch(&t2, &v2, &tb2);
    for (PyObject* o : {type, value, trace, t2, v2, tb2})
        if (o) a.Py_DecRef(o);
    return text;
}

// The executed module (a new reference), or null with `error` set.
PyObject* execute(const ExtensionFolder& e, std::string& error) {
    NativeModuleApi& a = native_api();
    PyObject* code = a.Py_CompileString(e.source.c_str(), e.source_path.c_str(), PY_FILE_INPUT);
    if (!code) {
        error = fetch_python_error();
        return nullptr;
    }
    PyObject* module = a.PyImport_ExecCodeModule(e.module_name.c_str(), code);
    a.Py_DecRef(code);
    if (!module) error = fetch_python_error();
    return module;
}

// (id, folder, manifest, module or "", error); null when Python cannot build it.
PyObject* row(const ExtensionFolder& e, PyObject* module, const std::string& error) {
    NativeModuleApi& a = native_api();
    PyObject* manifest = py_str(e.manifest);
    std::string text = error;
    if (!manifest) {
        fetch_python_error();
        manifest = py_str("");
        if (text.empty()) text = "manifest.json is not valid UTF-8";
    }
    PyObject* slot = module && text == error ? module : py_str("");
    if (slot != module && module) a.Py_DecRef(module);
    // "N" hands the references over to the tuple (and releases them when it cannot be built).
    return a.Py_BuildValue("(NNNNN)", py_str(e.id), py_str(e.folder), manifest, slot, py_str(text));
}

}  // namespace

std::vector<ExtensionFolder> extension_folders(const std::string& root) {
    std::vector<FileEntry> entries;
    std::vector<ExtensionFolder> out;
    if (!list_folder(root, entries)) return out;
    std::sort(entries.begin(), entries.end(), [](const FileEntry& x, const FileEntry& y) { return x.name < y.name; });
    const std::string sep = path_separator();
    for (const FileEntry& entry : entries) {
        ExtensionFolder e;
        e.id = entry.name;
        e.folder = root + sep + entry.name;
        if (!is_valid_extension_id(e.id) || path_kind(e.folder) != PATH_FOLDER) continue;
        e.source_path = e.folder + sep + "extension.py";
        if (!read_whole(e.folder + sep + "manifest.json", e.manifest) || !read_whole(e.source_path, e.source))
            continue;
        e.module_name = module_name_of(e.id);
        out.push_back(std::move(e));
    }
    return out;
}

PLIVETFL_NATIVE(extensions) {
    (void)self;
    (void)args;
    NativeModuleApi& a = native_api();
    std::vector<ExtensionFolder> folders = extension_folders(path_to_utf8(extensions_folder()));
    PyObject* list = a.PyList_New(0);
    if (!list) return nullptr;
    // Two ids that map to one module name would run one extension into the other's module.
    std::map<std::string, std::string> owners;
    for (const ExtensionFolder& e : folders) {
        std::string error;
        PyObject* module = nullptr;
        auto [owner, fresh] = owners.emplace(e.module_name, e.id);
        if (!fresh) {
            error = "module name " + e.module_name + " is taken by " + owner->second;
        } else {
            log_line("extension: loading " + e.id);
            module = execute(e, error);
        }
        if (!error.empty()) log_line("extension " + e.id + " failed: " + error);
        PyObject* r = row(e, module, error);
        if (!r || a.PyList_Append(list, r) != 0) {
            if (r) a.Py_DecRef(r);
            a.Py_DecRef(list);
            return nullptr;
        }
        a.Py_DecRef(r);
    }
    return list;
}
