/*
 * Writes the embedded worker scripts into the "bin" folder and leaves files that already match
 * alone. The table pairs each file name with the text to look up; each text found is compared with
 * the disk and, if different, written beside the target and renamed over it. The first failure
 * ends the pass, leaving files already written in place.
 */
#include "workers/worker_texts.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/files.h"
#include "platform/folders.h"
#include "texts/embedded_texts.h"
#include "workers/home_folder.h"

namespace fs = std::filesystem;

namespace {

// The null row ends the loop in write_worker_texts and must stay last.
const WorkerTextFile FILES[] = {
    {"separator_worker.py", "separator_worker", TEXT_KIND_WORKER},
    {"reference_analysis.py", "reference_analysis", TEXT_KIND_WORKER},
    {"reference_score.py", "reference_score", TEXT_KIND_WORKER},
    {"reference_compare.py", "reference_compare", TEXT_KIND_WORKER},
    {"genre_detect.py", "genre_detect", TEXT_KIND_WORKER},
    {"serum_match.py", "serum_match", TEXT_KIND_WORKER},
    {"serum_design.py", "serum_design", TEXT_KIND_WORKER},
    // A second copy of the text the bridge runs inside FL; no worker imports it.
    {"similar.py", "similar.py", TEXT_KIND_DATA},
    {"part_verify.py", "part_verify", TEXT_KIND_WORKER},
    {"vocalgen_worker.py", "vocalgen_worker", TEXT_KIND_WORKER},
    {"separator_setup.ps1", "separator_setup", TEXT_KIND_WORKER},
    {"sample_match.py", "sample_match", TEXT_KIND_WORKER},
    {nullptr, nullptr, 0},
};

// A missing or unreadable file counts as different, which leads to a rewrite.
bool holds_exactly(const std::string& path, const std::string& text) {
    std::FILE* f = open_existing_for_read(path);
    if (!f) return false;
    std::string have;
    char buffer[1 << 16];
    // Stops once more has been read than `text` holds, so a huge file isn't loaded whole: for a
    // 10-byte text, one full 64 KiB block settles it.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0 && have.size() <= text.size();)
        have.append(buffer, n);
    bool same = !std::ferror(f) && have == text;
    std::fclose(f);
    return same;
}

}  // namespace

const WorkerTextFile* worker_text_files() { return FILES; }

bool write_file_if_changed(const std::string& path, const std::string& text, std::string& error) {
    if (holds_exactly(path, text)) return true;
    // The new text goes to a side file first, so a short write leaves the old script whole.
    const std::string tmp = path + ".tmp";
    std::FILE* f = open_file_utf8(tmp, "wb");
    bool written = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose flushes the last buffered bytes, so a full disk may show only here.
    if (f && std::fclose(f) != 0) written = false;
    if (!written) {
        if (f) remove_file_at(tmp);
        error = "cannot write " + path;
        return false;
    }
    std::error_code ec;
    // rename replaces an existing file; if it fails, the old one stays and the side file is
    // removed.
    fs::rename(fs::path(tmp), fs::path(path), ec);
    if (ec) {
        remove_file_at(tmp);
        error = "cannot replace " + path + " (in use?)";
        return false;
    }
    return true;
}

bool write_worker_texts(std::string& bin, std::string& error) {
    const std::string root = separators_root();
    if (root.empty()) {
        error = "no LocalAppData folder";
        return false;
    }
    const std::string folder = root + path_separator() + "bin";
    std::error_code ec;
    fs::create_directories(fs::path(folder), ec);
    if (ec || path_kind(folder) != PATH_FOLDER) {
        error = "cannot create " + folder;
        return false;
    }
    for (const WorkerTextFile* w = FILES; w->file; ++w) {
        const EmbeddedText* t = find_embedded_text(w->text, w->kind);
        // A file already on disk under this name is left as it is.
        if (!t) continue;
        if (!write_file_if_changed(folder + path_separator() + w->file, embedded_text_string(*t), error))
            return false;
    }
    // Set only after the whole pass succeeded; on failure the caller's `bin` is unchanged.
    bin = folder;
    return true;
}
