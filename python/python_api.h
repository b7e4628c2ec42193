// The Python C API functions the plug-in resolves by export name.
#pragma once

#include <string>

#include "python/python_abi.h"

// The binding's eleven functions, in the order their names are reported.
struct PythonApi {
    PyThreadState* (*PyThreadState_Swap)(PyThreadState*) = nullptr;
    int (*Py_IsInitialized)() = nullptr;
    PyObject* (*Py_CompileString)(const char*, const char*, int) = nullptr;
    PyObject* (*PyImport_ExecCodeModule)(const char*, PyObject*) = nullptr;
    PyObject* (*PyObject_GetAttrString)(PyObject*, const char*) = nullptr;
    PyObject* (*PyUnicode_FromString)(const char*) = nullptr;
    const char* (*PyUnicode_AsUTF8)(PyObject*) = nullptr;
    PyObject* (*PyObject_CallOneArg)(PyObject*, PyObject*) = nullptr;
    PyObject* (*PyObject_Str)(PyObject*) = nullptr;
    void (*PyErr_Fetch)(PyObject**, PyObject**, PyObject**) = nullptr;
    void (*Py_DecRef)(PyObject*) = nullptr;
};

// The native module's twenty-three functions.
struct NativeModuleApi {
    int (*PyArg_ParseTuple)(PyObject*, const char*, ...) = nullptr;
    PyObject* (*Py_BuildValue)(const char*, ...) = nullptr;
    PyObject* (*PyList_New)(Py_ssize_t) = nullptr;
    int (*PyList_Append)(PyObject*, PyObject*) = nullptr;
    void (*PyErr_SetString)(PyObject*, const char*) = nullptr;
    PyObject** PyExc_RuntimeError = nullptr;  // a data export: the address of the type pointer
    PyObject** PyExc_MemoryError = nullptr;
    PyObject* (*PyImport_AddModule)(const char*) = nullptr;
    PyObject* (*PyCFunction_NewEx)(PyMethodDef*, PyObject*, PyObject*) = nullptr;
    int (*PyObject_SetAttrString)(PyObject*, const char*, PyObject*) = nullptr;
    void (*Py_DecRef)(PyObject*) = nullptr;
    Py_ssize_t (*PySequence_Size)(PyObject*) = nullptr;
    PyObject* (*PySequence_GetItem)(PyObject*, Py_ssize_t) = nullptr;
    int (*PyBytes_AsStringAndSize)(PyObject*, char**, Py_ssize_t*) = nullptr;
    PyObject* (*PyBytes_FromStringAndSize)(const char*, Py_ssize_t) = nullptr;
    PyObject* (*Py_CompileString)(const char*, const char*, int) = nullptr;
    PyObject* (*PyImport_ExecCodeModule)(const char*, PyObject*) = nullptr;
    void (*PyErr_Fetch)(PyObject**, PyObject**, PyObject**) = nullptr;
    void (*PyErr_NormalizeException)(PyObject**, PyObject**, PyObject**) = nullptr;
    PyObject* (*PyObject_Str)(PyObject*) = nullptr;
    const char* (*PyUnicode_AsUTF8)(PyObject*) = nullptr;
    PyObject* (*PyUnicode_FromStringAndSize)(const char*, Py_ssize_t) = nullptr;
    PyThreadState* (*PyEval_SaveThread)() = nullptr;
    void (*PyEval_RestoreThread)(PyThreadState*) = nullptr;
};

PythonApi& python_api();
NativeModuleApi& native_api();

using SymbolResolver = void* (*)(const std::string& name);

// find_export without the module name: the resolver handed to the native module.
void* python_symbol_lookup(const std::string& name);

// Stores the export into `slot`; a missing name is added to `missing`.
template <typename Fn>
void resolve_python_api(Fn& slot, const char* name, std::string& missing, SymbolResolver resolve) {
    slot = reinterpret_cast<Fn>(resolve(name));
    if (slot) return;
    if (!missing.empty()) missing += ", ";
    missing += name;
}

// Resolves the slot of that name in `api` (a PythonApi or NativeModuleApi),
// collecting a missing name into `missing` with the resolver `r` in scope.
#define PLIVETFL_RESOLVE(api, name) resolve_python_api((api).name, #name, missing, r)

// Takes the pending Python exception and gives its value's text.
std::string fetch_python_error();
