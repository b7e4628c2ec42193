// Under AddressSanitizer: FL's record routines write whole records of the
// playlist's stride, so a record buffer smaller than the stride is caught.
#include <gtest/gtest.h>

#include "devhost/engine/engine_image.h"
#include "engine/fl_call.h"
#include "engine/playlist_clips.h"

namespace {

using InitRecordFn = void(FL_CALL*)(void* playlist, void* record);

TEST(ClipRecordUnderAsan, ARecordSmallerThanTheStrideIsCaught) {
    EngineImageOptions fl_2026;
    fl_2026.version = 26;  // 88-byte records
    std::string error;
    ASSERT_TRUE(build_engine_image(fl_2026, error)) << error;
    auto init = reinterpret_cast<InitRecordFn>(engine_image_address("playlist.init_record"));
    void* playlist = reinterpret_cast<void*>(engine_image_address("playlist.object"));
    auto* small = new uint8_t[80];
    EXPECT_DEATH(init(playlist, small), "heap-buffer-overflow");
    delete[] small;
    auto* enough = new uint8_t[CLIP_RECORD_BYTES];
    init(playlist, enough);
    delete[] enough;
}

}  // namespace
