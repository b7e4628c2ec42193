// Channels on simulated engine images: FL's string routines, the channels FL
// makes and the checks on them, in both of FL's layouts.
#include <unistd.h>

#include <fstream>

#include "devhost/engine/fst_file.h"
#include "engine_routines_support.h"

namespace {

class Channels : public EngineRoutines {
protected:
    void SetUp() override {
        // TMPDIR must be set once this returns, because the line below builds a std::string from
        // getenv's result and that must not be null.
        EngineRoutines::SetUp();
        // A folder of this process: the suite's tests run in parallel in one TMPDIR.
        dir = std::string(std::getenv("TMPDIR")) + "/channels-" + std::to_string(::getpid());
        ::mkdir(dir.c_str(), 0700);
        // A bare 16-byte header is enough for the simulated engine to make a channel from the
        // file.
        write(wav, "RIFF....WAVEfmt ");
        write(upper_wav, "RIFF....WAVEfmt ");
        write(wave, "RIFF....WAVEfmt ");
        write(fst, fst_file_bytes("Serum 2"));
        write(upper_fst, fst_file_bytes("Sytrus"));
        write(not_a_preset, "just text");
    }
    // The stream is a temporary, so the file is flushed and closed by the end of the statement and
    // can be read at once.
    void write(const std::string& name, const std::string& bytes) { std::ofstream(dir + "/" + name, std::ios::binary) << bytes; }
    std::string path(const std::string& name) { return dir + "/" + name; }

    std::string dir, error;
    const std::string wav = "kick.wav", upper_wav = "SNARE.WAV", wave = "hat.wave", fst = "lead.fst",
                      upper_fst = "pad.FST", not_a_preset = "text.fst";
};

TEST_F(Channels, AudioAndSamplerChannelsInBothLayouts) {
    for (int version : {25, 26}) {
        EngineImageOptions options;
        options.version = version;
        build(options);
        // Counted after the build and compared at the end of the round, so strings that the image
        // itself holds do not matter.
        long strings = engine_fl_strings_alive();
        int audio = create_audio_channel(path(wav), error);
        ASSERT_EQ(audio, 0) << error;
        int sampler = create_sampler_channel(path(upper_wav), error);
        ASSERT_EQ(sampler, 1) << version << ": " << error;
        std::vector<EngineChannel> made = engine_channels();
        ASSERT_EQ(made.size(), 2u);
        // The engine's type numbers: 4 is an audio channel, 0 a Sampler, and 2 a plugin channel
        // made from a preset.
        EXPECT_EQ(made[0].type, 4);
        EXPECT_EQ(made[0].sample, path(wav));
        EXPECT_EQ(made[1].type, 0);
        EXPECT_EQ(made[1].sample, path(upper_wav));
        // The flags found in the image are 3, and the Sampler's bit is 0x20: 0x03 | 0x20 = 0x23.
        EXPECT_EQ(engine_sampler_load_flags(), 0x23) << "the located flags with the Sampler's bit";
        EXPECT_EQ(engine_fl_strings_alive(), strings) << "every FL string released in its call";
    }
}

TEST_F(Channels, PathsCheckedOnDiskBeforeFl) {
    build();
    // The three create functions share one signature, so a function pointer lets one table cover
    // them.
    struct Case {
        const char* what;
        int (*make)(const std::string&, std::string&);
        std::string path;
        std::string error;  // "" when FL makes the channel
    };
    // The checks differ by kind. An audio channel only needs the path to exist, so a folder
    // passes, while the Sampler and preset calls want a file. Endings are matched without regard
    // to case, but .wave is not taken for .wav.
    const Case cases[] = {
        {"audio: a folder passes the existence test", create_audio_channel, dir, ""},
        {"audio: missing", create_audio_channel, path("none.wav"), "sample not found: " + path("none.wav")},
        {"sampler: a folder", create_sampler_channel, dir, "sample not found: " + dir},
        {"sampler: .wave", create_sampler_channel, path(wave),
         "unsupported sample type (use .wav, .flac, .aif(f), .ogg or .mp3): " + path(wave)},
        {"preset: .FST", create_channel_from_preset, path(upper_fst), ""},
        {"preset: missing", create_channel_from_preset, path("none.fst"),
         "plugin preset not found (need an existing .fst): " + path("none.fst")},
        {"preset: a folder", create_channel_from_preset, dir, "plugin preset not found (need an existing .fst): " + dir},
        {"preset: not a preset", create_channel_from_preset, path(not_a_preset),
         "FL did not create a channel for " + path(not_a_preset)},
    };
    for (const Case& c : cases) {
        uint64_t mark = log_mark();
        std::string e;
        int index = c.make(c.path, e);
        EXPECT_EQ(index >= 0, c.error.empty()) << c.what << ": " << e;
        EXPECT_EQ(e, c.error) << c.what;
        // The file that is not a preset passes the path checks, so FL is called and then makes
        // nothing; that row is left out. In the others FL is called exactly when no error is
        // expected, which shows that a bad path is refused before FL sees it.
        if (c.error.rfind("FL did not", 0) != 0) {
            EXPECT_EQ(logged_since(mark, "-> FL internal: ").empty(), !c.error.empty()) << c.what;
        }
    }
    std::vector<EngineChannel> made = engine_channels();
    // Two rows succeed: the folder as audio and then pad.FST. The second channel's plugin name
    // comes from the preset bytes written in SetUp.
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[1].type, 2);
    EXPECT_EQ(made[1].plugin, "Sytrus");
}

TEST_F(Channels, NoFlStringLeftAliveAfterAFailure) {
    build();
    long strings = engine_fl_strings_alive();
    // This failure happens after FL was called, so the strings made for the call must be released
    // on the error path too. The missing sample further down fails at the path check instead.
    EXPECT_EQ(create_channel_from_preset(path(not_a_preset), error), -1);
    EXPECT_EQ(engine_fl_strings_alive(), strings);
    ASSERT_EQ(create_sampler_channel(path(wav), error), 0) << error;
    EXPECT_EQ(create_audio_channel(path("gone.wav"), error), -1);
    EXPECT_EQ(engine_fl_strings_alive(), strings);
}

TEST_F(Channels, SamplerObjectsChecked) {
    struct Case {
        const char* omit;
        std::string error;
    };
    // Each omitted part makes the engine build a channel object that fails one check. The call
    // must then return -1 even though FL did create something.
    const Case cases[] = {
        {"sampler.index_field", "unexpected channel object layout (index fields disagree)"},
        {"sampler.type", "FL created a channel of type 2 instead of a Sampler (channel 0)"},
    };
    for (const Case& c : cases) {
        EngineImageOptions options;
        options.omit = {c.omit};
        build(options);
        EXPECT_EQ(create_sampler_channel(path(wav), error), -1) << c.omit;
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(Channels, ChannelLimit) {
    build();
    // Counts successes up to the first refusal, so afterwards error holds the text of the call
    // that hit the limit: 999 channels are made and the next one fails.
    int made = 0;
    while (create_sampler_channel(path(wav), error) >= 0) ++made;
    EXPECT_EQ(made, 999);
    EXPECT_EQ(error, "FL did not create the channel (channel limit reached?)");
    long strings = engine_fl_strings_alive();
    EXPECT_EQ(create_audio_channel(path(wav), error), -1);
    EXPECT_EQ(error, "FL did not create the channel (channel limit reached?)");
    EXPECT_EQ(engine_fl_strings_alive(), strings) << "the preset name's string is released when FL makes nothing";
}

TEST_F(Channels, UnrecognisedBuilds) {
    // spoil changes the options before the image is built, and poke_image writes into the finished
    // image. Both are plain function pointers, so the lambdas in the table cannot capture
    // anything.
    struct Case {
        const char* what;
        void (*spoil)(EngineImageOptions&);
        void (*poke_image)();
        bool audio_works;
        std::string sampler_error;
    };
    const std::string sampler_missing = "FL's sampler channel routines were not found (FL version changed?)";
    const std::string audio_missing = "FL's audio clip routines were not found (FL version changed?)";
    const Case cases[] = {
        {"no Sampler site", [](EngineImageOptions& o) { o.omit = {"sampler.site"}; }, [] {}, true, sampler_missing},
        {"both Sampler layouts", [](EngineImageOptions& o) {
             // Adds a second Sampler site beside the normal one. Two matches leave no way to tell
             // which is right, so the lookup has to report the routines as missing instead of
             // picking one.
             o.extra = [](ImageBuilder& b) {
                 place_engine_sampler_site(b, true, "sampler.site.twin");
             };
         }, [] {}, true, sampler_missing},
        {"Sampler flags not 3", [](EngineImageOptions&) {}, [] { poke<uint16_t>(label("sampler.flags"), 7); }, true,
         sampler_missing},
        {"preset text not FL's", [](EngineImageOptions&) {}, [] { poke<char16_t>(label("text.audio_track"), u'X'); },
         false, audio_missing},
    };
    for (const Case& c : cases) {
        EngineImageOptions options;
        c.spoil(options);
        build(options);
        ::mprotect(reinterpret_cast<void*>(label("text.audio_track") & ~uintptr_t(4095)), 4096, PROT_READ | PROT_WRITE);
        // mprotect needs an address at the start of a page, so the mask above clears the low 12
        // bits: 0x12345678 becomes 0x12345000. The protection has just changed, so the known
        // memory regions are read again before the image is poked.
        refresh_memory_regions();
        c.poke_image();
        int audio = create_audio_channel(path(wav), error);
        EXPECT_EQ(audio >= 0, c.audio_works) << c.what << ": " << error;
        EXPECT_EQ(create_sampler_channel(path(wav), error), -1) << c.what;
        // Trouble with the Sampler alone leaves audio channels working. The reverse does not hold:
        // when the audio routines are not recognised, the Sampler call fails as well, with the
        // audio message.
        EXPECT_EQ(error, c.sampler_error) << c.what;
    }
}

TEST_F(Channels, DeleteByIndex) {
    build();
    ASSERT_EQ(create_sampler_channel(path(wav), error), 0) << error;
    ASSERT_EQ(create_audio_channel(path(wav), error), 1) << error;
    uint64_t mark = log_mark();
    EXPECT_FALSE(delete_channel(-3, error));
    EXPECT_EQ(error, "no channel -3");
    EXPECT_TRUE(logged_since(mark, "-> FL internal").empty()) << "FL is not called for a negative index";
    ASSERT_TRUE(delete_channel(0, error)) << error;
    std::vector<EngineChannel> left = engine_channels();
    // The Sampler at index 0 is gone and the audio channel has moved down into its place.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].type, 4);
    // A true result only says that FL was called, not that a channel was removed.
    EXPECT_TRUE(delete_channel(7, error)) << "no upper bound is checked here: FL ignores it";
    EXPECT_EQ(engine_channels().size(), 1u);
}

}  // namespace
