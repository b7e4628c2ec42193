// What the host tells the plug-in and other subsystems read: atomic values, no lock.
#pragma once

void set_sample_rate(double rate);  // ignored unless rate > 0
double host_sample_rate();
void set_offline_render(bool on);
bool is_offline_render();
