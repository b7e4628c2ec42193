/*
 * Publishes small texts in the status store and checks how they are read back as rows of
 * tab-separated cells, then as component rows keyed by id. Each status_set replaces the text under
 * its name, so a test must publish before it reads. The text helpers are also tested alone,
 * without the store.
 */
#include <gtest/gtest.h>

#include "core/status_store.h"
#include "window/panel_reading.h"

namespace {

TEST(PanelReading, RowsAndFields) {
    struct Case {
        const char* name;
        std::string panel;
        RowTable rows;
    };
    // Blank lines give no row, but empty fields within a line are kept, so later cells stay in
    // their columns. In "a\r\r\nb" one CR goes with the line end and the other stays in the cell.
    const Case cases[] = {
        {"CR LF lines and a blank line", "a\tb\r\n\r\nc", {{"a", "b"}, {"c"}}},
        {"empty fields count", "job\t\tx\n", {{"job", "", "x"}}},
        {"only blank lines", "\n\r\n\n", {}},
        {"missing panel", "", {}},
        {"only one CR is dropped", "a\r\r\nb", {{"a\r"}, {"b"}}},
        {"a trailing tab makes an empty field", "a\t", {{"a", ""}}},
    };
    for (const Case& c : cases) {
        status_set("panel_test", c.panel);
        EXPECT_EQ(panel_rows("panel_test"), c.rows) << c.name;
    }
    EXPECT_TRUE(panel_rows("never_published").empty());
}

TEST(PanelReading, RowCellPastTheEndIsEmpty) {
    PanelRow row = {"job", "", "x"};
    EXPECT_EQ(row_cell(row, 2), "x");
    EXPECT_EQ(row_cell(row, 1), "");
    EXPECT_EQ(row_cell(row, 5), "");
    EXPECT_EQ(row_cell(PanelRow{}, 0), "");
}

TEST(PanelReading, SplitTextAndStartsWith) {
    EXPECT_EQ(split_text("", ':'), std::vector<std::string>{""});
    EXPECT_EQ(split_text("abc", ':'), std::vector<std::string>{"abc"});
    // Four separators give five fields. An empty text likewise gives one empty field, whereas an
    // empty panel gives no rows.
    EXPECT_EQ(split_text(":a::b:", ':'), (std::vector<std::string>{"", "a", "", "b", ""}));
    EXPECT_TRUE(starts_with("nav:3", "nav:"));
    EXPECT_TRUE(starts_with("x", ""));
    EXPECT_FALSE(starts_with("na", "nav:"));
}

TEST(PanelReading, ComponentRowsKeepTheLaterRowPerId) {
    status_set("separators",
               "component\tdemucs\tStem separator\tmissing\n"
               "job\tdemucs\tnot a component\n"
               "component\tdrumsep\tDrum splitter\tinstalled \n"
               "component\tdemucs\tStem separator\tinstalled\n"
               "component\n");
    auto rows = component_rows();
    // Four component rows leave three keys, because the two demucs rows share one and the later
    // row wins. The job row is skipped.
    ASSERT_EQ(rows.size(), 3u);
    // Indexing would insert an empty row for an unknown id, so the size is checked first.
    EXPECT_EQ(row_cell(rows["demucs"], 3), "installed");
    EXPECT_TRUE(rows.count("")) << "a row without an id is keyed by the empty text";
    EXPECT_TRUE(component_installed(rows, "demucs"));
    EXPECT_FALSE(component_installed(rows, "drumsep")) << "\"installed \" with a blank is not installed";
    EXPECT_FALSE(component_installed(rows, "vocalgen"));
    status_set("separators", "");
    EXPECT_TRUE(component_rows().empty());
}

}  // namespace
