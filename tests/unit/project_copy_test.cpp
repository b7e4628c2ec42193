// Project copies: the event rewrite on tables of small streams, a property
// test over random streams checked by a splitter of the test's own, and the
// copy's file rules (never over an existing file, nothing left on failure).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "engine/project_copy.h"
#include "platform/files.h"

namespace {

// ---- building project files ----

std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Writes seven bits a byte, lowest first, with the high bit set while more follow: 300 becomes AC
// 02. The loop body runs at least once, so 0 still gives one zero byte.
std::string varint(uint64_t n) {
    std::string out;
    do {
        uint8_t b = n & 0x7F;
        n >>= 7;
        out += static_cast<char>(n ? b | 0x80 : b);
    } while (n);
    return out;
}

// One event: its id and data of the size its id asks for (text for 192+).
std::string ev(int id, const std::string& data = "") {
    std::string out(1, static_cast<char>(id));
    // Ids below 64 carry one byte, below 128 two, below 192 four; 0 stands for the text form with
    // a written length.
    size_t fixed = id < 64 ? 1 : id < 128 ? 2 : id < 192 ? 4 : 0;
    if (fixed) {
        std::string d = data;
        // Short data is filled up with 01 bytes and long data is cut, so callers may pass data of
        // any length for any id.
        d.resize(fixed, '\x01');
        return out + d;
    }
    return out + varint(data.size()) + data;
}

// The default header has its size spelled out because it starts with a zero byte. With those 6
// bytes the events begin at 4 + 4 + 6 + 4 + 4 = 22. `rest` follows the data chunk and is not
// counted in its length.
std::string flp(const std::string& events, const std::string& header = std::string("\0\0\x01\0\x60\0", 6),
                const std::string& rest = "") {
    return "FLhd" + u32(static_cast<uint32_t>(header.size())) + header + "FLdt" +
           u32(static_cast<uint32_t>(events.size())) + events + rest;
}

// ---- the test's own reading of a project file ----

struct Ev {
    int id;
    std::string bytes;  // the whole event
};

// `ok` is set last, so a Parsed with ok false may still hold the events read before the fault was
// met.
struct Parsed {
    bool ok = false;
    std::string header;  // everything up to the data length
    std::vector<Ev> events;
    std::string rest;
};

// Splits a file without calling the code under test, so a mistake in the rewrite is not repeated
// in the check. The least size, 22, is the 16 bytes of tags and lengths plus a 6-byte header.
Parsed parse(const std::string& f) {
    Parsed p;
    if (f.size() < 22 || f.substr(0, 4) != "FLhd") return p;
    uint32_t h, l;
    std::memcpy(&h, f.data() + 4, 4);
    // The sum is made in size_t, since a header length close to the 32-bit limit would wrap round
    // and look small.
    if (size_t(h) + 16 > f.size() || f.substr(h + 8, 4) != "FLdt") return p;
    std::memcpy(&l, f.data() + h + 12, 4);
    size_t pos = h + 16, end = pos + l;
    if (end > f.size()) return p;
    while (pos < end) {
        int id = static_cast<uint8_t>(f[pos]);
        // For text ids `data` starts at 0 and the loop below builds the length into it, while `q`
        // moves past the length bytes.
        size_t data = id < 64 ? 1 : id < 128 ? 2 : id < 192 ? 4 : 0, q = pos + 1;
        if (id >= 192) {
            for (int shift = 0;; shift += 7) {
                // Shifts 0, 7, 14, 21, 28 and 35 are allowed, so a length has at most six bytes. A
                // length that reaches the end of the data with its high bit still set is refused
                // too.
                if (shift > 35 || q >= end) return p;
                uint8_t b = static_cast<uint8_t>(f[q++]);
                data |= size_t(b & 0x7F) << shift;
                if (!(b & 0x80)) break;
            }
        }
        if (q + data > end) return p;
        p.events.push_back({id, f.substr(pos, q + data - pos)});
        pos = q + data;
    }
    // The header stops before the data length, at h + 12, because a rewrite changes that length
    // and must leave the bytes ahead of it alone.
    p.header = f.substr(0, h + 12);
    p.rest = f.substr(end);
    p.ok = true;
    return p;
}

std::vector<int> ids(const Parsed& p) {
    std::vector<int> out;
    for (const Ev& e : p.events) out.push_back(e.id);
    return out;
}

std::string rewrite(const std::string& file, int& count, bool clean = false) {
    return rewrite_flp_events(file, count, clean);
}

}  // namespace

TEST(ProjectCopy, MarkerGroupsTable) {
    struct Case {
        const char* name;
        std::string events;
        std::vector<int> kept;  // ids left, in order
        int count;
    };
    const std::string text = ev(205, "Verse");
    // Taken together, the rows say that a group is a 148, then any number of 33, 34, 45, 46, 101
    // or 168, then a 205, and that it goes only between a 99 and the next 238. In 99 148 148 33
    // 205 the first 148 is followed by an id that is not allowed and stays, while the second opens
    // a group: 99 148 is left and the count is 1.
    const Case cases[] = {
        {"a group inside an arrangement", ev(99) + ev(148) + ev(33) + ev(34) + text + ev(238), {99, 238}, 1},
        {"every allowed id inside a group",
         ev(99) + ev(148) + ev(33) + ev(34) + ev(45) + ev(46) + ev(101) + ev(168) + text + ev(238), {99, 238}, 1},
        {"a bare 148 and 205", ev(99) + ev(148) + text + ev(148) + text, {99}, 2},
        {"a group outside any arrangement stays", ev(148) + text + ev(99) + ev(238) + ev(148) + text,
         {148, 205, 99, 238, 148, 205}, 0},
        {"an id that is not allowed breaks the group", ev(99) + ev(148) + ev(33) + ev(64) + text,
         {99, 148, 33, 64, 205}, 0},
        {"the events end before the 205", ev(99) + ev(148) + ev(33), {99, 148, 33}, 0},
        {"a 148 that opens no group leaves the next one found", ev(99) + ev(148) + ev(148) + ev(33) + text,
         {99, 148}, 1},
        {"a second arrangement turns the walk on again", ev(99) + ev(238) + ev(148) + text + ev(99) + ev(148) + text,
         {99, 238, 148, 205, 99}, 1},
    };
    for (const Case& c : cases) {
        // Starts at a value no rewrite gives, so a count that was never set shows up.
        int count = -1;
        std::string out = rewrite(flp(c.events), count);
        Parsed p = parse(out);
        ASSERT_TRUE(p.ok) << c.name;
        EXPECT_EQ(ids(p), c.kept) << c.name;
        EXPECT_EQ(count, c.count) << c.name;
    }
}

TEST(ProjectCopy, CleanModeTable) {
    struct Case {
        const char* name;
        std::string events;
        std::vector<int> kept;
    };
    // A 65 goes together with everything up to the next 64, 99, 216, 226 or 227, and that ending
    // event stays. A 236 is itself kept, but from the second one on its events go until another
    // 236, or until a 98 whose value is 9 or more; the 98 stays either way. The first 204 stays
    // because no 236 has come yet, and later ones go even inside the first track.
    const Case cases[] = {
        {"a pattern goes up to the next channel", ev(64) + ev(65) + ev(1) + ev(200, "x") + ev(64) + ev(2),
         {64, 64, 2}},
        {"patterns end at 99, 216, 226 and 227",
         ev(65) + ev(3) + ev(99) + ev(65) + ev(216) + ev(65) + ev(226) + ev(65) + ev(5) + ev(227),
         {99, 216, 226, 227}},
        {"a pattern runs to the end", ev(1) + ev(65) + ev(2) + ev(3), {1}},
        {"239 always goes", ev(239, "name") + ev(1) + ev(239), {1}},
        {"tracks: the first keeps its events, later ones lose them",
         ev(236, "t0") + ev(1) + ev(236, "t1") + ev(2) + ev(200, "y") + ev(236, "t2") + ev(3),
         {236, 1, 236, 236}},
        {"98 of 9 or more ends the section", ev(236) + ev(236) + ev(98, std::string("\x09\x00", 2)) + ev(2), {236, 236, 98, 2}},
        {"98 below 9 does not", ev(236) + ev(236) + ev(98, std::string("\x08\x00", 2)) + ev(2), {236, 236, 98}},
        {"204 before a track goes once a track was seen", ev(204) + ev(236) + ev(204) + ev(236) + ev(204),
         {204, 236, 236}},
    };
    for (const Case& c : cases) {
        int count = -1;
        Parsed p = parse(rewrite(flp(c.events), count, true));
        ASSERT_TRUE(p.ok) << c.name;
        EXPECT_EQ(ids(p), c.kept) << c.name;
        // Only marker groups are counted, so what clean mode drops or empties besides them leaves
        // the count at 0.
        EXPECT_EQ(count, 0) << c.name;
    }
}

TEST(ProjectCopy, CleanModeEmptiesEventsAndShrinksTheLength) {
    // The 233 event takes 1 id byte, 2 length bytes and 300 of data, 303 in all. Emptied it is 2
    // bytes, the id E9 and a length of 0, so the file and its data length both shrink by 301.
    const std::string before = ev(1), emptied = ev(233, std::string(300, 'c')), after = ev(200, "tail");
    const std::string file = flp(before + emptied + after, std::string(6, '\0'), "REST");
    int count = 0;
    std::string out = rewrite(file, count, true);
    Parsed p = parse(out);
    ASSERT_TRUE(p.ok);
    // The emptied event keeps its place between its neighbours; it is not dropped.
    ASSERT_EQ(p.events.size(), 3u);
    EXPECT_EQ(p.events[1].bytes, std::string("\xE9\x00", 2));
    EXPECT_EQ(out.size(), file.size() - emptied.size() + 2);
    EXPECT_EQ(p.rest, "REST");
    // Strip 1 leaves it alone.
    EXPECT_EQ(rewrite(file, count, false), file);
}

TEST(ProjectCopy, FilesThatDoNotParseTable) {
    // Holds a complete group, so a rewrite that worked on the readable part and then gave up would
    // not return the empty string asked for below.
    const std::string good = ev(99) + ev(148) + ev(205, "m") + ev(238);
    // All six length bytes have the high bit set, so the length asks for a seventh byte at shift
    // 42. Data follows them, which means the refusal comes from the number of length bytes and not
    // from the end of the stream.
    std::string six_bytes_open = "\xC8" + std::string("\x81\x80\x80\x80\x80\x80", 6) + std::string(8, 'x');
    const struct {
        const char* name;
        std::string file;
    } cases[] = {
        {"21 bytes", flp("").substr(0, 21)},
        {"no FLhd", "FLhx" + flp(good).substr(4)},
        {"no FLdt", [&] { std::string f = flp(good); f[14] = 'X'; return f; }()},
        {"a data chunk longer than the file", [&] { std::string f = flp(good); f.resize(f.size() - 1); return f; }()},
        {"a header longer than the file", "FLhd" + u32(1000) + std::string(20, '\0')},
        {"a length whose groups run to the end", flp(good + "\xC8\x81\x82")},
        {"an event longer than the data", flp(good + ev(150).substr(0, 3))},
        {"a sixth length byte that still goes on", flp(good + six_bytes_open)},
    };
    for (const auto& c : cases) {
        // A value other than 0, to show that a refused file resets the count.
        int count = 7;
        EXPECT_EQ(rewrite(c.file, count), "") << c.name;
        EXPECT_EQ(count, 0) << c.name;
    }
    // Six length bytes that do end are read, shifts 0 to 35 included.
    std::string six = "\xC8" + std::string("\x84\x80\x80\x80\x80\x00", 6) + "abcd";
    // The six bytes above spell the length 4, the size of "abcd". Those letters stand in a literal
    // of their own because a hex escape would take them as further digits.
    int count = 0;
    std::string out = rewrite(flp(six), count);
    ASSERT_TRUE(parse(out).ok);
    EXPECT_EQ(parse(out).events.size(), 1u);
}

// Random streams: every output parses with the test's own splitter, carries
// its own length, keeps header and trailing bytes, and strip 1 takes away
// exactly the planted marker groups of the arrangement sections.
TEST(ProjectCopy, RandomStreamsProperty) {
    // The fixed seed repeats the same streams on each run with the same standard library, so a
    // failing round number can be run again.
    std::mt19937 rng(20251226);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const int group_inner[] = {33, 34, 45, 46, 101, 168};
    const int noisy[] = {99, 238, 148, 205, 33, 65, 64, 233, 236, 239, 204, 98};
    for (int round = 0; round < 300; ++round) {
        std::string events;
        // Counts the groups put inside sections, which is the count both modes must report.
        int planted = 0;
        bool in_section = false;
        for (int n = pick(0, 60), i = 0; i < n; ++i) {
            int kind = pick(0, 9);
            // Sections are opened and closed in turn, so `in_section` follows exactly what a
            // reader of the stream would see: other branches never write a 99 or 238.
            if (kind == 0) {
                events += ev(in_section ? 238 : 99);
                in_section = !in_section;
            } else if (kind == 1 && in_section) {
                // The random data makes a planted 148 differ from its neighbours. The walk below
                // compares whole events, and a dropped 148 equal to the next kept event would be
                // taken for it.
                events += ev(148, u32(rng()));
                for (int k = pick(0, 3); k > 0; --k) events += ev(group_inner[pick(0, 5)]);
                events += ev(205, std::string(pick(0, 200), 'n'));
                ++planted;
            } else {
                // Kinds below 5 draw from the ids the rewrite treats specially, so these come up
                // far more often than by chance. A stray 148 can come from here, but it never
                // reaches a 205: the next planted group begins with a 148 of its own, which breaks
                // it.
                int id = kind < 5 ? noisy[pick(0, 11)] : pick(0, 255);
                // Random ids never close a planted group by accident: 205 comes only planted.
                if (id == 205 || id == 99 || id == 238) id = 1;
                events += ev(id, std::string(pick(0, 300), static_cast<char>(pick(0, 255))));
            }
        }
        // Never below 6 header bytes, since an empty stream with a shorter header would fall under
        // the 22 bytes that parse asks for.
        std::string header(pick(6, 12), 'h'), rest(pick(0, 5), 'r');
        const std::string file = flp(events, header, rest);
        Parsed in = parse(file);
        ASSERT_TRUE(in.ok) << "round " << round;
        for (bool clean : {false, true}) {
            int count = -1;
            std::string out = rewrite(file, count, clean);
            Parsed p = parse(out);
            ASSERT_TRUE(p.ok) << "round " << round << " clean " << clean;
            uint32_t length;
            // p.header ends right before the data length, so its size is the offset of that length
            // in the output.
            std::memcpy(&length, out.data() + p.header.size(), 4);
            EXPECT_EQ(length, out.size() - p.header.size() - 4 - p.rest.size()) << "round " << round;
            EXPECT_EQ(p.header, in.header) << "round " << round;
            EXPECT_EQ(p.rest, rest) << "round " << round;
            // Holds in clean mode as well, even where a 65 ahead of a planted group makes the
            // group part of a dropped pattern.
            EXPECT_EQ(count, planted) << "round " << round << " clean " << clean;
            // Clean mode drops and empties other events too, which the walk below would report as
            // errors.
            if (clean) continue;
            // Strip 1: the input less whole groups inside sections, one for each counted.
            size_t j = 0, groups = 0;
            bool section = false;
            // Steps through input and output side by side: `i` moves on every event, `j` only on
            // those found again in the output. The first event that differs must be a 148 inside a
            // section, and the walk then jumps past its 205 and counts one group.
            for (size_t i = 0; i < in.events.size();) {
                const Ev& e = in.events[i];
                if (j < p.events.size() && p.events[j].bytes == e.bytes) {
                    if (e.id == 99) section = true;
                    if (e.id == 238) section = false;
                    ++i, ++j;
                    continue;
                }
                ASSERT_TRUE(section && e.id == 148) << "round " << round << ": dropped id " << e.id;
                size_t k = i + 1;
                while (k < in.events.size() && in.events[k].id != 205) ++k;
                ASSERT_LT(k, in.events.size()) << "round " << round;
                i = k + 1;
                ++groups;
            }
            // Output events left over here would be ones the input never had in that order.
            EXPECT_EQ(j, p.events.size()) << "round " << round;
            EXPECT_EQ(groups, size_t(planted)) << "round " << round;
        }
    }
}

namespace {

// Each test gets a new folder and loses it afterwards, so the file names used in one test cannot
// exist already in the next.
class ProjectCopyFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/plivetfl-copy-XXXXXX";
        dir = ::mkdtemp(pattern);
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string path(const std::string& name) { return dir + "/" + name; }
    void write(const std::string& name, const std::string& data) {
        // The stream is a temporary and closes at the end of the statement, so the data is in the
        // file when the next line reads or copies it.
        std::ofstream(path(name), std::ios::binary) << data;
    }
    std::string read(const std::string& name) {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // lstat counts a link that leads nowhere as existing, which the tests on links rely on.
    bool exists(const std::string& name) {
        struct stat st;
        return ::lstat(path(name).c_str(), &st) == 0;
    }
    std::string dir;
};

}  // namespace

TEST_F(ProjectCopyFiles, StripModesTable) {
    // Has something for both modes: the 148 and 205 go under either, the 65 and 1 only in clean
    // mode, and the 233 is emptied there.
    const std::string events = ev(65) + ev(1) + ev(99) + ev(148) + ev(205, "a") + ev(233, "clips") + ev(238);
    write("song.flp", flp(events));
    write("broken.FLP", "not a project at all, but copied all the same");
    struct Case {
        const char* source;
        int strip;
        // 1 when the copy is what was asked for, 0 when the source could not be parsed and was
        // copied byte for byte instead. Refusals give -1 and are tested separately.
        int result;
        std::vector<int> kept;  // empty: a byte-exact copy
    };
    // Strip 0 copies bytes, -4 acts like 1 and 9 acts like 2, so only zero, one and "two or more"
    // behave differently.
    const Case cases[] = {
        {"song.flp", 0, 1, {}},
        {"song.flp", 1, 1, {65, 1, 99, 233, 238}},
        {"song.flp", -4, 1, {65, 1, 99, 233, 238}},
        {"song.flp", 2, 1, {99, 233, 238}},
        {"song.flp", 9, 1, {99, 233, 238}},
        {"broken.FLP", 1, 0, {}},
        {"broken.FLP", 2, 0, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Numbered by row, so no copy meets an existing target. The mixed case shows that the .flp
        // ending is accepted in any case.
        std::string target = "copy" + std::to_string(n++) + ".Flp", error;
        EXPECT_EQ(copy_project_file(path(c.source), path(target), c.strip, error), c.result)
            << c.source << " strip " << c.strip << ": " << error;
        if (c.kept.empty()) EXPECT_EQ(read(target), read(c.source)) << c.source << " strip " << c.strip;
        else EXPECT_EQ(ids(parse(read(target))), c.kept) << c.source << " strip " << c.strip;
    }
    // The clean copy empties the clip event.
    EXPECT_EQ(parse(read("copy3.Flp")).events[1].bytes, std::string("\xE9\x00", 2));
}

TEST_F(ProjectCopyFiles, RefusalsTable) {
    write("song.flp", flp(ev(1)));
    write("taken.flp", "mine");
    // The link leads to a file that is never made, so a copy written through it would create
    // made-later.flp, which is looked for at the end.
    ASSERT_EQ(::symlink(path("made-later.flp").c_str(), path("link.flp").c_str()), 0);
    struct Case {
        std::string source, target;
        int strip;
        std::string message;
    };
    // The missing source is tried with strip 0 and strip 1 because the two go different ways: one
    // fails as a copy, the other as a read, and each has its own message. Copying a file onto
    // itself is caught by the same check as any other existing target.
    const Case cases[] = {
        {"song.flp", path("x.flp"), 0, "only absolute .flp paths can be copied"},
        {path("song.flp"), "x.flp", 1, "only absolute .flp paths can be copied"},
        {path("song.flp"), path("x.flp.bak"), 0, "only absolute .flp paths can be copied"},
        {path("song.wav"), path("x.flp"), 0, "only absolute .flp paths can be copied"},
        {path("song.flp"), path("taken.flp"), 0, "the target exists (never overwritten): " + path("taken.flp")},
        {path("song.flp"), path("taken.flp"), 2, "the target exists (never overwritten): " + path("taken.flp")},
        {path("song.flp"), path("song.flp"), 1, "the target exists (never overwritten): " + path("song.flp")},
        // A link to nowhere is something at the path too.
        {path("song.flp"), path("link.flp"), 0, "the target exists (never overwritten): " + path("link.flp")},
        {path("song.flp"), path("link.flp"), 1, "the target exists (never overwritten): " + path("link.flp")},
        {path("missing.flp"), path("x.flp"), 0, "cannot copy " + path("missing.flp") + " to " + path("x.flp")},
        {path("missing.flp"), path("x.flp"), 1, "cannot read " + path("missing.flp")},
        {path("song.flp"), path("no-folder/x.flp"), 1, "cannot write " + path("no-folder/x.flp")},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(copy_project_file(c.source, c.target, c.strip, error), -1) << c.target;
        EXPECT_EQ(error, c.message);
    }
    EXPECT_EQ(read("taken.flp"), "mine");
    EXPECT_FALSE(exists("made-later.flp"));
    // Several rows share x.flp as their target; none of them may leave it behind.
    EXPECT_FALSE(exists("x.flp"));
}

// The create is exclusive by itself, so a file made after the copy's check is
// never written through: a link to nowhere stands for it.
TEST_F(ProjectCopyFiles, NewFilesAreCreatedExclusively) {
    ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("late.flp").c_str()), 0);
    write("source.flp", "abc");
    EXPECT_EQ(create_new_file(path("late.flp")), nullptr);
    EXPECT_FALSE(copy_file_to_new(path("source.flp"), path("late.flp")));
    EXPECT_FALSE(exists("elsewhere"));
    // The refusal must not remove what stands at the path either.
    EXPECT_TRUE(exists("late.flp"));
    std::FILE* f = create_new_file(path("fresh.flp"));
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // A file made by the same call a moment ago is refused like any other.
    EXPECT_EQ(create_new_file(path("fresh.flp")), nullptr);
}

TEST_F(ProjectCopyFiles, PathKinds) {
    write("file.flp", "x");
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(path("folder").c_str(), path("folder-link").c_str()), 0);
    ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
    const struct {
        const char* name;
        // Links are followed to tell a folder from a file, but one that leads nowhere counts as a
        // file and not as missing, since something does stand at that path.
        PathKind kind;
    } cases[] = {{"file.flp", PATH_FILE}, {"folder", PATH_FOLDER}, {"folder-link", PATH_FOLDER},
                 {"dangling", PATH_FILE}, {"nothing", PATH_MISSING}};
    for (const auto& c : cases) EXPECT_EQ(path_kind(path(c.name)), c.kind) << c.name;
    EXPECT_EQ(path_kind(""), PATH_MISSING);
}

TEST_F(ProjectCopyFiles, AFailedWriteLeavesNoTarget) {
    // 64 KiB of data against a limit of 4096 bytes, so the write fails after the target has been
    // created.
    write("big.flp", flp(ev(200, std::string(64 * 1024, 'b'))));
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. Ignored,
    // it lets the write itself fail with an error the copy can handle.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Only the soft limit is lowered, because a process without privileges could not raise the
    // hard one again.
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Results are kept and checked once the old limit is back, so the test's own output is not
    // written under the small one.
    std::string errors[2];
    int results[2];
    for (int strip = 0; strip < 2; ++strip)
        results[strip] = copy_project_file(path("big.flp"), path("out" + std::to_string(strip) + ".flp"), strip,
                                           errors[strip]);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(results[0], -1);
    EXPECT_EQ(errors[0], "cannot copy " + path("big.flp") + " to " + path("out0.flp"));
    EXPECT_EQ(results[1], -1);
    EXPECT_EQ(errors[1], "cannot write " + path("out1.flp"));
    EXPECT_FALSE(exists("out0.flp"));
    EXPECT_FALSE(exists("out1.flp"));
}
