// Job folders: copies out that never overwrite, the removed folder's free
// names, and "open" through the desktop's opener (a recording stand-in here).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/worker_home_fixture.h"
#include "workers/job_folders.h"

namespace fs = std::filesystem;

namespace {

// Adds to the worker home one job J with a real .wav, a .wav in the cache but outside the jobs, a
// folder whose name ends in .wav, and a project folder outside the home.
class JobFolders : public WorkerHome {
protected:
    void SetUp() override {
        // Has to run first, because the paths below are built from the home that it sets up.
        WorkerHome::SetUp();
        jobs = home + "/cache/separations";
        write_text(jobs + "/J/hits/kick.wav", "RIFF kick");
        write_text(home + "/cache/vocals/take.wav", "RIFF take");
        fs::create_directories(jobs + "/J/folder.wav");
        fs::create_directories(root + "/project/audio");
    }
    std::string jobs;
};

TEST_F(JobFolders, KeepAudioCopiesOnlyAJobsWavToANewFileOutside) {
    // Opening a pipe for reading would block until someone writes to it, so it must be refused for
    // its file type and not just fail to copy.
    ASSERT_EQ(mkfifo((jobs + "/J/pipe.wav").c_str(), 0600), 0);
    // The link lies in the job, but the audio it leads to does not.
    fs::create_symlink(home + "/cache/vocals/take.wav", jobs + "/J/link.wav");
    write_text(root + "/project/audio/taken.wav", "mine");
    const std::string source_refused = "only a .wav file inside PlivetFL/cache/separations can be copied";
    const std::string target_refused = "the copy must be an absolute .wav path outside the PlivetFL folder";
    // An empty error marks a row that must succeed.
    struct Case {
        std::string src, dst, error;
    };
    // Rows a to g break the rule for the source, and the last three break the one for the target.
    // In row g, J/../../vocals climbs from J to separations and on to cache, so it ends at
    // cache/vocals although the text starts with the job's path.
    const Case cases[] = {
        {jobs + "/J/hits/kick.wav", root + "/project/audio/new/kick.wav", ""},
        {jobs + "/J/hits/kick.wav", root + "/project/audio/taken.wav",
         "the target exists (never overwritten): " + root + "/project/audio/taken.wav"},
        {home + "/cache/vocals/take.wav", root + "/project/audio/a.wav", source_refused},
        {jobs, root + "/project/audio/b.wav", source_refused},
        {jobs + "/J/folder.wav", root + "/project/audio/c.wav", source_refused},
        {jobs + "/J/pipe.wav", root + "/project/audio/d.wav", source_refused},
        {jobs + "/J/link.wav", root + "/project/audio/e.wav", source_refused},
        {jobs + "/J/hits/missing.wav", root + "/project/audio/f.wav", source_refused},
        {jobs + "/J/../../vocals/take.wav", root + "/project/audio/g.wav", source_refused},
        {jobs + "/J/hits/kick.wav", home + "/mine.wav", target_refused},
        {jobs + "/J/hits/kick.wav", "project/h.wav", target_refused},
        {jobs + "/J/hits/kick.wav", root + "/project/audio/i.flac", target_refused},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(keep_job_audio(c.src, c.dst, error), c.error.empty()) << c.src << " -> " << c.dst;
        EXPECT_EQ(error, c.error) << c.src << " -> " << c.dst;
    }
    // The folder "new" did not exist, so the copy creates the missing parent. The source is read
    // again below to show that it was copied and not moved.
    EXPECT_EQ(read_text(root + "/project/audio/new/kick.wav"), "RIFF kick");
    EXPECT_EQ(read_text(root + "/project/audio/taken.wav"), "mine");
    EXPECT_EQ(read_text(jobs + "/J/hits/kick.wav"), "RIFF kick");
    // A refused source must leave nothing at its target, not even an empty file.
    for (const char* never : {"a", "b", "c", "d", "e", "f", "g"})
        EXPECT_FALSE(fs::exists(root + "/project/audio/" + std::string(never) + ".wav")) << never;
}

TEST_F(JobFolders, TrashNeverReplacesAndFindsTheFirstFreeName) {
    const char* const expected[] = {"J", "J-2", "J-3"};
    for (const char* name : expected) {
        // The run's name goes into the file, so the check after the loop can tell whose content
        // each removed folder holds. If the third run replaced the first, J would read "J-3".
        write_text(jobs + "/J/job.json", std::string("{\"run\": \"") + name + "\"}");
        std::string moved, error;
        ASSERT_TRUE(trash_job_folder(jobs + "/J", moved, error)) << error;
        EXPECT_EQ(moved, home + "/cache/removed/" + name);
        EXPECT_FALSE(fs::exists(jobs + "/J"));
        fs::create_directories(jobs + "/J");  // the job restored, or run again
    }
    for (const char* name : expected)
        EXPECT_EQ(read_text(home + "/cache/removed/" + name + "/job.json"), std::string("{\"run\": \"") + name + "\"}");

    const std::string refused = "only a job folder inside PlivetFL/cache/separations can be removed";
    write_text(jobs + "/K/stems/deep/x.wav", "x");
    // A job folder is an existing direct child of separations. These paths are a file, a folder
    // too deep, the parents, a missing name and a folder outside.
    for (const std::string& path : {jobs + "/K/stems/deep/x.wav", jobs + "/K/stems", jobs, home + "/cache",
                                    jobs + "/missing", root + "/project"}) {
        std::string moved, error;
        EXPECT_FALSE(trash_job_folder(path, moved, error)) << path;
        EXPECT_EQ(error, refused) << path;
    }
    EXPECT_TRUE(fs::exists(jobs + "/K/stems/deep/x.wav"));

    fs::remove_all(home + "/cache/removed");
    // With a plain file at that path the folder cannot be created. The message ends in the
    // system's own reason, so just its beginning is compared, and the job has to stay where it
    // was.
    write_text(home + "/cache/removed", "a file in the way");
    std::string moved, error;
    EXPECT_FALSE(trash_job_folder(jobs + "/K", moved, error));
    EXPECT_EQ(error.rfind("cannot create " + home + "/cache/removed: ", 0), 0u) << error;
    EXPECT_TRUE(fs::exists(jobs + "/K"));
}

TEST_F(JobFolders, OpenOnlyRealFoldersInsideTheHomeThroughTheOpener) {
    // The desktop's opener: records each path it is started with.
    const std::string bin = root + "/opener";
    const std::string record = root + "/opened.txt";
    // The path is added as one line, so several openers can share the record.
    write_text(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record + "'\n");
    fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
    fs::create_directories(root + "/no-opener");
    // PATH belongs to the whole process, so it is kept here and put back after the loop.
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // With nothing but this folder in PATH, the real desktop opener cannot start. The script still
    // runs, as it names its shell by full path and printf is built into the shell.
    setenv("PATH", bin.c_str(), 1);
    fs::create_directories(home + "/separators");
    fs::create_symlink(home + "/separators", home + "/link");
    const std::string refused = "only folders inside the PlivetFL folder can be opened";
    struct Case {
        std::string path, error, opener_path = "";
    };
    // The row without an opener has to stay last, because the PATH it sets is not put back between
    // rows. The home itself is refused, and so is a link to a folder that may be opened directly.
    const Case cases[] = {
        {home + "/separators", ""},
        {jobs + "/J", ""},
        {jobs + "/J/hits/kick.wav", refused},
        {home, refused},
        {root + "/project", refused},
        {home + "/link", refused},
        {home + "/missing", refused},
        {jobs + "/J", "could not open " + jobs + "/J", root + "/no-opener"},
    };
    for (const Case& c : cases) {
        if (!c.opener_path.empty()) setenv("PATH", c.opener_path.c_str(), 1);
        std::string error;
        EXPECT_EQ(open_folder_in_home(c.path, error), c.error.empty()) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
    }
    setenv("PATH", old_path.c_str(), 1);
    // Each opener runs on its own, so its two records may land in either order.
    const std::string expected = home + "/separators\n" + jobs + "/J\n";
    std::string opened;
    // Waits up to 400 times 25 ms, or 10 seconds, for the openers. The size is compared because it
    // is the same in either order of the two lines.
    for (int i = 0; i < 400 && (opened = read_text(record)).size() < expected.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::vector<std::string> lines;
    std::istringstream in(opened);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    // Exactly two lines are expected, so a refused path that still reached the opener by now would
    // show up as a third. The job comes first because "cache" sorts before "separators".
    EXPECT_EQ(lines, (std::vector<std::string>{jobs + "/J", home + "/separators"}));
}

}  // namespace
