// The small methods of plivetfl_native that belong to no other subsystem.
#include <zstd.h>

#include "core/host_state.h"
#include "core/log.h"
#include "core/status_store.h"
#include "engine/fault_guard.h"
#include "engine/fl_session.h"
#include "platform/exports.h"
#include "platform/folders.h"
#include "python/native_methods.h"
#include "python/native_module.h"
#include "texts/embedded_texts.h"

namespace {

// The bound applies to the size a frame declares, before memory is reserved for it. A frame of
// exactly 268435456 bytes still passes, as the test is "greater than".
constexpr unsigned long long ZSTD_CONTENT_LIMIT = 0x10000000;  // 256 MiB

}  // namespace

PLIVETFL_NATIVE(bg_start) {
    (void)self;
    (void)args;
    // The pointer is loaded once into a local, so the null test and the call see the same runner
    // even if another thread replaces it in between.
    BackgroundStepsRunner runner = background_steps_runner();
    if (!runner) return native_error("this PlivetFL build has no background steps");
    runner();
    return py_int(1);
}

PLIVETFL_NATIVE(offline_render) {
    (void)self;
    (void)args;
    return py_int(is_offline_render() ? 1 : 0);
}

PLIVETFL_NATIVE(fl_version) {
    (void)self;
    (void)args;
    return py_int(fl_engine_version());
}

PLIVETFL_NATIVE(guard_disabled) {
    (void)self;
    (void)args;
    return py_str(disabled_labels_text());
}

PLIVETFL_NATIVE(ui_panel) {
    (void)self;
    const char* key = nullptr;
    const char* text = nullptr;
    if (!native_api().PyArg_ParseTuple(args, "ss", &key, &text)) return nullptr;
    status_set(key, text);
    return py_int(1);
}

PLIVETFL_NATIVE(log) {
    (void)self;
    const char* text = nullptr;
    if (!native_api().PyArg_ParseTuple(args, "s", &text)) return nullptr;
    // The prefix tells lines written by Python apart from the plug-in's own in the shared log.
    log_line(std::string("py: ") + text);
    return py_int(1);
}

PLIVETFL_NATIVE(plugin_dir) {
    (void)self;
    (void)args;
    std::string path = own_module_path();
    // Either slash counts, and the separator itself is cut off: "C:\fx\bridge.dll" gives "C:\fx".
    // A path without a separator gives an empty string.
    size_t cut = path.find_last_of("\\/");
    return py_str(cut == std::string::npos ? std::string() : path.substr(0, cut));
}

PLIVETFL_NATIVE(known_folder) {
    (void)self;
    const char* kind = nullptr;
    if (!native_api().PyArg_ParseTuple(args, "s", &kind)) return nullptr;
    return py_str(known_folder(kind));
}

PLIVETFL_NATIVE(temp_dir) {
    (void)self;
    (void)args;
    return py_str(temp_folder());
}

PLIVETFL_NATIVE(builtin_data) {
    (void)self;
    const char* name = nullptr;
    if (!native_api().PyArg_ParseTuple(args, "s", &name)) return nullptr;
    const EmbeddedText* text = find_embedded_text(name, TEXT_KIND_DATA);
    return text ? py_str(embedded_text_string(*text)) : py_none();
}

PLIVETFL_NATIVE(zstd_decompress) {
    (void)self;
    PyObject* object = nullptr;
    std::string frame;
    if (!native_api().PyArg_ParseTuple(args, "O", &object) || !py_bytes_arg(object, frame)) return nullptr;
    // The size comes from the frame's header. A frame that does not record it, as streaming
    // compressors may produce, gives None just like a damaged one.
    unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || size > ZSTD_CONTENT_LIMIT)
        return py_none();
    // The buffer has exactly the declared size, so a frame that unpacks to more makes
    // ZSTD_decompress report an error instead of writing past the end.
    std::string out(static_cast<size_t>(size), '\0');
    size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
    if (ZSTD_isError(n)) return py_none();
    out.resize(n);
    return py_bytes(out);
}

PLIVETFL_NATIVE(zstd_compress) {
    (void)self;
    PyObject* object = nullptr;
    int level = 3;
    std::string data;
    if (!native_api().PyArg_ParseTuple(args, "O|i", &object, &level) || !py_bytes_arg(object, data)) return nullptr;
    // ZSTD_compressBound gives the worst-case size, so even data that does not compress fits. The
    // resize below trims the buffer to the bytes really written.
    std::string out(ZSTD_compressBound(data.size()), '\0');
    size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
    if (ZSTD_isError(n)) return py_none();
    out.resize(n);
    return py_bytes(out);
}
