// The native module plivetfl_native that the bridge calls.
#pragma once

using BackgroundStepsRunner = void (*)();

// Lets the native method bg_start start the background steps.
void set_background_steps_runner(BackgroundStepsRunner runner);
