// Newtone in a mixer slot over the simulated engine and Newtone's two module
// images: every routine is really called.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>

#include "devhost/engine/engine_image.h"
#include "devhost/engine/newtone_sim.h"
#include "engine/fault_guard.h"
#include "engine_test_support.h"
#include "plugins/newtone.h"
#include "plugins/plugin_lookup.h"

namespace {

// Newtone sits in TRACK and SLOT, while OTHER_TRACK holds a different plugin in slot 0 and nothing
// in slot 1. The expected messages below spell out "mixer track 4" and "mixer track 3 slot 2", so
// a change here must be made there too.
constexpr int TRACK = 3, SLOT = 2, OTHER_TRACK = 4;

// Each test starts here, and loops call it again for each case, because a label disabled by a
// caught fault would otherwise stay disabled for the next one. The image is built before the slots
// are filled. A failed ASSERT leaves only this function, not the test that called it.
void fresh(const NewtoneScript& script = {}) {
    use_private_temp_folder();
    std::string error;
    ASSERT_TRUE(build_engine_image(EngineImageOptions{}, error)) << error;
    forget_plugin_lookups();
    forget_disabled_labels();
    engine_newtone_reset();
    engine_newtone_script(script);
    engine_set_slot_plugin(TRACK, SLOT, "Newtone");
    engine_set_slot_plugin(OTHER_TRACK, 0, "Fruity Limiter");
}

// Packs one section as a 4-byte tag, an 8-byte data length and the data, in host byte order.
// section(1, "x") is therefore 13 bytes long, 12 of them header.
std::string section(uint32_t tag, const std::string& data) {
    uint64_t n = data.size();
    std::string out(reinterpret_cast<const char*>(&tag), 4);
    out.append(reinterpret_cast<const char*>(&n), 8);
    return out + data;
}

// Puts the 4-byte version before the sections. The sections are taken as they are, so tests can
// pass damaged ones.
std::string state_of(const std::string& sections, uint32_t version = 0) {
    return std::string(reinterpret_cast<const char*>(&version), 4) + sections;
}

// Expects the call itself to succeed. An error that the engine reports inside its XML still counts
// as success and comes back in the reply.
std::string command(const std::string& xml) {
    std::string reply, error;
    EXPECT_TRUE(newtone_engine_command(TRACK, SLOT, xml, reply, error)) << error;
    return reply;
}

std::string failure_of_state(const std::string& bytes) {
    std::string error;
    EXPECT_FALSE(load_newtone_state(TRACK, SLOT, bytes, error));
    return error;
}

TEST(Newtone, RefusalsNameTheTargetOrTheLayout) {
    fresh();
    std::string header(12, '\0');
    // This is 2^64 - 5. In the state below the data would start at offset 16, and 16 plus this
    // length wraps to 11, which is less than the 20-byte blob. A bounds check that adds offset and
    // length would accept it.
    uint64_t one = 1, huge = ~uint64_t(0) - 4;
    std::memcpy(header.data() + 4, &one, 8);
    std::string huge_header(12, '\0');
    std::memcpy(huge_header.data() + 4, &huge, 8);
    struct Case {
        const char* what;
        std::string bytes, error;
    };
    // The rows go from a blob too short for the version to one whose first section is whole. In
    // the last row a valid 13-byte section is followed by 5 of the 12 header bytes, so the error
    // must come from the second pass over the sections.
    const Case states[] = {
        {"3 bytes", std::string(3, '\0'), "not a Newtone state (u32 version 0 + sections expected)"},
        {"version 1", state_of("", 1), "not a Newtone state (u32 version 0 + sections expected)"},
        {"one header stating 1 byte", state_of(header), "Newtone state: section overruns the blob"},
        {"a length near 2^64", state_of(huge_header + "abcd"), "Newtone state: section overruns the blob"},
        {"a cut header", state_of(section(1, "x") + std::string(5, '\0')), "Newtone state: truncated section header"},
    };
    for (const Case& c : states) EXPECT_EQ(failure_of_state(c.bytes), c.error) << c.what;
    // Refused before Newtone is touched.
    EXPECT_EQ(engine_newtone_calls().loads, 0);

    struct Target {
        int track, slot;
        std::string error;
    };
    // Slots -1 and 10 lie just outside the range 0..9. The last two rows are valid places, so they
    // get past the range check and fail on what the slot holds.
    const Target targets[] = {
        {TRACK, -1, "Newtone is a mixer effect: give a mixer track and slot 0..9"},
        {TRACK, 10, "Newtone is a mixer effect: give a mixer track and slot 0..9"},
        {-1, 0, "Newtone is a mixer effect: give a mixer track and slot 0..9"},
        {OTHER_TRACK, 0, "mixer track 4 slot 0 does not hold Newtone (TFruityPlugin)"},
        {OTHER_TRACK, 1, "mixer track 4 slot 1 has no plugin"},
    };
    for (const Target& t : targets) {
        std::string bytes, error;
        EXPECT_FALSE(save_newtone_state(t.track, t.slot, bytes, error));
        EXPECT_EQ(error, t.error) << t.track << " " << t.slot;
    }
}

// This helper and the next two change only the fields they set and leave the rest of the script at
// its defaults, so each case breaks one thing.
NewtoneScript engine_script(const char* engine) {
    NewtoneScript s;
    s.engine = engine;
    return s;
}

NewtoneScript chunk_script(const char* chunk) {
    NewtoneScript s;
    s.bad_chunk = chunk;
    return s;
}

NewtoneScript fault_script(bool dispatcher, bool load) {
    NewtoneScript s;
    s.dispatcher_faults = dispatcher;
    s.load_faults = load;
    return s;
}

TEST(Newtone, EngineRefusals) {
    struct Case {
        NewtoneScript script;
        std::string error;
    };
    // The first four rows stop the command at the engine itself. The last three reach it and spoil
    // the chunk it returns, where a wrong magic and a wrong length share one message.
    const Case cases[] = {
        {engine_script("missing"), "Newtone's engine is not loaded"},
        {engine_script("not-ready"), "Newtone's engine is not ready"},
        {engine_script("bad-magic"), "Newtone engine AEffect not found"},
        {engine_script("foreign-dispatcher"), "unexpected Newtone engine dispatcher"},
        {chunk_script("short"), "the engine returned no chunk"},
        {chunk_script("magic"), "unexpected engine chunk (not JUCE VC2! XML)"},
        {chunk_script("length"), "unexpected engine chunk (not JUCE VC2! XML)"},
    };
    for (const Case& c : cases) {
        fresh(c.script);
        std::string reply, error;
        EXPECT_FALSE(newtone_engine_command(TRACK, SLOT, "", reply, error));
        EXPECT_EQ(error, c.error) << c.script.engine << c.script.bad_chunk;
    }
    fresh();
    std::string reply, error;
    // The count of 5 keeps the NUL in the string. Without it the constructor would stop at the NUL
    // and send a plain <A/>.
    EXPECT_FALSE(newtone_engine_command(TRACK, SLOT, std::string("<A/>\0", 5), reply, error));
    EXPECT_EQ(error, "command too long or contains NUL");
}

TEST(Newtone, CommandsTravelAsVc2ChunksAndTheEngineAnswersThem) {
    fresh();
    // Only lines logged after this mark are counted, so the setup cannot add to the single
    // effGetChunk line expected below.
    uint64_t mark = log_mark();
    std::string project = command("");
    EXPECT_NE(project.find("<NewtoneProject"), std::string::npos) << project;
    EXPECT_EQ(engine_newtone_calls().set_chunks, 0);  // an empty command sends nothing
    EXPECT_EQ(logged_since(mark, "Newtone engine effGetChunk on mixer track 3 slot 2").size(), 1u);

    EXPECT_NE(command("<Cmd/>").find("<Error command=\"Cmd\">unknown command</Error>"), std::string::npos);
    // The declaration goes directly before the element; the header states the XML length.
    EXPECT_EQ(engine_newtone_calls().last_command, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Cmd/>");
    EXPECT_NE(command("<AddNote start=\"1\" length=\"0.5\" pitch=\"64\"/>").find("notes=\"1\""), std::string::npos);
    EXPECT_NE(command("<SetCorrection amount=\"0.8\"/>").find("correction=\"0.8\""), std::string::npos);
    // Malformed XML is answered by the engine like an unknown command. The project read next must
    // still hold the note and the correction set before it.
    EXPECT_NE(command("<AddNote").find("<Error>malformed XML"), std::string::npos);
    std::string now = command("");
    EXPECT_NE(now.find("correction=\"0.8\""), std::string::npos) << now;
    EXPECT_NE(now.find("<Note start=\"1\" length=\"0.5\" pitch=\"64\"/>"), std::string::npos) << now;
    EXPECT_EQ(now.back(), '>');  // trailing NULs are gone
}

TEST(Newtone, StateRoundTripAndFileLoad) {
    fresh();
    command("<AddNote start=\"2\" length=\"1\" pitch=\"60\"/>");
    // The process id in the name keeps test processes that share a folder from using the same
    // file.
    const std::string file = std::string(std::getenv("TMPDIR")) + "/" + std::to_string(::getpid()) + "-take.wav";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Newtone is asked to load it.
    std::ofstream(file) << "RIFF";
    int64_t result = -1;
    std::string error;
    ASSERT_TRUE(load_newtone_file(TRACK, SLOT, file, result, error)) << error;
    EXPECT_EQ(result, 1);
    EXPECT_EQ(engine_newtone_calls().loaded_files.back(), file);

    std::string saved;
    ASSERT_TRUE(save_newtone_state(TRACK, SLOT, saved, error)) << error;
    ASSERT_TRUE(check_newtone_state(saved, error)) << error;
    // The notes are cleared between save and load, so the note found afterwards can only have come
    // from the saved state.
    command("<ClearNotes/>");
    EXPECT_EQ(command("").find("<Note"), std::string::npos);
    ASSERT_TRUE(load_newtone_state(TRACK, SLOT, saved, error)) << error;
    std::string back = command("");
    EXPECT_NE(back.find("<Note start=\"2\""), std::string::npos) << back;
    EXPECT_NE(back.find(file), std::string::npos) << back;
    EXPECT_EQ(engine_newtone_calls().last_loaded, saved);

    struct PathCase {
        std::string path, error;
    };
    // The byte FF cannot occur in valid UTF-8. The last path exists but is a folder, and it gets
    // the same answer as a missing file.
    const PathCase paths[] = {
        {"", "path is empty or too long"},
        {std::string(32001, 'a'), "path is empty or too long"},
        {"/tmp/\xff.wav", "path is not valid UTF-8"},
        {file + ".missing", "no such file: " + file + ".missing"},
        {std::getenv("TMPDIR"), std::string("no such file: ") + std::getenv("TMPDIR")},
    };
    for (const PathCase& p : paths) {
        EXPECT_FALSE(load_newtone_file(TRACK, SLOT, p.path, result, error));
        EXPECT_EQ(error, p.error);
    }
    ::unlink(file.c_str());
}

TEST(Newtone, FaultsAreCaughtAndTheLockIsReleased) {
    // Only the load faults here, so the save can still supply valid bytes to load.
    fresh(fault_script(false, true));
    std::string saved, error;
    ASSERT_TRUE(save_newtone_state(TRACK, SLOT, saved, error)) << error;
    // The counts are copied before and after the load and compared by difference, which leaves out
    // any locking done by the save. One lock and one unlock show that the fault did not leave the
    // lock held.
    EnginePluginStateCalls before = engine_plugin_state_calls();
    EXPECT_FALSE(load_newtone_state(TRACK, SLOT, saved, error));
    EXPECT_NE(error.find("newtone state load"), std::string::npos) << error;
    EnginePluginStateCalls after = engine_plugin_state_calls();
    EXPECT_EQ(after.locks - before.locks, 1);
    EXPECT_EQ(after.unlocks - before.unlocks, 1);

    fresh(fault_script(true, false));
    std::string reply;
    EXPECT_FALSE(newtone_engine_command(TRACK, SLOT, "", reply, error));
    EXPECT_NE(disabled_labels_text().find("newtone engine getChunk"), std::string::npos);
    // The first call faulted and disabled its label. This one is refused because of that, and its
    // error says so.
    EXPECT_FALSE(newtone_engine_command(TRACK, SLOT, "", reply, error));
    EXPECT_NE(error.find("disabled"), std::string::npos) << error;
}

}  // namespace
