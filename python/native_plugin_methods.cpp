// The download and extension-bundle methods of plivetfl_native.
#include "plugins/download.h"
#include "plugins/extension_bundle.h"
#include "python/native_methods.h"
#include "python/native_module.h"

PLIVETFL_NATIVE(download_start) {
    (void)self;
    const char* url = nullptr;
    if (!native_api().PyArg_ParseTuple(args, "s", &url)) return nullptr;
    std::string error;
    int handle = start_download(url, error);
    // Handle 0 is the failure value of start_download, so it becomes an exception and Python never
    // receives it as a handle.
    if (handle == 0) return native_error(error);
    return py_int(handle);
}

PLIVETFL_NATIVE(download_poll) {
    (void)self;
    int handle = 0;
    if (!native_api().PyArg_ParseTuple(args, "i", &handle)) return nullptr;
    std::string data, error;
    uint64_t received = 0;
    int state = poll_download(handle, data, error, received);
    // The K format reads an unsigned long long from the variable arguments, where no conversion
    // takes place, hence the explicit cast.
    auto n = static_cast<unsigned long long>(received);
    NativeModuleApi& a = native_api();
    // Each state answers a triple of name, bytes received and payload. Py_BuildValue turns the
    // null text into None, so a running download carries no payload.
    if (state == DOWNLOAD_RUNNING) return a.Py_BuildValue("(sKs)", "running", n, nullptr);
    if (state == DOWNLOAD_FAILED) return a.Py_BuildValue("(sKs)", "failed", n, error.c_str());
    PyObject* body = py_bytes(data);
    // N hands the reference to `body` over to the tuple, so it must not be released here; with O
    // it would leak. A null body already has its exception pending.
    return body ? a.Py_BuildValue("(sKN)", "done", n, body) : nullptr;
}

PLIVETFL_NATIVE(extension_verify) {
    (void)self;
    PyObject *bundle_object = nullptr, *signature_object = nullptr;
    std::string bundle, signature, manifest, error;
    // Both objects must be bytes; the first one that is not ends the chain with its TypeError
    // pending.
    if (!native_api().PyArg_ParseTuple(args, "OO", &bundle_object, &signature_object) ||
        !py_bytes_arg(bundle_object, bundle) || !py_bytes_arg(signature_object, signature))
        return nullptr;
    if (!verify_extension_bundle(bundle, signature, manifest, error)) return native_error(error);
    return py_str(manifest);
}

PLIVETFL_NATIVE(extension_install) {
    (void)self;
    PyObject *bundle_object = nullptr, *signature_object = nullptr;
    const char* id = nullptr;
    std::string bundle, signature, error;
    if (!native_api().PyArg_ParseTuple(args, "OOs", &bundle_object, &signature_object, &id) ||
        !py_bytes_arg(bundle_object, bundle) || !py_bytes_arg(signature_object, signature))
        return nullptr;
    // The install gets the signature along with the bundle and does not depend on an earlier
    // extension_verify call from Python.
    if (!install_extension_bundle(bundle, signature, id, error)) return native_error(error);
    return py_int(1);
}
