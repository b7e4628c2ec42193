
# ---------------------------------------------------------------------------
# The command table of dispatch: name -> handler. _COMMAND_TOOL names the tool
# whose readiness rules a command follows; any other command follows the tool
# "fl_" + its name (run_pr_script has no tool and so gets the full gate).

COMMANDS = {
    "rules": cmd_rules_pipe,
    "genres": cmd_genres_pipe,
    "bg_step": cmd_bg_step,
    "separators": cmd_separators_pipe,
    "calibration_rows": cmd_calibration_rows,
    "call": cmd_call,
    "load_sample": cmd_load_sample,
    "save": cmd_save,
    "open": cmd_open,
    "find_samples": cmd_find_samples,
    "dialog": cmd_dialog,
    "sidechain": cmd_sidechain,
    "add_instrument": cmd_add_instrument,
    "new_pattern": cmd_new_pattern,
    "write_notes": cmd_write_notes,
    "add_effect_named": cmd_add_effect_named,
    "plugin_params": cmd_plugin_params,
    "set_params": cmd_set_params,
    "playlist_list": cmd_playlist_list,
    "playlist_add": cmd_playlist_add,
    "playlist_remove": cmd_playlist_remove,
    "playlist_add_many": cmd_playlist_add_many,
    "playlist_clear": cmd_playlist_clear,
    "ping": cmd_ping,
    "probe": cmd_probe,
    "state": cmd_state,
    "browser": cmd_browser,
    "add_channel": cmd_add_channel,
    "add_effect": cmd_add_effect,
    "run_pr_script": cmd_run_pr_script,
}

_COMMAND_TOOL = {
    "bg_step": "fl_ping",
    "calibration_rows": "fl_plugin_params",
    "add_effect_named": "fl_mixer_add_effect",
    "plugin_params": "fl_plugin_params",
    "set_params": "fl_plugin_set_params",
}
