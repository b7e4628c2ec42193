// Automation clips through FL's own create routine, and their points written
// into FL's envelope under FL's song lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the caller gives per point: time since the previous point (beats), level 0..1, tension.
struct AutomationPoint {
    float delta_beats;
    float value;
    float tension;
};

bool resolve_automation_routines(std::string& error);
// The new automation channel's id (its index << 16), or -1 with the error.
int64_t create_automation_clip(uint32_t target_event, std::string& error);
bool set_automation_points(int32_t id, const std::vector<AutomationPoint>& points, std::string& error);

void forget_automation_lookups();
