// The few CPython types the plug-in needs, declared here: the plug-in never
// includes or links the host's Python, it finds the API by export name.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int PY_FILE_INPUT = 257;

#ifndef Py_PYTHON_H  // a test program that embeds Python has them from Python.h
extern "C" {

typedef struct _object PyObject;    // opaque: only ever handled by pointer
typedef struct _ts PyThreadState;   // opaque
typedef std::ptrdiff_t Py_ssize_t;
typedef PyObject* (*PyCFunction)(PyObject* self, PyObject* args);

struct PyMethodDef {
    const char* ml_name;
    PyCFunction ml_meth;
    int ml_flags;
    const char* ml_doc;
};

}  // extern "C"

constexpr int METH_VARARGS = 0x0001;
constexpr int METH_NOARGS = 0x0004;
#endif
