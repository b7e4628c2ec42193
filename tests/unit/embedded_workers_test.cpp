// The worker texts the build embeds: joined folders present, pure ASCII, pins written in.
#include <gtest/gtest.h>

#include <string>

#include "texts/embedded_texts.h"

namespace {

TEST(EmbeddedWorkers, EveryWorkerTextIsAsciiWithItsSettingsWritten) {
    struct Case {
        const char* name;
        const char* holds;
    };
    const Case cases[] = {
        {"separator_worker", "def load_stem_pack("},
        {"separator_worker", "def main(argv=None):"},
        {"genre_detect", "def classify("},
        {"sample_match", "def match_drums("},
        {"vocalgen_worker", "def generate("},
    };
    for (const Case& c : cases) {
        const EmbeddedText* t = find_embedded_text(c.name, TEXT_KIND_WORKER);
        ASSERT_NE(t, nullptr) << c.name;
        std::string text = embedded_text_string(*t);
        EXPECT_NE(text.find(c.holds), std::string::npos) << c.name << " lacks " << c.holds;
        for (unsigned char ch : text) ASSERT_LT(ch, 0x80) << c.name << " is not pure ASCII";
        // Every build setting is written in; an unset one becomes empty, never a placeholder.
        EXPECT_EQ(text.find("@PLIVETFL_"), std::string::npos) << c.name;
    }
    std::string vocal = embedded_text_string(*find_embedded_text("vocalgen_worker", TEXT_KIND_WORKER));
    EXPECT_NE(vocal.find("MODEL_REPO = \"plivetfl-sim/Ace-Step1.5\""), std::string::npos);
    std::string genre = embedded_text_string(*find_embedded_text("genre_detect", TEXT_KIND_WORKER));
    EXPECT_NE(genre.find("CHECKPOINT_REPO = \"plivetfl-sim/music_audioset_epoch_15_esc_90.14\""), std::string::npos);
}

}  // namespace
