// The thread that sends quiet "bg_step" commands while the bridge has more to do.
#pragma once

void start_background_steps();
