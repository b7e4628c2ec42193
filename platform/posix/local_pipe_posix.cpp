/*
 * Offers a named local stream as a Unix domain socket in a folder of the user. local_pipe_listen
 * prepares the folder, makes sure nobody serves the name, and records the listener, path and file
 * identity in the LocalPipe. local_pipe_accept takes clients from that listener, and the read,
 * write, interrupt and close calls work on the handles. Both ends derive the path from the
 * environment, so they must agree on XDG_RUNTIME_DIR.
 */
#include "platform/local_pipe.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// An empty variable counts as unset; user 1000 then gets /tmp/plivetfl-1000.
std::string runtime_folder() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (dir && *dir) return std::string(dir) + "/plivetfl";
    return "/tmp/plivetfl-" + std::to_string(getuid());
}

// The folder must be ours alone: created 0700, never a link, never someone else's.
bool private_folder(const std::string& dir, std::string& error) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create the pipe folder " + dir;
        return false;
    }
    struct stat st {};
    // An existing folder lands here too. lstat does not follow a link, so a link to a folder fails
    // the S_ISDIR test.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
        error = "the pipe folder " + dir + " is not a private folder of this user";
        return false;
    }
    // The mask 077 picks the group and other bits: 0755 leaves 055 and is tightened, 0700 leaves
    // 0.
    if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
        error = "cannot make the pipe folder " + dir + " private";
        return false;
    }
    return true;
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
    // The closing NUL must fit as well: with the 108 bytes Linux gives sun_path, a path may have
    // 107.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

int connect_to(const std::string& path) {
    sockaddr_un addr{};
    if (!fill_address(path, addr)) return -1;
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Device and inode mixed into one number, to tell a socket file from a later one at the same path;
// 0 when there is none.
uint64_t file_id_of(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0;
    return (static_cast<uint64_t>(st.st_dev) << 40) ^ static_cast<uint64_t>(st.st_ino);
}

// The kernel supplies these credentials, not the client. Root is let in beside the own user.
bool peer_allowed(int client) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == getuid() || cred.uid == 0;
}

}  // namespace

std::string local_pipe_path(const std::string& name) { return runtime_folder() + "/" + name; }

bool local_pipe_listen(const std::string& name, LocalPipe& out, std::string& error) {
    std::string dir = runtime_folder();
    if (!private_folder(dir, error)) return false;
    std::string path = local_pipe_path(name);
    // Probing comes before the unlink below, which would otherwise take the path from a running
    // server. The unlink is needed because bind fails on an existing file.
    int live = connect_to(path);
    if (live >= 0) {
        close(live);
        error = "another program serves " + path;
        return false;
    }
    unlink(path.c_str());  // a socket left behind by a process that ended
    sockaddr_un addr{};
    if (!fill_address(path, addr)) {
        error = "the pipe path is too long: " + path;
        return false;
    }
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The mode is set before listen: until then a connect is refused, so nobody gets in under the
    // wider mode bind may have left.
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(path.c_str(), 0600) != 0 ||
        listen(s, 1) != 0) {
        if (s >= 0) close(s);
        error = "cannot listen on " + path;
        return false;
    }
    out.listener = s;
    out.path = path;
    out.file_id = file_id_of(path);
    return true;
}

PipeHandle local_pipe_accept(LocalPipe& pipe) {
    for (;;) {
        int c = accept4(static_cast<int>(pipe.listener), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            // A signal, or a client that gave up while waiting, does not end the loop; other
            // errors do.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return INVALID_PIPE_HANDLE;
        }
        if (peer_allowed(c)) return c;
        close(c);
    }
}

// Gives 0 when the peer has closed and a negative number on failure; fewer bytes than asked for
// are normal.
long local_pipe_read(PipeHandle client, char* buffer, size_t size) {
    return recv(static_cast<int>(client), buffer, size, 0);
}

long local_pipe_write(PipeHandle client, const char* data, size_t size) {
    // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE and could end
    // the process.
    return send(static_cast<int>(client), data, size, MSG_NOSIGNAL);
}

// Wakes a thread blocked on the handle but keeps the descriptor, so its number cannot be reused
// under that thread; it still has to be closed.
void local_pipe_interrupt(PipeHandle handle) { shutdown(static_cast<int>(handle), SHUT_RDWR); }

void local_pipe_close_client(PipeHandle client) { close(static_cast<int>(client)); }

void local_pipe_close(LocalPipe& pipe) {
    if (pipe.listener != INVALID_PIPE_HANDLE) close(static_cast<int>(pipe.listener));
    // The file goes only if it is still the one this listener made; a newer server's socket at the
    // same path stays.
    if (!pipe.path.empty() && file_id_of(pipe.path) == pipe.file_id) unlink(pipe.path.c_str());
    pipe.listener = INVALID_PIPE_HANDLE;
}

PipeHandle local_pipe_connect(const std::string& name) {
    int s = connect_to(local_pipe_path(name));
    return s < 0 ? INVALID_PIPE_HANDLE : s;
}
