/*
 * Reads a named panel from the status store as text and cuts it into rows at line feeds and into
 * fields at tabs, with lookups that tolerate short rows.
 */
#include "window/panel_reading.h"

#include "core/status_store.h"

std::vector<std::string> split_text(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(delimiter, start);
        if (end == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        // A delimiter at the very end leaves start at the text's length, where substr gives the
        // last empty piece: "a," yields "a" and "".
        start = end + 1;
    }
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

RowTable panel_rows(const std::string& panel_name) {
    RowTable rows;
    for (std::string& line : split_text(status_get(panel_name), '\n')) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) rows.push_back(split_text(line, '\t'));
    }
    return rows;
}

const std::string& row_cell(const PanelRow& row, size_t i) {
    // Static, so the returned reference outlives the call.
    static const std::string empty;
    return i < row.size() ? row[i] : empty;
}

std::map<std::string, PanelRow> component_rows() {
    std::map<std::string, PanelRow> rows;
    for (PanelRow& row : panel_rows("separators"))
        if (row_cell(row, 0) == "component") rows[row_cell(row, 1)] = std::move(row);
    return rows;
}

bool component_installed(const std::map<std::string, PanelRow>& rows, const std::string& component_id) {
    auto it = rows.find(component_id);
    // A component with no row counts as not installed, as does a row without column 3.
    return it != rows.end() && row_cell(it->second, 3) == "installed";
}
