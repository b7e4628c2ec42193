// The named pipe "\\.\pipe\NAME": duplex byte stream, one instance, remote
// clients rejected, and a protected DACL that lets in the owner and SYSTEM
// only (network logons denied). The single instance is the listener until a
// client connects; then it becomes that client's handle and the next accept
// creates a fresh instance.
#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <mutex>

#include "platform/local_pipe.h"
#include "platform/win32/wide_text.h"

namespace {

constexpr DWORD PIPE_BUFFER_BYTES = 65536;
constexpr DWORD CLIENT_WAIT_MS = 20000;
const wchar_t* const PIPE_SDDL = L"D:P(A;;GA;;;OW)(A;;GA;;;SY)(D;;GA;;;NU)";

// What a PipeHandle stands for: a listener, a served client or a client end.
struct PipeObject {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool listener = false;
    bool server_side = false;
    std::wstring path;
    PSECURITY_DESCRIPTOR security = nullptr;
    std::atomic<bool> interrupted{false};
    HANDLE blocked_thread = nullptr;  // the thread inside a blocking call, for cancellation (under the lock)
};

// Another thread may interrupt a handle while its own thread closes it.
std::mutex& objects_mutex() {
    static std::mutex m;
    return m;
}

PipeObject* object_of(PipeHandle h) { return h == INVALID_PIPE_HANDLE ? nullptr : reinterpret_cast<PipeObject*>(h); }

PipeHandle handle_of(PipeObject* o) { return reinterpret_cast<PipeHandle>(o); }

HANDLE create_instance(PipeObject& listener) {
    SECURITY_ATTRIBUTES sa{sizeof sa, listener.security, FALSE};
    return CreateNamedPipeW(listener.path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                            PIPE_BUFFER_BYTES, PIPE_BUFFER_BYTES, 0, listener.security ? &sa : nullptr);
}

// Marks the calling thread as blocked in `o` for the time of one call. The
// thread's handle is closed under the objects' lock, so an interrupt never
// cancels through a handle that was closed (and perhaps reused) meanwhile.
struct BlockedIn {
    PipeObject& o;
    explicit BlockedIn(PipeObject& object) : o(object) {
        HANDLE self = nullptr;
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        std::lock_guard<std::mutex> lock(objects_mutex());
        o.blocked_thread = self;
    }
    ~BlockedIn() {
        std::lock_guard<std::mutex> lock(objects_mutex());
        if (o.blocked_thread) CloseHandle(o.blocked_thread);
        o.blocked_thread = nullptr;
    }
};

HANDLE open_client_end(const std::wstring& path) {
    const ULONGLONG deadline = GetTickCount64() + CLIENT_WAIT_MS;
    bool was_busy = false;
    for (;;) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h != INVALID_HANDLE_VALUE) return h;
        DWORD why = GetLastError();
        ULONGLONG now = GetTickCount64();
        if (now >= deadline) return INVALID_HANDLE_VALUE;
        if (why == ERROR_PIPE_BUSY) {
            // The one instance serves someone else: wait for it to be free.
            was_busy = true;
            WaitNamedPipeW(path.c_str(), static_cast<DWORD>(deadline - now));
        } else if (why == ERROR_FILE_NOT_FOUND && was_busy) {
            Sleep(10);  // between one client's instance and the next one's
        } else {
            return INVALID_HANDLE_VALUE;
        }
    }
}

}  // namespace

std::string local_pipe_path(const std::string& name) { return "\\\\.\\pipe\\" + name; }

bool local_pipe_listen(const std::string& name, LocalPipe& out, std::string& error) {
    auto* o = new PipeObject;
    o->listener = true;
    o->server_side = true;
    o->path = wide_of(local_pipe_path(name));
    // Without the descriptor the pipe still works, with the default security.
    ConvertStringSecurityDescriptorToSecurityDescriptorW(PIPE_SDDL, SDDL_REVISION_1, &o->security, nullptr);
    o->handle = create_instance(*o);
    if (o->handle == INVALID_HANDLE_VALUE) {
        DWORD why = GetLastError();
        error = why == ERROR_ACCESS_DENIED || why == ERROR_PIPE_BUSY
                    ? "another program serves " + local_pipe_path(name)
                    : "cannot create the pipe " + local_pipe_path(name) + " (error " + std::to_string(why) + ")";
        if (o->security) LocalFree(o->security);
        delete o;
        return false;
    }
    out.listener = handle_of(o);
    out.path = local_pipe_path(name);
    out.file_id = 0;
    return true;
}

PipeHandle local_pipe_accept(LocalPipe& pipe) {
    PipeObject* l = object_of(pipe.listener);
    if (!l || l->interrupted.load()) return INVALID_PIPE_HANDLE;
    if (l->handle == INVALID_HANDLE_VALUE) l->handle = create_instance(*l);
    if (l->handle == INVALID_HANDLE_VALUE) return INVALID_PIPE_HANDLE;
    BOOL connected;
    {
        BlockedIn blocked(*l);
        // A client that connected between creation and this wait counts as connected.
        connected = ConnectNamedPipe(l->handle, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
    }
    if (!connected || l->interrupted.load()) {
        DisconnectNamedPipe(l->handle);
        return INVALID_PIPE_HANDLE;
    }
    auto* client = new PipeObject;
    client->handle = l->handle;
    client->server_side = true;
    l->handle = INVALID_HANDLE_VALUE;
    return handle_of(client);
}

long local_pipe_read(PipeHandle h, char* buffer, size_t size) {
    PipeObject* o = object_of(h);
    if (!o || o->interrupted.load()) return -1;
    DWORD n = 0;
    BlockedIn blocked(*o);
    DWORD want = static_cast<DWORD>(size < PIPE_BUFFER_BYTES ? size : PIPE_BUFFER_BYTES);
    if (!ReadFile(o->handle, buffer, want, &n, nullptr)) return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    return static_cast<long>(n);
}

long local_pipe_write(PipeHandle h, const char* data, size_t size) {
    PipeObject* o = object_of(h);
    if (!o || o->interrupted.load()) return -1;
    DWORD n = 0;
    BlockedIn blocked(*o);
    if (!WriteFile(o->handle, data, static_cast<DWORD>(size), &n, nullptr)) return -1;
    return static_cast<long>(n);
}

void local_pipe_interrupt(PipeHandle h) {
    std::lock_guard<std::mutex> lock(objects_mutex());
    PipeObject* o = object_of(h);
    if (!o) return;
    o->interrupted.store(true);
    if (o->blocked_thread) CancelSynchronousIo(o->blocked_thread);
    if (o->listener) {
        // A wait for a client ends when one comes: be that client once.
        HANDLE self = CreateFileW(o->path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (self != INVALID_HANDLE_VALUE) CloseHandle(self);
    } else if (o->server_side) {
        DisconnectNamedPipe(o->handle);
    }
}

void local_pipe_close_client(PipeHandle h) {
    std::lock_guard<std::mutex> lock(objects_mutex());
    PipeObject* o = object_of(h);
    if (!o) return;
    if (o->server_side) DisconnectNamedPipe(o->handle);
    CloseHandle(o->handle);
    delete o;
}

void local_pipe_close(LocalPipe& pipe) {
    std::lock_guard<std::mutex> lock(objects_mutex());
    PipeObject* l = object_of(pipe.listener);
    pipe.listener = INVALID_PIPE_HANDLE;
    if (!l) return;
    if (l->handle != INVALID_HANDLE_VALUE) CloseHandle(l->handle);
    if (l->security) LocalFree(l->security);
    delete l;
}

PipeHandle local_pipe_connect(const std::string& name) {
    HANDLE h = open_client_end(wide_of(local_pipe_path(name)));
    if (h == INVALID_HANDLE_VALUE) return INVALID_PIPE_HANDLE;
    auto* o = new PipeObject;
    o->handle = h;
    return handle_of(o);
}
