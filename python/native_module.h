// The native module plivetfl_native that the bridge calls.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "python/python_abi.h"
#include "python/python_api.h"

using BackgroundStepsRunner = void (*)();

// Lets the native method bg_start start the background steps.
void set_background_steps_runner(BackgroundStepsRunner runner);
BackgroundStepsRunner background_steps_runner();

// Registers the module and its methods in the current session.
bool create_native_module(SymbolResolver resolver, std::string& error);

constexpr int NATIVE_METHOD_COUNT = 69;
const PyMethodDef* native_method_table();

// Raises RuntimeError(message), logs "native error: " + message, returns null.
PyObject* native_error(const std::string& message);
// The same with MemoryError, for an allocation that failed.
PyObject* native_memory_error(const std::string& message);

// Every method's boundary: a C++ exception of its body becomes the method's
// Python error instead of unwinding through Python into the fault guard.
template <typename Body>
PyObject* native_call_boundary(const char* method, Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return native_memory_error(std::string(method) + ": not enough memory");
    } catch (const std::exception& e) {
        return native_error(std::string(method) + " failed: " + e.what());
    } catch (...) {
        return native_error(std::string(method) + " failed");
    }
}

// Results built for Python.
PyObject* py_none();
PyObject* py_int(long long value);
PyObject* py_str(const std::string& text);
PyObject* py_bytes(const std::string& data);
PyObject* py_str_list(const std::vector<std::string>& items);

// A bytes argument as text; false with Python's TypeError pending otherwise.
bool py_bytes_arg(PyObject* object, std::string& out);
