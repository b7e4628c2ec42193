// How the window cuts the bridge's text panels into rows and fields.
#pragma once

#include <map>
#include <string>
#include <vector>

using PanelRow = std::vector<std::string>;
using RowTable = std::vector<PanelRow>;

// The panel's non-empty lines (a CR before the LF dropped), each cut at every tab.
RowTable panel_rows(const std::string& panel_name);
// Field i, or an empty text past the row's end.
const std::string& row_cell(const PanelRow& row, size_t i);
// Empty pieces kept; an empty text gives one empty piece.
std::vector<std::string> split_text(const std::string& text, char delimiter);
bool starts_with(const std::string& text, const std::string& prefix);

// The "separators" panel's "component" rows by component id; a later row wins.
std::map<std::string, PanelRow> component_rows();
bool component_installed(const std::map<std::string, PanelRow>& rows, const std::string& component_id);
