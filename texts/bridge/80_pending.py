
# ---------------------------------------------------------------------------
# Features this build does not carry yet. Each tool and command stays listed
# and answers plainly that it is not available; the feature's own lines
# replace its entry here when they land.

def _not_available(label):
    def handler(args):
        raise RuntimeError(label + " is not available in this build yet")
    handler.__name__ = "not_available_" + label
    return handler


for _tool, _handler in (
        ("fl_transport", "cmd_transport"), ("fl_organise", "cmd_organise"),
        ("fl_reference_analyse", "cmd_reference_analyse"), ("fl_separate", "cmd_separate"),
        ("fl_separators", "cmd_separators"), ("fl_reference_build", "cmd_reference_build"),
        ("fl_reference_compare", "cmd_reference_compare"),
        ("fl_reference_verify", "cmd_reference_verify"), ("fl_vocal_mix", "cmd_vocal_mix"),
        ("fl_serum_sound_check", "cmd_serum_sound_check"),
        ("fl_extension_install", "cmd_extension_install"),
        ("fl_plugin_state", "cmd_plugin_state"), ("fl_remove_channel", "cmd_remove_channel"),
        ("fl_extensions", "cmd_extensions"),
        ("fl_record_start", "cmd_record_start"), ("fl_record_stop", "cmd_record_stop"),
        ("fl_record_status", "cmd_record_status"), ("fl_export", "cmd_export"),
        ("fl_generate_vocals", "cmd_generate_vocals"), ("fl_call", "cmd_call"),
        ("fl_playlist_list", "cmd_playlist_list"), ("fl_playlist_add", "cmd_playlist_add"),
        ("fl_sample_info", "cmd_sample_info"), ("fl_add_instrument", "cmd_add_instrument"),
        ("fl_new_pattern", "cmd_new_pattern"), ("fl_write_notes", "cmd_write_notes"),
        ("fl_load_sample", "cmd_load_sample"), ("fl_mixer_add_track", "cmd_mixer_add_track"),
        ("fl_save", "cmd_save"), ("fl_save_status", "cmd_save_status"), ("fl_open", "cmd_open"),
        ("fl_find_samples", "cmd_find_samples"), ("fl_dialog", "cmd_dialog"),
        ("fl_sidechain", "cmd_sidechain"), ("fl_count_notes", "cmd_count_notes"),
        ("fl_mixer_add_effect", "cmd_add_effect_named"),
        ("fl_plugin_params", "cmd_plugin_params"), ("fl_plugin_set_text", "cmd_set_text_step"),
        ("fl_plugin_calibrate", "cmd_calibrate"),
        ("fl_plugin_set_params_text", "cmd_set_params_text"),
        ("fl_plugin_set_params", "cmd_set_params"),
        ("fl_playlist_add_many", "cmd_playlist_add_many"),
        ("fl_playlist_remove_many", "cmd_playlist_remove_many"),
        ("fl_playlist_clear", "cmd_playlist_clear"), ("fl_playlist_remove", "cmd_playlist_remove"),
        ("fl_state", "cmd_state"), ("fl_probe", "cmd_probe"), ("fl_browser", "cmd_browser"),
        ("fl_add_channel", "cmd_add_channel"), ("fl_add_effect", "cmd_add_effect"),
        # Commands without a tool of their own.
        ("separators", "cmd_separators_pipe"), ("calibration_rows", "cmd_calibration_rows"),
        ("run_pr_script", "cmd_run_pr_script")):
    if _handler not in globals():
        globals()[_handler] = _not_available(_tool)
del _tool, _handler


def cmd_bg_step(args):
    # No background job kind (build, compare, sound check, verify, sound
    # upgrade, vocal takes) exists in this build, so there is never more to do.
    return {"more": False}


# Jobs that hold FL for themselves; none of them exists in this build.
def vocals_exporting():
    return False


def build_running():
    return False


def compare_playing():
    return False


def sound_check_running():
    return False


def verify_running():
    return False


def _reset_param_searches():
    # No parameter search can be half done: setting by displayed text is not
    # in this build.
    pass


# Run by the module tail.
def install_shipped_extensions():
    return []


def load_extensions():
    pass
