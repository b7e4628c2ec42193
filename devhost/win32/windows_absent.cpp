// What the Windows development host leaves out with Python: FL's modal
// windows that Python asks for, the export that renders FL's song, and the
// registry file (the plug-in reads the system's registry here, which the
// host does not write), and the system folder's PowerShell stand-in.
#include "devhost/host.h"

void connect_modal_windows(Host&) {}

void pump_modal_loops_with(Host&, std::function<void()>) {}

void show_requested_windows() {}

bool may_replace_project() { return true; }

void connect_export(Host&) {}

bool write_registry_file(const HostOptions&, std::string&) { return true; }

// Windows has its system folder, with PowerShell in it.
bool prepare_system_folder(std::string&) { return true; }
