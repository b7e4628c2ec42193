// Playlist clips on simulated engine images: FL's object checked before any
// argument, the records FL's routines get, and the clips they leave.
#include "engine_routines_support.h"

namespace {

// Items from 0x5000 up are patterns, and lower numbers are channels that hold audio clips.
constexpr int PATTERN_1 = 0x5001;

class Playlist : public EngineRoutines {
protected:
    // Tests read and spoil the object through fixed offsets: the routine table pointer at 0, the
    // clip array at 8, the stride at 16 and the clip count at 20.
    uintptr_t object() { return label("playlist.object"); }
    void add_audio_channel() {
        // An audio-clip channel for audio items to play, made the way FL makes one.
        std::string error;
        ASSERT_GE(create_audio_channel("/", error), 0) << error;
    }
    // Returns the new clip's index, or -1 with the reason in error. A start or end of -1 means not
    // given. The error is cleared first so that an old message cannot satisfy a later check.
    int add(int item, int position, int length, int track, double start = -1, double end = -1) {
        error.clear();
        return playlist_add_clip(item, position, length, track, start, end, error);
    }
    std::string error;
};

TEST_F(Playlist, LayoutIsCheckedBeforeTheArguments) {
    struct Case {
        const char* what;
        void (*spoil)(uintptr_t playlist);
        std::string expected;
    };
    // Each row spoils one field of a freshly built image. The clip count fails with the stride
    // message even though the stride is still 80. Moving the table pointer by 8 makes each routine
    // be read from the entry after its own.
    const Case cases[] = {
        {"stride 96", [](uintptr_t p) { poke<uint32_t>(p + 16, 96); }, "unexpected playlist layout (stride 96)"},
        {"a million and one clips", [](uintptr_t p) { poke<uint32_t>(p + 20, 1000001); },
         "unexpected playlist layout (stride 80)"},
        {"clips but no array", [](uintptr_t p) { poke<uint32_t>(p + 20, 3); }, "unexpected playlist layout (clip array not readable)"},
        {"Pack not code", [](uintptr_t p) { poke<uint64_t>(p, peek<uint64_t>(p) + 8); }, "unexpected playlist object layout"},
        {"no song", [](uintptr_t) { poke<uint64_t>(label("song.object") + 20, 0); }, "no song loaded"},
    };
    for (const Case& c : cases) {
        build();
        c.spoil(object());
        EXPECT_EQ(add(PATTERN_1, -5, 0, 0), -1) << c.what;  // every argument is wrong as well
        EXPECT_EQ(error, c.expected) << c.what;
        // Listing makes the same checks and gives no clips, rather than walking an array that the
        // spoiled fields describe wrongly.
        EXPECT_TRUE(playlist_clips().empty()) << c.what;
    }
}

TEST_F(Playlist, ArgumentLimits) {
    build();
    struct Case {
        int item, position, length, track;
        bool valid;
    };
    // Tracks run from 1 to 500, positions start at 0 and lengths at 1. An item must fit in 16
    // bits, because it is stored in the upper half of a 32-bit word, where 65536 would be cut to 0
    // and look like item 0.
    const Case cases[] = {
        {PATTERN_1, 0, 96, 0, false},   {PATTERN_1, 0, 96, 501, false}, {PATTERN_1, -1, 96, 1, false},
        {PATTERN_1, 0, 0, 1, false},    {65536, 0, 96, 1, false},       {-1, 0, 96, 1, false},
        {PATTERN_1, 0, 1, 500, true},   {PATTERN_1, 0, 96, 1, true},
    };
    for (const Case& c : cases) {
        // The image is built once for all rows, so accepted clips pile up and only the sign of the
        // index is checked.
        int index = add(c.item, c.position, c.length, c.track);
        EXPECT_EQ(index >= 0, c.valid) << c.item << " " << c.position << " " << c.length << " " << c.track;
        if (!c.valid) {
            EXPECT_EQ(error, "invalid clip arguments");
        }
    }
}

TEST_F(Playlist, AudioClipOffsetsReachFlAsDoubles) {
    struct Case {
        double start, end;
        double got_start, got_end;
    };
    // A missing start becomes 0 and a missing end becomes the clip's length, here 384. Each is
    // filled in separately, so {7, -1} arrives as 7 and 384.
    const Case cases[] = {{-1, -1, 0.0, 384.0}, {12.5, 200.25, 12.5, 200.25}, {-1, 100, 0.0, 100.0}, {7, -1, 7.0, 384.0}};
    for (const Case& c : cases) {
        build();
        // Item 0 needs an audio channel 0 to play, and without one FL refuses the clip.
        add_audio_channel();
        ASSERT_EQ(add(0, 96, 384, 3, c.start, c.end), 0) << error;
        EnginePlaylistCalls& calls = engine_playlist_calls();
        EXPECT_EQ(calls.offsets, 1);
        EXPECT_EQ(calls.offsets_start, c.got_start);
        EXPECT_EQ(calls.offsets_end, c.got_end);
        uintptr_t record = peek<uint64_t>(object() + 8);
        EXPECT_EQ(peek<double>(record + 64), 1.0);
        EXPECT_EQ(peek<uint32_t>(record + 4), 0x5000u);  // item 0 over the add marker
    }
}

TEST_F(Playlist, PatternItemsFromExactly0x5000) {
    build();
    // This is the lowest pattern number. It must not call the offset routine, so the eight bytes
    // at 24 stay all ones and the double at 64 stays 0, where an audio clip has 1.
    ASSERT_EQ(add(0x5000, 0, 96, 2), 0) << error;
    EXPECT_EQ(engine_playlist_calls().offsets, 0);
    uintptr_t record = peek<uint64_t>(object() + 8);
    EXPECT_EQ(peek<int64_t>(record + 24), -1);
    EXPECT_EQ(peek<double>(record + 64), 0.0);
}

TEST_F(Playlist, ClipsAddedListedAndRemovedInBothStrides) {
    // The two versions differ in the size of a clip record, 80 or 88 bytes. A fixed stride would
    // misread the second and later clips in one of them.
    for (int version : {25, 26}) {
        EngineImageOptions options;
        options.version = version;
        build(options);
        EXPECT_TRUE(playlist_clips().empty());
        add_audio_channel();
        ASSERT_EQ(add(PATTERN_1, 0, 384, 1), 0) << error;
        ASSERT_EQ(add(0, 384, 192, 500), 1) << error;
        ASSERT_EQ(add(0x5000 + 7, 768, 96, 250), 2) << error;
        EXPECT_EQ(peek<uint32_t>(object() + 16), version == 26 ? 88u : 80u);
        std::vector<PlaylistClip> clips = playlist_clips();
        ASSERT_EQ(clips.size(), 3u);
        EXPECT_EQ(clips[1].index, 1);
        EXPECT_EQ(clips[1].position, 384);
        EXPECT_EQ(clips[1].item_word, 0x5000u);
        EXPECT_EQ(clips[1].length, 192);
        EXPECT_EQ(clips[1].track, 500);
        // The item is shifted up 16 bits over the marker 0x5000, so item 0x5007 gives 0x50075000.
        // Item 0 leaves just the marker.
        EXPECT_EQ(clips[2].item_word, 0x50075000u);
        EXPECT_EQ(clips[2].track, 250);

        // With three clips, index 3 is the first one out of range.
        EXPECT_FALSE(playlist_remove_clip(3, error));
        EXPECT_EQ(error, "clip index out of range");
        EXPECT_FALSE(playlist_remove_clip(-1, error));
        ASSERT_TRUE(playlist_remove_clip(1, error)) << error;
        clips = playlist_clips();
        ASSERT_EQ(clips.size(), 2u);
        EXPECT_EQ(clips[0].item_word, 0x50015000u);
        EXPECT_EQ(clips[1].item_word, 0x50075000u);
        // The clip that was at index 2 has moved down to 1. Indexes held from before a removal no
        // longer fit, so the list has to be read again.
        EXPECT_EQ(clips[1].index, 1);
    }
}

TEST_F(Playlist, ANegativeIndexFromFlIsAFailure) {
    build();
    uint64_t mark = log_mark();
    EXPECT_EQ(add(0, 0, 96, 1), -1);  // no audio-clip channel 0: FL refuses the clip
    EXPECT_EQ(error, "FL did not add the clip");
    // The logged call shows that FL's routine was reached and gave the failure itself, so this was
    // not an argument check.
    EXPECT_EQ(logged_since(mark, "-> FL internal: playlist Add").size(), 1u);
    EXPECT_TRUE(playlist_clips().empty());
}

TEST_F(Playlist, RepaintSequence) {
    build();
    refresh_playlist();
    // This is a reference, so the later checks see the counts grow without fetching them again.
    EnginePlaylistCalls& calls = engine_playlist_calls();
    EXPECT_EQ(calls.refreshes, 1);
    EXPECT_EQ(calls.redraws, 1);
    EXPECT_EQ(calls.last_redraw, 7);
    EXPECT_EQ(calls.window_updates, 1);
    EXPECT_TRUE(playlist_window_available());
    poke<uint64_t>(label("playlist.window.holder"), 0);  // FL's playlist window closed
    EXPECT_FALSE(playlist_window_available());
    refresh_playlist();
    // With the window gone the playlist is still refreshed, and only the window update is left
    // out.
    EXPECT_EQ(calls.refreshes, 2);
    EXPECT_EQ(calls.window_updates, 1);
}

TEST_F(Playlist, MissingRoutines) {
    EngineImageOptions no_site;
    no_site.omit = {"playlist.refresh_site"};
    build(no_site);
    EXPECT_EQ(add(PATTERN_1, 0, 96, 1), -1);
    EXPECT_EQ(error, "FL's playlist routines were not found (FL version changed?)");

    EngineImageOptions no_offsets;
    no_offsets.omit = {"clip.offsets"};
    build(no_offsets);
    add_audio_channel();
    EXPECT_EQ(add(0, 0, 96, 1), -1);
    EXPECT_EQ(error, "FL's audio clip offset routine was not found (FL version changed?)");
    // Index 0 shows that the audio clip refused just above left nothing in the playlist. Patterns
    // need no offset routine, so they still work.
    EXPECT_EQ(add(PATTERN_1, 0, 96, 1), 0) << error;
}

TEST_F(Playlist, GetterFoundByItsOwnBytesWhenTheSiteHasNoCall) {
    EngineImageOptions options;
    options.omit = {"playlist.getter_call"};
    build(options);
    ASSERT_EQ(add(PATTERN_1, 0, 96, 1), 0) << error;
    EXPECT_EQ(playlist_clips().size(), 1u);

    // The getter is normally reached through the call at the site, and without that call by its
    // own bytes. With both gone there is no third way, so the add is refused.
    options.omit.insert("song.getter");  // and no getter of that shape either
    build(options);
    EXPECT_EQ(add(PATTERN_1, 0, 96, 1), -1);
    EXPECT_EQ(error, "FL's playlist routines were not found (FL version changed?)");
}

}  // namespace

namespace {

TEST_F(Playlist, AFaultInsideFlsAddDisablesItForTheProcess) {
    EngineImageOptions options;
    options.extra = [](ImageBuilder& b) {
        place(b, IMAGE_CODE, "faulting.add", "31 C0 48 8B 00 C3");  // xor eax, eax; mov rax, [rax]; ret
    };
    build(options);
    // The object begins with a pointer to its routine table, and Add is the entry at offset 8. The
    // table's page is made writable first, since the write below could otherwise fault in the test
    // itself.
    uintptr_t table = peek<uint64_t>(object());
    ::mprotect(reinterpret_cast<void*>(table & ~uintptr_t(4095)), 4096, PROT_READ | PROT_WRITE);
    poke<uint64_t>(table + 8, label("faulting.add"));
    // The memory regions are read again because the page's protection has just changed.
    refresh_memory_regions();
    uint64_t mark = log_mark();
    EXPECT_EQ(add(PATTERN_1, 0, 96, 1), -1);
    // Only the start of the message is compared, because the fault address that follows differs
    // between runs.
    EXPECT_EQ(error.rfind("FL fault caught in playlist Add at ", 0), 0u) << error;
    EXPECT_EQ(logged_since(mark, "CRASH PREVENTED: ").size(), 1u);
    // The faulty routine is still in the table, but this call is turned away before reaching it,
    // so the message differs from the first.
    EXPECT_EQ(add(PATTERN_1, 0, 96, 1), -1);
    EXPECT_EQ(error, "playlist Add is disabled after a fault earlier this session; save your work and restart FL to use it again");
    EXPECT_TRUE(playlist_clips().empty());
}

}  // namespace
