// The "PlivetFL" folder in a temporary folder that other users may share.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/folders.h"

namespace {

// Gives each case a temporary folder of its own by pointing TMPDIR at it, and puts the old value
// back when the case ends. TMPDIR belongs to the whole process, so two of these must not overlap.
// An old value that was empty is unset afterwards.
struct ScratchTemp {
    std::string dir;
    std::string old;
    ScratchTemp() {
        const char* t = std::getenv("TMPDIR");
        old = t ? t : "";
        // A writable array, because mkdtemp puts the final name into it.
        char pattern[] = "/tmp/plivetfl-temp-XXXXXX";
        dir = ::mkdtemp(pattern);
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~ScratchTemp() {
        std::system(("rm -rf '" + dir + "'").c_str());
        if (old.empty()) ::unsetenv("TMPDIR");
        else ::setenv("TMPDIR", old.c_str(), 1);
    }
    std::string folder() const { return dir + "/PlivetFL"; }
};

// lstat looks at a link itself, so a link to a folder does not pass S_ISDIR. A missing path gives
// 0, which fails both checks on it.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(PrivateTempFolder, MadeOrKeptPrivate) {
    struct Case {
        const char* what;
        void (*prepare)(const std::string& folder);
    };
    // mkdir's mode is cut by the umask, for example 0777 to 0755 under 022, so the second row
    // needs the chmod to be really open.
    const Case cases[] = {
        {"missing", [](const std::string&) {}},
        {"ours but open to all", [](const std::string& f) { ::mkdir(f.c_str(), 0777), ::chmod(f.c_str(), 0777); }},
        {"ours and private", [](const std::string& f) { ::mkdir(f.c_str(), 0700); }},
    };
    for (const Case& c : cases) {
        ScratchTemp temp;
        c.prepare(temp.folder());
        std::string out, error;
        ASSERT_TRUE(private_temp_folder(out, error)) << c.what << ": " << error;
        EXPECT_EQ(out, temp.folder() + "/");
        EXPECT_TRUE(S_ISDIR(mode_of(temp.folder())));
        EXPECT_EQ(mode_of(temp.folder()) & 0777, 0700u) << c.what;
    }
}

TEST(PrivateTempFolder, RefusesWhatIsNotARealFolder) {
    struct Case {
        const char* what;
        void (*prepare)(const std::string& folder, const std::string& temp);
    };
    // The first link leads to a private folder of the same user, so only its being a link can
    // cause the refusal.
    const Case cases[] = {
        {"a link to a folder", [](const std::string& f, const std::string& t) {
             ::mkdir((t + "/elsewhere").c_str(), 0700);
             ::symlink((t + "/elsewhere").c_str(), f.c_str());
         }},
        {"a dangling link", [](const std::string& f, const std::string& t) {
             ::symlink((t + "/nowhere").c_str(), f.c_str());
         }},
        {"a file", [](const std::string& f, const std::string&) { std::ofstream(f) << "x"; }},
    };
    for (const Case& c : cases) {
        ScratchTemp temp;
        c.prepare(temp.folder(), temp.dir);
        std::string out, error;
        EXPECT_FALSE(private_temp_folder(out, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_TRUE(out.empty()) << c.what;
    }
}

}  // namespace
