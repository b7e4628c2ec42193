// The methods of plivetfl_native that this build carries, by table name.
#pragma once

#include "python/python_abi.h"

// Serves both as a declaration, closed by a semicolon as below, and as the head of a definition,
// followed by a body that uses self and args. PLIVETFL_NATIVE(log) becomes PyObject*
// native_log(PyObject* self, PyObject* args). The prefix keeps the methods apart from plain
// functions of the same name, such as known_folder and pr_run_script, which the method bodies
// call.
#define PLIVETFL_NATIVE(name) PyObject* native_##name(PyObject* self, PyObject* args)

// The order of this list has no effect. A method reaches Python through its row in TABLE in
// native_module.cpp, so adding one takes a declaration here, a definition outside any anonymous
// namespace, a METHOD row, the same name at the same position in METHOD_NAMES, and a matching
// NATIVE_METHOD_COUNT.
PLIVETFL_NATIVE(bg_start);
PLIVETFL_NATIVE(zstd_decompress);
PLIVETFL_NATIVE(zstd_compress);
PLIVETFL_NATIVE(guard_disabled);
PLIVETFL_NATIVE(fl_version);
PLIVETFL_NATIVE(offline_render);
PLIVETFL_NATIVE(read_data);
PLIVETFL_NATIVE(read_file);
PLIVETFL_NATIVE(plugin_dir);
PLIVETFL_NATIVE(known_folder);
PLIVETFL_NATIVE(list_files);
PLIVETFL_NATIVE(temp_dir);
PLIVETFL_NATIVE(builtin_data);
PLIVETFL_NATIVE(write_file);
PLIVETFL_NATIVE(remove_file);
PLIVETFL_NATIVE(shell_open);
PLIVETFL_NATIVE(ui_panel);
PLIVETFL_NATIVE(log);
PLIVETFL_NATIVE(download_start);
PLIVETFL_NATIVE(download_poll);
PLIVETFL_NATIVE(extension_verify);
PLIVETFL_NATIVE(extension_install);
PLIVETFL_NATIVE(extensions);
PLIVETFL_NATIVE(wav_info);
PLIVETFL_NATIVE(audio_analyze);
PLIVETFL_NATIVE(loudness_report);
PLIVETFL_NATIVE(mix_analyze);
PLIVETFL_NATIVE(record_start);
PLIVETFL_NATIVE(record_status);
PLIVETFL_NATIVE(record_stop);
PLIVETFL_NATIVE(project_path);
PLIVETFL_NATIVE(project_save);
PLIVETFL_NATIVE(project_save_status);
PLIVETFL_NATIVE(project_save_copy);
PLIVETFL_NATIVE(project_open);
PLIVETFL_NATIVE(copy_project_file);
PLIVETFL_NATIVE(playlist_list);
PLIVETFL_NATIVE(playlist_add);
PLIVETFL_NATIVE(playlist_remove);
PLIVETFL_NATIVE(playlist_refresh);
PLIVETFL_NATIVE(audio_channel);
PLIVETFL_NATIVE(sampler_channel);
PLIVETFL_NATIVE(channel_from_fst);
PLIVETFL_NATIVE(channel_remove);
PLIVETFL_NATIVE(mixer_add_track);
PLIVETFL_NATIVE(effect_load);
PLIVETFL_NATIVE(piano_roll_ready);
PLIVETFL_NATIVE(pr_run_script);
PLIVETFL_NATIVE(channel_filter_all);
PLIVETFL_NATIVE(automation_create);
PLIVETFL_NATIVE(automation_points);
PLIVETFL_NATIVE(plugin_state_get);
PLIVETFL_NATIVE(plugin_state_set);
PLIVETFL_NATIVE(plugin_describe);
PLIVETFL_NATIVE(newtone_state_get);
PLIVETFL_NATIVE(newtone_state_set);
PLIVETFL_NATIVE(newtone_load_file);
PLIVETFL_NATIVE(newtone_engine);
PLIVETFL_NATIVE(fl_paths);
PLIVETFL_NATIVE(dialog);
PLIVETFL_NATIVE(export_audio);
PLIVETFL_NATIVE(export_status);
PLIVETFL_NATIVE(sep_prepare);
PLIVETFL_NATIVE(sep_spawn);
PLIVETFL_NATIVE(sep_poll);
PLIVETFL_NATIVE(sep_kill);
PLIVETFL_NATIVE(sep_open_folder);
PLIVETFL_NATIVE(sep_trash_job);
PLIVETFL_NATIVE(sep_keep_audio);
