// The worker scripts on disk: every carried text byte for byte, rewritten only
// when it differs, and the failures of a real file system.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/unit/worker_home_fixture.h"
#include "texts/embedded_texts.h"
#include "workers/worker_texts.h"

namespace fs = std::filesystem;

namespace {

// Checks write_worker_texts against the table of file names and the texts embedded in the build.
// carried() joins the two into the expected list of names and contents, and the tests compare the
// bin folder with it after a first write, after edits by hand and after failures. Each test starts
// from an empty home folder, so files found in bin come from the call or from the test itself.
class WorkerTexts : public WorkerHome {
protected:
    std::string bin() const { return home + "/separators/bin"; }

    // The files this build carries, in the order they are written.
    static std::vector<std::pair<std::string, std::string>> carried() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const WorkerTextFile* w = worker_text_files(); w->file; ++w) {
            // An entry whose text is not embedded is skipped, so the list can be shorter than the
            // table. Tests that index into it check its size first.
            if (const EmbeddedText* t = find_embedded_text(w->text, w->kind))
                out.emplace_back(w->file, embedded_text_string(*t));
        }
        return out;
    }
};

TEST_F(WorkerTexts, TheTwelveFilesInTheirOrderAndEveryWorkerTextAmongThem) {
    const char* const expected[] = {
        "separator_worker.py", "reference_analysis.py", "reference_score.py", "reference_compare.py",
        "genre_detect.py",     "serum_match.py",        "serum_design.py",    "similar.py",
        "part_verify.py",      "vocalgen_worker.py",    "separator_setup.ps1", "sample_match.py",
    };
    const WorkerTextFile* w = worker_text_files();
    for (const char* name : expected) {
        ASSERT_NE(w->file, nullptr) << "the table ends before " << name;
        EXPECT_STREQ(w->file, name);
        ++w;
    }
    // The table ends with a null file name, and this shows that no further entry follows the
    // expected ones.
    EXPECT_EQ(w->file, nullptr);
    // Every worker text the build embeds is written somewhere: none is lost to a misspelt entry.
    std::set<std::string> listed;
    for (const WorkerTextFile* e = worker_text_files(); e->file; ++e) listed.insert(e->text);
    for (const EmbeddedText* t = embedded_text_table(); t->name; ++t) {
        if (t->kind != TEXT_KIND_WORKER) continue;
        EXPECT_TRUE(listed.count(t->name)) << t->name << " is never written";
    }
    // Without this the loop above would pass just as well in a build that embeds no worker texts.
    EXPECT_NE(find_embedded_text("separator_worker", TEXT_KIND_WORKER), nullptr);
}

TEST_F(WorkerTexts, WritesWhatTheBuildCarriesAndNothingElse) {
    std::string folder, error;
    ASSERT_TRUE(write_worker_texts(folder, error)) << error;
    EXPECT_EQ(folder, bin());
    std::set<std::string> written;
    for (const auto& [file, text] : carried()) {
        EXPECT_EQ(read_text(bin() + "/" + file), text) << file;
        // read_text gives an empty text for a missing file, so an empty carried text would match a
        // file that was never written.
        EXPECT_FALSE(text.empty()) << file;
        written.insert(file);
    }
    for (const auto& entry : fs::directory_iterator(bin()))
        EXPECT_TRUE(written.count(entry.path().filename().string())) << entry.path() << " should not be written";
}

TEST_F(WorkerTexts, UnchangedFilesKeepTheirTimesAndEditsAreRestored) {
    std::string folder, error;
    ASSERT_TRUE(write_worker_texts(folder, error)) << error;
    // 400 days back, so a file written again during the test cannot end up with the same time by
    // chance.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    auto files = carried();
    ASSERT_GE(files.size(), 2u);
    for (const auto& [file, text] : files) fs::last_write_time(bin() + "/" + file, old_time);
    const std::string edited = bin() + "/" + files[0].first;
    const std::string grown = bin() + "/" + files[1].first;
    write_text(edited, "print('edited by hand')\n");
    // The carried text plus one byte: a comparison that stopped at the carried length would take
    // this file for unchanged.
    write_text(grown, files[1].second + "\n");
    ASSERT_TRUE(write_worker_texts(folder, error)) << error;
    for (const auto& [file, text] : files) {
        const std::string path = bin() + "/" + file;
        EXPECT_EQ(read_text(path), text) << file;
        // The two touched files must carry a new time and the others the old one, which tells a
        // skipped write from a rewrite with equal bytes.
        bool rewritten = path == edited || path == grown;
        EXPECT_EQ(fs::last_write_time(path) == old_time, !rewritten) << file;
        EXPECT_FALSE(fs::exists(path + ".tmp")) << file;
    }
}

TEST_F(WorkerTexts, FailuresNameTheTargetAndLeaveTheRestAsItWas) {
    auto files = carried();
    ASSERT_GE(files.size(), 3u);
    const std::string first = bin() + "/" + files[0].first;
    const std::string second = bin() + "/" + files[1].first;
    const std::string third = bin() + "/" + files[2].first;
    struct Case {
        const char* what;
        std::string expected;
    };
    const Case cases[] = {
        {"separators is a plain file", "cannot create " + bin()},
        {"the temporary file is a folder", "cannot write " + second},
        {"a folder stands at the target", "cannot replace " + second + " (in use?)"},
    };
    for (const Case& c : cases) {
        // Each case leaves different obstacles behind, so the folder is cleared before the next is
        // set up.
        fs::remove_all(home + "/separators");
        std::string what = c.what;
        if (what == "separators is a plain file") {
            write_text(home + "/separators", "x");
        } else {
            // A folder named like the temporary file stops it from being opened. A folder with
            // something in it at the target lets the temporary file be written but makes the final
            // rename fail.
            fs::create_directories(what == "the temporary file is a folder" ? second + ".tmp" : second + "/inside");
            write_text(third, "old");
        }
        // The starting value shows that a failed call does not touch the folder it would have
        // returned.
        std::string folder = "unset", error;
        EXPECT_FALSE(write_worker_texts(folder, error)) << c.what;
        EXPECT_EQ(error, c.expected) << c.what;
        EXPECT_EQ(folder, "unset") << c.what;
        if (what == "separators is a plain file") continue;
        EXPECT_EQ(read_text(first), files[0].second) << c.what << ": written before the failure";
        EXPECT_EQ(read_text(third), "old") << c.what << ": later files are left as they were";
        // In the first of these cases the .tmp is the test's own folder and stays; in the other
        // the function has to remove its temporary file after the failed rename.
        EXPECT_EQ(fs::exists(second + ".tmp"), what == "the temporary file is a folder") << c.what;
    }
}

TEST_F(WorkerTexts, NoHomeFolderNoScripts) {
    // One name of 600 characters is past the 255 that Linux file systems usually allow, so no such
    // folder can be made.
    setenv("PLIVETFL_HOME", ("/" + std::string(600, 'h')).c_str(), 1);
    std::string folder, error;
    EXPECT_FALSE(write_worker_texts(folder, error));
    EXPECT_EQ(error, "no LocalAppData folder");
}

}  // namespace
