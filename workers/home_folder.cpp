/*
 * Works out where the program keeps its data and decides whether a given path belongs there. An
 * empty string stands for "no folder" and passes through the joins, so callers test for that
 * instead of catching errors. The path checks first resolve both sides with weakly_canonical_path
 * and then compare text, which stops links and ".." from hiding the real place.
 */
#include "workers/home_folder.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "platform/environment.h"
#include "platform/folders.h"
#include "platform/utf8_path.h"

namespace fs = std::filesystem;

namespace {

std::string join(const std::string& a, const std::string& b) {
    // An empty base stays empty; otherwise a missing home would turn into a path at the root of
    // the drive.
    return a.empty() ? std::string() : a + path_separator() + b;
}

bool same_path_text(const std::string& a, const std::string& b) { return lower_path(a) == lower_path(b); }

// Works on the text alone: "/a/b/" gives "/a", "/a" gives "/", and a name without a separator
// gives an empty string.
std::string parent_text(std::string path) {
    while (path.size() > 1 && is_path_separator(path.back())) path.pop_back();
    size_t at = path.size();
    while (at > 0 && !is_path_separator(path[at - 1])) --at;
    if (at == 0) return "";
    std::string parent = path.substr(0, at);
    while (parent.size() > 1 && is_path_separator(parent.back())) parent.pop_back();
    return parent;
}

}  // namespace

std::string home_folder() {
    // Read as UTF-8 from the system (on Windows getenv would give the ANSI code page's bytes).
    const std::string env = environment_value("PLIVETFL_HOME");
    // A value that is too long gives no home at all rather than quietly falling back to the
    // default folder.
    if (!env.empty()) return env.size() < HOME_PATH_LIMIT ? env : std::string();
    std::string local = local_app_data_folder();
    return join(local, "PlivetFL");
}

std::string separators_root() { return join(home_folder(), "separators"); }

std::string lower_path(const std::string& path) {
    if (!paths_ignore_case()) return path;
    std::string out = path;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The path need not exist: the part that does is resolved, the rest only normalised. On failure
// out is left as it was.
bool weakly_canonical_path(const std::string& path, std::string& out) {
    if (path.empty()) return false;
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(path_from_utf8(path), ec);
    if (ec) return false;
    out = path_to_utf8(resolved);
    return true;
}

bool has_wav_extension(const std::string& path) {
    size_t start = path.size();
    while (start > 0 && !is_path_separator(path[start - 1])) --start;
    std::string name = path.substr(start);
    // Where file names can carry streams, "song.wav:x" is judged as "song.wav".
    if (paths_have_streams()) name = name.substr(0, name.find(':'));
    if (name == "." || name == "..") return false;
    size_t dot = name.rfind('.');
    // A leading dot marks a hidden name rather than an extension, so ".wav" alone is refused.
    if (dot == std::string::npos || dot == 0) return false;
    std::string ext = name.substr(dot);
    if (ext.size() != 4) return false;
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".wav";
}

bool is_inside_home(const std::string& path) {
    std::string home, target;
    if (!weakly_canonical_path(home_folder(), home) || home.empty()) return false;
    if (!weakly_canonical_path(path, target) || !is_absolute_path(target)) return false;
    std::string h = lower_path(home), t = lower_path(target);
    while (h.size() > 1 && is_path_separator(h.back())) h.pop_back();
    // The separator after the prefix keeps "/data/home2" from passing as inside "/data/home". The
    // home folder itself doesn't count as inside.
    return h.size() < t.size() && t.compare(0, h.size(), h) == 0 && is_path_separator(t[h.size()]);
}

// Accepts only an existing folder directly under cache/separations in the home folder, not one
// nested deeper. base and job are written only on success, both in resolved form.
bool is_job_folder(const std::string& path, std::string& base, std::string& job) {
    std::string home = home_folder();
    if (home.empty()) return false;
    std::string b, j;
    if (!weakly_canonical_path(join(join(home, "cache"), "separations"), b) || b.empty()) return false;
    if (!weakly_canonical_path(path, j)) return false;
    if (!is_inside_home(j)) return false;
    if (!same_path_text(parent_text(j), b)) return false;
    std::error_code ec;
    if (!fs::is_directory(path_from_utf8(j), ec)) return false;
    base = b;
    job = j;
    return true;
}
