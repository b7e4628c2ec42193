/*
 * Gives the bridge file access with a check that depends on the operation. Writing, removing and
 * opening first require an absolute path ending in .json; read_file_bytes and list_files take
 * other paths too, and read_data_file takes a bare name inside the data folder beside the bridge
 * override. The std::filesystem calls report through error codes instead of throwing, and failures
 * come back as an empty optional, a shorter list or an error text. No state is kept between calls.
 */
#include "python/file_functions.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/dialogs.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/utf8_path.h"
#include "python/bridge_calls.h"

namespace fs = std::filesystem;

namespace {

std::string lower_ascii(std::string s) {
    // The cast matters: tolower is undefined for most negative values, and UTF-8 bytes from 0x80
    // up are negative where char is signed.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// From the file name's last '.', "" when the name has none or only a leading one.
std::string extension_of(const std::string& path) {
    size_t start = path.size();
    while (start > 0 && !is_path_separator(path[start - 1])) --start;
    size_t dot = path.rfind('.');
    // "/x/a.json" has start 3 and dot 4, giving ".json"; "/x/.json" has 3 and 3, and "a.b/c" has 4
    // and 1, so both give "".
    if (dot == std::string::npos || dot <= start) return "";
    return path.substr(dot);
}

// ".WAV;;.mp3" gives ".wav" and ".mp3". Entries need their dot, since extension_of returns it.
std::vector<std::string> split_exts(const std::string& exts) {
    std::vector<std::string> out;
    std::stringstream s(exts);
    std::string piece;
    while (std::getline(s, piece, ';'))
        if (!piece.empty()) out.push_back(lower_ascii(piece));
    return out;
}

bool matches(const std::vector<std::string>& exts, const std::string& path) {
    if (exts.empty()) return true;
    std::string ext = lower_ascii(extension_of(path));
    for (const std::string& e : exts)
        if (e == ext) return true;
    return false;
}

std::string data_folder() {
    std::string override = bridge_override_path();
    size_t cut = override.size();
    while (cut > 0 && !is_path_separator(override[cut - 1])) --cut;
    return override.substr(0, cut) + "data";
}

bool plain_data_name(const std::string& name) {
    // Separators fail the character test below and ".." fails here, so a name cannot lead out of
    // the data folder.
    if (name.empty() || name.size() > 127 || name.find("..") != std::string::npos) return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') return false;
    return true;
}

}  // namespace

bool is_absolute_json_path(const std::string& path) {
    return is_absolute_path(path) && lower_ascii(extension_of(path)) == ".json";
}

std::optional<std::string> read_file_bytes(const std::string& path) {
    std::error_code ec;
    uintmax_t size = fs::file_size(path_from_utf8(path), ec);
    // Tested before the buffer is allocated: 67108864 bytes pass, 67108865 do not.
    if (ec || size > READ_FILE_LIMIT) return std::nullopt;
    std::ifstream in(path_from_utf8(path), std::ios::binary);
    if (!in) return std::nullopt;
    std::string data(size, '\0');
    in.read(data.data(), static_cast<std::streamsize>(size));
    // A file that shrank after its size was taken gives fewer bytes; the zero padding is cut off.
    data.resize(static_cast<size_t>(in.gcount()));
    return data;
}

bool write_json_file(const std::string& path, const std::string& data, std::string& error) {
    if (!is_absolute_json_path(path)) {
        error = "only absolute .json paths can be written";
        return false;
    }
    // Sits in the target's own folder, so the rename need not cross volumes; until then the old
    // target is untouched.
    std::string tmp = path + ".tmp";
    std::error_code ec;
    fs::create_directories(path_from_utf8(path).parent_path(), ec);
    std::FILE* f = open_file_utf8(tmp, "wb");
    if (!f) {
        error = "cannot write " + path;
        return false;
    }
    bool written = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // Buffered bytes may be written only here, so a full disk can show up in the close alone. The
    // close runs even after a short write.
    bool closed = std::fclose(f) == 0;
    if (!written || !closed) {
        error = "cannot write " + path;
        return false;
    }
    fs::rename(path_from_utf8(tmp), path_from_utf8(path), ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(path_from_utf8(tmp), ignored);
        error = "cannot replace " + path;
        return false;
    }
    return true;
}

std::vector<std::string> list_files(const std::string& root, const std::string& exts, int limit) {
    std::vector<std::string> out;
    // The limit is tested after a path is added, so a limit of 0 would otherwise return one file.
    if (limit <= 0) return out;
    std::vector<std::string> wanted = split_exts(exts);
    std::error_code ec;
    fs::recursive_directory_iterator it(path_from_utf8(root), fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // A code of its own: an entry whose type cannot be read is skipped, while an error in ec
        // would end the walk.
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        std::string path = path_to_utf8(it->path());
        if (!matches(wanted, path)) continue;
        out.push_back(path);
        if (static_cast<int>(out.size()) >= limit) break;
    }
    return out;
}

int remove_json_file(const std::string& path, std::string& error) {
    if (!is_absolute_json_path(path)) {
        error = "only absolute .json paths can be removed";
        return -1;
    }
    std::error_code ec;
    // 0 covers both a file that was not there and one that could not be removed; the error text is
    // left alone.
    return fs::remove(path_from_utf8(path), ec) && !ec ? 1 : 0;
}

bool open_json_file(const std::string& path, std::string& error) {
    if (!is_absolute_json_path(path)) {
        error = "only .json files can be opened";
        return false;
    }
    if (shell_open(path) || shell_open_text_editor(path)) return true;
    error = "could not open " + path;
    return false;
}

std::optional<std::string> read_data_file(const std::string& name) {
    if (!plain_data_name(name)) return std::nullopt;
    std::ifstream in(path_from_utf8(data_folder() + path_separator() + name), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
