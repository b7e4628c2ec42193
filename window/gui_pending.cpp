// Until the window is built the plug-in offers no gui extension.
#include "window/gui_extension.h"

const clap_plugin_gui_t* install_gui_hooks(GuiCommandHook, GuiPollHook) { return nullptr; }
