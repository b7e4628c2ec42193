// Private folders for the C++ tests, made fresh under the temporary folder the
// test runs with ($TMPDIR, else /tmp) and removed again with everything in
// them: a TestFolder when it goes out of scope, a process_test_folder() when
// the process exits. A test run leaves nothing behind in the temporary folder.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace test_folders {

inline std::string base() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

// "<under>/<prefix>-XXXXXX", made with mkdtemp (mode 0700); "" when it cannot be made.
inline std::string make(const std::string& prefix, const std::string& under) {
    std::string pattern = under + "/" + prefix + "-XXXXXX";
    return mkdtemp(pattern.data()) ? pattern : std::string();
}

// Removes the folder and all it holds, also what a test left unreadable.
inline void remove(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(folder, ec);
}

// The folders that last until the process exits; only the process that made
// them removes them (a forked child exiting leaves them to its parent).
struct ProcessFolders {
    pid_t owner = getpid();
    std::mutex mutex;
    std::vector<std::string> folders;
    ~ProcessFolders() {
        if (getpid() != owner) return;
        for (const std::string& f : folders) remove(f);
    }
};

inline ProcessFolders& process_folders() {
    static ProcessFolders registry;
    return registry;
}

}  // namespace test_folders

// A fresh folder that lasts until the process exits ("" when it cannot be made).
inline std::string process_test_folder(const std::string& prefix,
                                       const std::string& under = test_folders::base()) {
    test_folders::ProcessFolders& registry = test_folders::process_folders();
    std::string folder = test_folders::make(prefix, under);
    if (!folder.empty()) {
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.folders.push_back(folder);
    }
    return folder;
}

// A fresh folder for one test, removed with its contents when the object goes.
// As the TMPDIR it also takes the test's log and temporary files until then,
// and TMPDIR is as it was again afterwards.
struct TestFolder {
    enum Use { plain, as_tmpdir };

    explicit TestFolder(const std::string& prefix, Use use = plain,
                        const std::string& under = test_folders::base())
        : path(test_folders::make(prefix, under)) {
        if (use == as_tmpdir && !path.empty()) {
            const char* old = std::getenv("TMPDIR");
            had_tmpdir = old != nullptr;
            saved_tmpdir = old ? old : "";
            sets_tmpdir = true;
            setenv("TMPDIR", path.c_str(), 1);
        }
    }
    ~TestFolder() {
        if (sets_tmpdir) {
            if (had_tmpdir) setenv("TMPDIR", saved_tmpdir.c_str(), 1);
            else unsetenv("TMPDIR");
        }
        if (!path.empty()) test_folders::remove(path);
    }
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    bool made() const { return !path.empty(); }
    std::string file(const std::string& name) const { return path + "/" + name; }

    std::string path;

private:
    bool sets_tmpdir = false;
    bool had_tmpdir = false;
    std::string saved_tmpdir;
};
