/*
 * Hands a project path from a newly started host to one already running, over a Unix socket, and
 * loads projects into the Python model and the engine. serve_handovers runs on its own thread,
 * queues the paths it receives and wakes the host; open_handed_over_project later takes one from
 * the queue and rebuilds the instances around the load. The queue is shared under a mutex. A new
 * host must try hand_project_to_running_host before start_project_listener, which removes whatever
 * socket file it finds.
 */
#include "devhost/project_host.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "devhost/engine/engine_image.h"
#include "devhost/engine/project_routines.h"
#include "devhost/host.h"

namespace {

constexpr const char* FOLDER_NAME = "plivetfl-host";
constexpr const char* SOCKET_NAME = "open";
constexpr size_t MAX_PATH_BYTES = 4096;

// The mutex guards handed_over only. The socket and host are set before the thread starts, so the
// thread reads them without it. A socket of -1 means nobody is listening.
struct ProjectListener {
    int socket = -1;
    std::string path;
    std::thread thread;
    std::mutex mutex;
    std::deque<std::string> handed_over;
    Host* host = nullptr;
};

ProjectListener& listener() {
    static ProjectListener l;
    return l;
}

// The host's private folder in the user's runtime folder: made 0700, used only when it is ours.
bool private_folder(std::string& out, std::string& error) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base = runtime && *runtime ? runtime : "/tmp";
    // Other users share /tmp, so there the user's number is added, as in /tmp/plivetfl-host-1000.
    // A runtime folder needs no such suffix.
    std::string dir = base + "/" + FOLDER_NAME + (runtime && *runtime ? "" : "-" + std::to_string(::getuid()));
    ::mkdir(dir.c_str(), 0700);
    struct stat st {};
    // mkdir's result is not looked at, since the folder may exist already; this test decides.
    // lstat does not follow a symbolic link, so a link in the folder's place is refused.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 077) != 0) {
        error = "the host's folder " + dir + " is not a private folder of this user";
        return false;
    }
    out = dir + "/" + SOCKET_NAME;
    return true;
}

bool socket_address(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // A path that fills sun_path exactly is refused as well, which keeps room for the NUL left by
    // the memset.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    return true;
}

bool peer_is_trusted(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // Accepts an other end that runs as this user or as root, by the user the kernel recorded for
    // it. Both sides of a hand-over make this test.
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && (cred.uid == ::getuid() || cred.uid == 0);
}

std::string read_line(int fd) {
    // A newline, the end of the stream, an error, the receive timeout and MAX_PATH_BYTES all end
    // the line; what was read so far is returned.
    std::string line;
    char c;
    while (line.size() < MAX_PATH_BYTES && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

void serve_handovers(ProjectListener* l) {
    for (;;) {
        int fd = ::accept(l->socket, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;  // the listener was shut down
        }
        // Connections are served one after another, so a silent client would hold up the next
        // ones. A read gives up after two seconds.
        timeval timeout{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string path = peer_is_trusted(fd) ? read_line(fd) : std::string();
        // A relative path is refused because the sender's current folder may be another one. The
        // connection then closes without an answer, which the sender takes as a refusal.
        if (!path.empty() && path[0] == '/') {
            {
                std::lock_guard<std::mutex> lock(l->mutex);
                l->handed_over.push_back(path);
            }
            ::write(fd, "ok\n", 3);
            l->host->wake_pending.store(true);
            l->host->wake.notify_one();
        }
        ::close(fd);
    }
}

PyObject* flp_function(const char* name) {
    PyObject* module = PyImport_ImportModule("_flp");
    PyObject* fn = module ? PyObject_GetAttrString(module, name) : nullptr;
    Py_XDECREF(module);
    return fn;
}

std::string python_error_text() {
    PyObject *type, *value, *traceback;
    // Takes the error out of the interpreter, which leaves none pending, and makes this function
    // the owner of the three references. Without a value the general text stays.
    PyErr_Fetch(&type, &value, &traceback);
    std::string text = "python error";
    PyObject* s = value ? PyObject_Str(value) : nullptr;
    if (s && PyUnicode_AsUTF8(s)) text = PyUnicode_AsUTF8(s);
    Py_XDECREF(s);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return text;
}

SaveScript script_named(const std::string& name) {
    if (name == "fail") return SAVE_RETURNS_ZERO;
    if (name == "leave_temp") return SAVE_LEAVES_TEMP;
    if (name == "no_header") return SAVE_WITHOUT_HEADER;
    return SAVE_WRITES;
}

// FL's writer asks the model for the file: _flp.writer_output(path, in_place) -> (script, bytes).
bool model_writer_source(const std::string& path, bool in_place, SaveScript& script, std::string& bytes) {
    PyObject* fn = flp_function("writer_output");
    PyObject* result = fn ? PyObject_CallFunction(fn, "si", path.c_str(), in_place ? 1 : 0) : nullptr;
    Py_XDECREF(fn);
    const char* name = nullptr;
    const char* data = nullptr;
    Py_ssize_t size = 0;
    // y# gives a length, so the project's bytes may contain NULs. Both pointers lead into result,
    // so they are used before it is released.
    bool ok = result && PyArg_ParseTuple(result, "sy#", &name, &data, &size);
    if (ok) {
        script = script_named(name);
        bytes.assign(data, static_cast<size_t>(size));
    } else {
        std::fprintf(stderr, "plivetfl-host: the writer could not read the project: %s\n", python_error_text().c_str());
    }
    Py_XDECREF(result);
    return ok;
}

std::u16string utf16_of(const std::string& text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        uint32_t c = b;
        size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        // Drops the length bits of the lead byte. For F0 9F 8E B5, n is 4 and the mask 0x07, so c
        // starts at 0 and three steps of six bits make it 0x1F3B5.
        if (n > 1) c = b & (0xFF >> (n + 1));
        for (size_t k = 1; k < n && i + k < text.size(); ++k) c = c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += n;
        // Beyond 16 bits a character takes two units: 0x1F3B5 less 0x10000 is 0xF3B5, which gives
        // 0xD83C and 0xDFB5.
        if (c >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

// Only the text is lowered, so end must come in lower case: ".zip" matches SONG.ZIP.
bool ends_with(const std::string& text, const std::string& end) {
    if (text.size() < end.size()) return false;
    for (size_t i = 0; i < end.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - end.size() + i])) != end[i]) return false;
    return true;
}

// What FL's variables hold for a project: its file name, and the path it was opened from.
void name_project_in_engine(const std::string& path) {
    // /a/Song.zip is named /a/Song.flp but keeps /a/Song.zip as the path it was opened from. Other
    // paths serve as both, and no path gives untitled.flp with an empty one.
    std::string flp_name = path;
    if (path.empty()) flp_name = "untitled.flp";
    else if (ends_with(path, ".zip")) flp_name = path.substr(0, path.size() - 4) + ".flp";
    engine_set_project_file(utf16_of(flp_name), utf16_of(path));
}

}  // namespace

std::string absolute_project_path(const std::string& path) {
    // An empty path stays empty, since load_host_project takes it as no file to open.
    if (path.empty() || path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

bool hand_project_to_running_host(const std::string& path, std::string& error) {
    std::string socket_path;
    sockaddr_un addr;
    if (!private_folder(socket_path, error) || !socket_address(socket_path, addr)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool taken = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && peer_is_trusted(fd)) {
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string line = path + "\n";
        // The running host answers as soon as the path is queued, so true means accepted, not
        // opened. A partial write counts as a refusal.
        taken = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && read_line(fd) == "ok";
        if (!taken) error = "the running host did not take the project";
    }
    ::close(fd);
    return taken;
}

void connect_project_files() { engine_set_project_writer_source(model_writer_source); }

bool load_host_project(const std::string& path, std::string& error) {
    if (!path.empty()) {
        PyObject* fn = flp_function("open_into");
        PyObject* result = fn ? PyObject_CallFunction(fn, "s", path.c_str()) : nullptr;
        Py_XDECREF(fn);
        int ok = 0;
        const char* why = "";
        // open_into returns a truth value and a reason. An exception and a result of another shape
        // both leave a Python error, which becomes the message.
        if (!result || !PyArg_ParseTuple(result, "ps", &ok, &why)) {
            error = python_error_text();
            Py_XDECREF(result);
            return false;
        }
        // why points into result, so it is copied before result is released.
        if (!ok) error = why;
        Py_DECREF(result);
        if (!ok) return false;
    }
    // Reached only when the model took the project or the path is empty, so a failed open leaves
    // the engine's names and counts alone.
    name_project_in_engine(path);
    // FL frees its mixer count object on a load and makes a new one; the counts follow the new project.
    engine_replace_mixer_count_object();
    engine_sync_counts();
    return true;
}

bool start_project_listener(Host& host, std::string& error) {
    ProjectListener& l = listener();
    sockaddr_un addr;
    if (!private_folder(l.path, error)) return false;
    if (!socket_address(l.path, addr)) {
        error = "the host's socket path is too long: " + l.path;
        return false;
    }
    // Only a socket no host answers on is left here: a running host would have taken the project.
    ::unlink(l.path.c_str());
    l.socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // bind creates the socket file with the mode the umask leaves, here 0600. The umask belongs to
    // the whole process, so it is put back right after.
    mode_t old = ::umask(0177);
    bool bound = l.socket >= 0 && ::bind(l.socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(old);
    if (!bound || ::listen(l.socket, 4) != 0) {
        error = "cannot listen on " + l.path + ": " + std::strerror(errno);
        if (l.socket >= 0) ::close(l.socket);
        l.socket = -1;
        return false;
    }
    l.host = &host;
    l.thread = std::thread(serve_handovers, &l);
    return true;
}

void stop_project_listener() {
    ProjectListener& l = listener();
    if (l.socket < 0) return;
    ::shutdown(l.socket, SHUT_RDWR);
    // The shutdown makes a waiting accept fail, which ends the thread. The socket is closed only
    // after the join, so the thread cannot accept on a descriptor number that was given out again.
    if (l.thread.joinable()) l.thread.join();
    ::close(l.socket);
    ::unlink(l.path.c_str());
    l.socket = -1;
}

void open_handed_over_project(Host& host) {
    ProjectListener& l = listener();
    std::string path;
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        if (l.handed_over.empty()) return;
        // One path is taken per call, oldest first, and copied out so that the listener can queue
        // more during the load. If the replacement is then declined, this path is dropped.
        path = l.handed_over.front();
        l.handed_over.pop_front();
    }
    if (!may_replace_project()) {
        std::fprintf(stderr, "plivetfl-host: the open of %s was cancelled\n", path.c_str());
        return;
    }
    // The order counts: audio stops before the instances go, and they go before the project is
    // replaced. Audio starts again only once new ones exist.
    stop_audio_thread();
    destroy_instances(host);
    std::string error;
    // A failed load is reported and the work goes on, so the host gets its instances back. Only a
    // failure to create them makes it quit.
    if (!load_host_project(path, error))
        std::fprintf(stderr, "plivetfl-host: cannot open %s: %s\n", path.c_str(), error.c_str());
    if (!create_instances(host, error)) {
        std::fprintf(stderr, "plivetfl-host: %s\n", error.c_str());
        host.quit.store(true);
        return;
    }
    start_audio_thread(host);
    std::fprintf(stderr, "plivetfl-host: opened %s; %zu instance(s) created again\n", path.c_str(),
                 host.instances.size());
}
