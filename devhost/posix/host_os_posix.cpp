/*
 * Puts the host's operating-system services on POSIX calls: signals that forward to callbacks,
 * plug-in loading, page mapping, text conversion and a lock. A software exception arrives as a
 * signal whose value points to a FaultRecord, and run_in_host_frame catches the one whose code it
 * was given by jumping out of the handler. install_host_frame_handler has to run before that can
 * work. The innermost frame is kept per thread, so frames nest and threads do not see each
 * other's.
 */
#include <dlfcn.h>
#include <iconv.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "devhost/host_os.h"
#include "platform/posix/software_exception.h"

namespace {

void (*stop_callback)() = nullptr;

void on_stop_signal(int) {
    if (stop_callback) stop_callback();
}

int protection_of(PageAccess access) {
    if (access == PageAccess::read_execute) return PROT_READ | PROT_EXEC;
    return access == PageAccess::read_write ? PROT_READ | PROT_WRITE : PROT_READ;
}

}  // namespace

void install_stop_handler(void (*on_stop)()) {
    // Stored before the handlers go in, so a signal that comes at once already finds its callback.
    stop_callback = on_stop;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

namespace {
void (*dump_callback)() = nullptr;
void on_dump_signal(int) {
    if (dump_callback) dump_callback();
}
}  // namespace

void install_dump_handler(void (*on_dump)()) {
    dump_callback = on_dump;
    struct sigaction dump {};
    dump.sa_handler = on_dump_signal;
    sigemptyset(&dump.sa_mask);
    // Interrupted system calls resume after a dump, since the host runs on. The stop handler
    // leaves this flag out, so a blocking call can return with EINTR.
    dump.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &dump, nullptr);
}

std::string host_program_folder() {
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    // Keeps the last slash: /opt/host/bin gives /opt/host/. When readlink fails the path is empty,
    // npos + 1 wraps to 0 and the result is empty too.
    return path.substr(0, path.find_last_of('/') + 1);
}

void* open_plugin_library(const std::string& path, std::string& error) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) error = dlerror();
    return library;
}

void* plugin_library_symbol(void* library, const char* name) { return dlsym(library, name); }

void close_plugin_library(void* library) { dlclose(library); }

void* allocate_image_pages(size_t size, size_t align) {
    void* raw = ::mmap(nullptr, size + align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    // Aligned like a module image; the rest of the mapping is given back.
    auto start = reinterpret_cast<uintptr_t>(raw);
    // The mask needs align to be a power of two. With start 0x7000, size 0x3000 and align 0x10000,
    // aligned is 0x10000: 0x9000 bytes go back in front and 0x7000 behind, from 0x13000, which
    // leaves exactly size bytes.
    uintptr_t aligned = (start + align - 1) & ~(align - 1);
    if (aligned > start) ::munmap(raw, aligned - start);
    if (start + align > aligned) ::munmap(reinterpret_cast<void*>(aligned + size), start + align - aligned);
    return reinterpret_cast<void*>(aligned);
}

void protect_image_pages(void* address, size_t size, PageAccess access) {
    ::mprotect(address, size, protection_of(access));
}

// The host's own timers run from its loop; there is no queue of messages.
void pump_host_messages() {}

std::string convert_text_encoding(const char* to, const char* from, const char* bytes, size_t n) {
    std::string out(n * 2 + 4, '\0');
    if (n == 0) return std::string();
    iconv_t cd = ::iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();
    char* in = const_cast<char*>(bytes);
    char* o = out.data();
    size_t in_left = n, out_left = out.size();
    ::iconv(cd, &in, &in_left, &o, &out_left);
    ::iconv_close(cd);
    // Cuts the buffer to what iconv wrote. Its result is not looked at, so text with a bad
    // sequence gives the part converted before it.
    out.resize(out.size() - out_left);
    return out;
}

void raise_host_exception(const FaultRecord& record) { queue_software_exception(record); }

namespace {

struct HostFrame {
    sigjmp_buf jump;
    uint32_t code;
    FaultRecord taken;
};

thread_local HostFrame* innermost_host_frame = nullptr;

void on_host_exception(int, siginfo_t* info, void*) {
    HostFrame* frame = innermost_host_frame;
    auto* record = static_cast<const FaultRecord*>(info->si_value.sival_ptr);
    // A signal with no frame on this thread, no record or another code is ignored, and the thread
    // goes on where it was. Only the innermost frame is compared; outer ones are not searched.
    if (!frame || !record || record->code != frame->code) return;
    frame->taken = *record;
    siglongjmp(frame->jump, 1);
}

}  // namespace

bool run_in_host_frame(void (*proc)(uintptr_t), uintptr_t arg, uint32_t code, FaultRecord& taken) {
    HostFrame frame;
    frame.code = code;
    HostFrame* outer = innermost_host_frame;
    innermost_host_frame = &frame;
    // The 1 saves the signal mask. Without it the jump out of the handler would leave the signal
    // blocked, and the next exception on this thread would not arrive.
    if (sigsetjmp(frame.jump, 1) == 0) {
        proc(arg);
        innermost_host_frame = outer;
        return true;
    }
    // Both ways out put the outer frame back, so the pointer does not outlive this frame. The jump
    // abandons the rest of proc.
    innermost_host_frame = outer;
    taken = frame.taken;
    return false;
}

void install_host_frame_handler() {
    struct sigaction a {};
    a.sa_sigaction = on_host_exception;
    a.sa_flags = SA_SIGINFO;
    sigemptyset(&a.sa_mask);
    ::sigaction(software_exception_signal(), &a, nullptr);
}

void host_lock_init(void* block) {
    static_assert(sizeof(pthread_mutex_t) <= FL_CRITICAL_SECTION_BYTES, "the lock fills FL's block");
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // host_lock_held_by_caller depends on this type: a default mutex may hang when its owner locks
    // it again.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(static_cast<pthread_mutex_t*>(block), &attr);
    pthread_mutexattr_destroy(&attr);
}

void host_lock_enter(void* block) { pthread_mutex_lock(static_cast<pthread_mutex_t*>(block)); }

void host_lock_leave(void* block) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(block)); }

// An error-checking mutex tells its owner: locking it again fails with EDEADLK.
bool host_lock_held_by_caller(void* block) {
    auto* m = static_cast<pthread_mutex_t*>(block);
    // A free lock is taken for a moment and given back. A failed trylock does not tell whether the
    // caller or another thread is the owner, so the lock below decides; with another owner it
    // waits for that thread to leave.
    if (pthread_mutex_trylock(m) == 0) {
        pthread_mutex_unlock(m);
        return false;
    }
    int r = pthread_mutex_lock(m);
    if (r == 0) pthread_mutex_unlock(m);
    return r == EDEADLK;
}
