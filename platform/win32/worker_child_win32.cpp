// Worker processes as the Parts start them on Windows: CreateProcessW
// suspended, hidden and at below-normal priority, in a job object that ends
// the whole tree with it, standard input from NUL and standard output and
// error into the log; only those two handles are inherited.
#include <windows.h>

#include "platform/process.h"
#include "platform/win32/wide_text.h"

namespace {

// TRUE in the security attributes is what lets a child inherit the handle. Sharing for reading and
// writing lets others open the log while the worker writes to it. Failure gives
// INVALID_HANDLE_VALUE, not null.
HANDLE inheritable_file(const std::wstring& path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

void close_if(HANDLE h) {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

}  // namespace

bool start_worker_child(const std::string& program, const std::string& command_line, const std::string& folder,
                        const std::string& log, WorkerChild& out, bool& log_failed, int& error_code) {
    log_failed = false;
    error_code = 0;
    HANDLE input = inheritable_file(L"NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE output = inheritable_file(wide_of(log), GENERIC_WRITE, CREATE_ALWAYS);
    // Failing to open either file, NUL included, is reported through log_failed with error_code
    // left at 0, which tells it apart from a process that could not be started.
    if (input == INVALID_HANDLE_VALUE || output == INVALID_HANDLE_VALUE) {
        close_if(input);
        close_if(output);
        log_failed = true;
        return false;
    }
    SIZE_T size = 0;
    // This first call is expected to fail; it only stores the number of bytes the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::string storage(size, '\0');
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    // The attribute list keeps a pointer to this array, so the array has to live until the list is
    // deleted.
    HANDLE inherited[2] = {input, output};
    bool listed = InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
                  UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                            sizeof inherited, nullptr, nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdInput = input;
    startup.StartupInfo.hStdOutput = output;
    // Both streams share one handle and so one file position; neither overwrites the other's
    // lines.
    startup.StartupInfo.hStdError = output;
    startup.lpAttributeList = listed ? attributes : nullptr;
    std::wstring application = wide_of(program), line = wide_of(command_line), cwd = wide_of(folder);
    PROCESS_INFORMATION process{};
    const DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | BELOW_NORMAL_PRIORITY_CLASS | CREATE_NEW_PROCESS_GROUP |
                        CREATE_UNICODE_ENVIRONMENT | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
    // CreateProcessW may write into the command line, so it gets the writable buffer. Inheritance
    // must be on for the handle list to work, and the list then narrows it. An empty folder means
    // the caller's current directory.
    BOOL started = listed && CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                            cwd.empty() ? nullptr : cwd.c_str(), &startup.StartupInfo, &process);
    // Read before the clean-up calls below, which could replace the last error.
    if (!started) error_code = static_cast<int>(GetLastError());
    if (listed) DeleteProcThreadAttributeList(attributes);
    // The child has its own copies by now; these are no longer needed, whether or not it started.
    CloseHandle(input);
    CloseHandle(output);
    if (!started) return false;
    // The job ends every process of the tree when it is killed or its last handle goes.
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job) SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    // Done while the process is still suspended: processes it starts later then belong to the job
    // too, whereas one started earlier would stay outside.
    if (job) AssignProcessToJobObject(job, process.hProcess);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    out = WorkerChild{};
    out.id = process.dwProcessId;
    // The handles pass to the WorkerChild as numbers. worker_child_running closes them when it
    // first sees that the process has ended.
    out.process = reinterpret_cast<long long>(process.hProcess);
    out.job = reinterpret_cast<long long>(job);
    return true;
}

// Asks without waiting. The first call that finds the process over records the exit code and
// closes both handles; closing the job also ends any processes left in the tree. Later calls
// return false through the ended flag.
bool worker_child_running(WorkerChild& child) {
    if (child.ended) return false;
    HANDLE process = reinterpret_cast<HANDLE>(child.process);
    if (!process || WaitForSingleObject(process, 0) == WAIT_TIMEOUT) return process != nullptr;
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    child.exit_code = child.killed ? 1 : static_cast<int>(code);
    child.ended = true;
    CloseHandle(process);
    child.process = 0;
    if (child.job) CloseHandle(reinterpret_cast<HANDLE>(child.job));
    child.job = 0;
    return false;
}

bool kill_worker_child(WorkerChild& child) {
    if (!worker_child_running(child)) return false;
    // Set before the end is collected, so worker_child_running records exit code 1 whatever the
    // process returned.
    child.killed = true;
    if (child.job) TerminateJobObject(reinterpret_cast<HANDLE>(child.job), 1);
    else TerminateProcess(reinterpret_cast<HANDLE>(child.process), 1);
    // Waits up to 5 seconds, then collects the result. If the process is still there, the handles
    // stay open for a later worker_child_running, and the answer is true all the same.
    WaitForSingleObject(reinterpret_cast<HANDLE>(child.process), 5000);
    worker_child_running(child);
    return true;
}

std::string system_folder() {
    wchar_t folder[MAX_PATH + 1] = {};
    UINT n = GetSystemDirectoryW(folder, MAX_PATH + 1);
    // On success n is the length without the NUL, 19 for "C:\Windows\System32". A larger value
    // than MAX_PATH is the size that would have been needed, so the buffer is not used and the
    // result is empty.
    return n > 0 && n <= MAX_PATH ? utf8_of(folder, static_cast<int>(n)) : std::string();
}
