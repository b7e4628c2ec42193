// Loaded modules of the process.
#pragma once

// Keeps the module holding this code loaded until the process ends.
bool pin_own_module();
