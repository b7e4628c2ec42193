// The thread that sends quiet "bg_step" commands while the bridge has more to do.
#pragma once

#include <string>

void start_background_steps();
bool background_steps_running();

// The pause a step reply asks for, in milliseconds.
int background_step_wait_ms(const std::string& reply);
