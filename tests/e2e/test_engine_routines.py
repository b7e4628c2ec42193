"""The engine routines end to end: natives called from a bridge in the host's
Python change the project that FL's modules show."""
import os
import shutil
import struct
import subprocess
import sys

import pytest

from native_bridge import BridgeCallError, NativeBridgeHost

HERE = os.path.dirname(__file__)
sys.path[:0] = [os.path.join(HERE, "..", "bridge"), os.path.join(HERE, "..", "..", "devhost", "fl")]
import fake_native  # noqa: E402


@pytest.fixture(scope="module")
def host():
    h = NativeBridgeHost()
    h.folder = os.path.join(h.root, "samples")
    os.makedirs(h.folder)
    yield h
    h.stop()


def sox_wav(host, name, seconds=0.5):
    path = os.path.join(host.folder, name)
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", path, "synth", str(seconds), "sine", "220"],
                   check=True)
    return path


def preset(host, name, plugin):
    text = plugin.encode("utf-16-le") + b"\0\0"
    events = bytes([201, len(text)]) + text
    data = b"FLhd" + struct.pack("<I", 6) + b"\0\0\x01\0\x60\0" + b"FLdt" + struct.pack("<I", len(events)) + events
    path = os.path.join(host.folder, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def test_audio_and_sampler_channels_from_a_wav(host):
    wav = sox_wav(host, "bass.wav")
    before = host.fl("channels.channelCount(True)")
    audio = host.call("audio_channel", wav)
    sampler = host.call("sampler_channel", wav)
    assert (audio, sampler) == (before, before + 1)
    assert host.fl("[channels.getChannelType(i, True) for i in (%d, %d)]" % (audio, sampler)) == [4, 0]
    assert host.fl("_project.PROJECT.channels[%d].sample" % sampler) == wav
    assert host.fl("channels.getChannelName(%d, True)" % sampler) == "bass"
    log = host.log()
    assert "audio channel %d: %s" % (audio, wav) in log
    assert "sampler channel %d: %s" % (sampler, wav) in log
    shutil.copy(wav, wav + "e")
    with pytest.raises(BridgeCallError, match="^unsupported sample type"):
        host.call("sampler_channel", wav + "e")


def test_a_clip_on_the_playlist_and_the_song_length(host):
    # The demo song's clips go first, so the song is as long as the clips added here.
    host.fl("_project.PROJECT.clips.clear()")
    wav = sox_wav(host, "pad.wav")
    audio = host.call("audio_channel", wav)
    clips = len(host.call("playlist_list"))
    index = host.call("playlist_add", audio, 384, 768, 4)
    pattern = host.call("playlist_add", 0x5001, 0, 384, 1)
    listed = host.call("playlist_list")
    assert [index, pattern] == [clips, clips + 1]
    assert listed[index] == [index, 384, (audio << 16) | 0x5000, 768, 4]
    model = host.fl("[(c.item, c.pos, c.length, c.track, c.start, c.end) for c in _project.PROJECT.clips]")
    assert model[index] == [audio, 384, 768, 4, 0.0, 768.0], "FL's offsets routine got 0 and the length"
    assert host.fl("_project.PROJECT.song_length_ticks()") == 1152
    host.call("playlist_remove", index)
    assert len(host.call("playlist_list")) == clips + 1
    assert host.fl("_project.PROJECT.song_length_ticks()") == 384
    assert host.call("playlist_refresh") == 1
    with pytest.raises(BridgeCallError, match="^invalid clip arguments$"):
        host.call("playlist_add", 0x5001, 0, 96, 501)


def test_an_insert_and_an_effect_preset(host):
    count = host.fl("mixer.trackCount()")
    insert = host.call("mixer_add_track")
    assert insert == count - 1
    assert host.fl("mixer.trackCount()") == count + 1
    assert host.fl("mixer.getTrackName(mixer.trackCount() - 1)") == "Current", "FL's Current track stays last"
    assert "mixer insert %d added" % insert in host.log()
    fst = preset(host, "eq.fst", "Fruity Parametric EQ 2")
    host.call("effect_load", insert, 2, fst)
    assert host.fl("plugins.getPluginName(%d, 2)" % insert) == "Fruity Parametric EQ 2"
    assert "mixer %d/2 <- %s" % (insert, fst) in host.log()


def test_a_generator_channel_from_a_preset_and_a_delete(host):
    fst = preset(host, "lead.fst", "Serum 2")
    channel = host.call("channel_from_fst", fst)
    assert host.fl("(channels.getChannelName(%d, True), channels.getChannelType(%d, True))" % (channel, channel)) == \
        ["Serum 2", 2]
    count = host.fl("channels.channelCount(True)")
    lines = host.log().count("-> FL internal: channel delete")
    with pytest.raises(BridgeCallError, match="^no channel -3$"):
        host.call("channel_remove", -3)
    assert host.log().count("-> FL internal: channel delete") == lines
    host.call("channel_remove", channel)
    assert host.fl("channels.channelCount(True)") == count - 1


def test_a_scripts_notes_land_in_the_pattern(host):
    result = host.call("temp_dir") + "PlivetFL/plivetfl_pr_result.txt"
    script = '''import flpianoroll as flp

def createDialog():
    form = flp.ScriptDialog("Arp", "")
    form.AddInputKnobInt("Steps", 4, 1, 16)
    return form

def apply(form):
    for i in range(form.GetInputValue("Steps")):
        note = flp.Note()
        note.number, note.time, note.length = 60 + 2 * i, i * flp.score.PPQ // 2, 40
        flp.score.addNote(note)
    with open(%r, "w") as f:
        f.write("notes=%%d" %% flp.score.noteCount())
''' % result
    host.fl("channels.selectOneChannel(1, True)")
    with pytest.raises(BridgeCallError, match="^FL is not ready yet"):
        host.call("pr_run_script", script, result)
    fake = fake_native.make_native()
    fake.state.piano_roll = 0
    assert host.call("piano_roll_ready") == fake.piano_roll_ready() == 0, "the bridge tests' stand-in answers alike"
    host.fl("ui.showWindow(ui.widPianoRoll)")
    fake.state.piano_roll = 1
    assert host.call("piano_roll_ready") == fake.piano_roll_ready() == 1
    assert host.call("pr_run_script", script, result) == "notes=4"
    assert not os.path.exists(result)
    notes = host.fl("[(n.number, n.time, n.length) for n in _project.PROJECT.pattern(1).notes[1]]")
    assert notes == [[60, 0, 40], [62, 48, 40], [64, 96, 40], [66, 144, 40]]
    wrong_dialog = "def createDialog():\n    return None\n\ndef apply(form):\n    open(%r, 'w').write('ran')\n" % result
    assert host.call("pr_run_script", wrong_dialog, result) == "", "FL refuses a dialog of the wrong kind"
    assert host.fl("len(_project.PROJECT.pattern(1).notes[1])") == 4
    outside = os.path.join(host.root, "r.txt")
    with pytest.raises(BridgeCallError, match="^the piano roll result file must lie directly in "):
        host.call("pr_run_script", script, outside)
    assert host.proc.poll() is None


def test_routines_follow_a_project_load_in_fl_2026(tmp_path):
    from test_project_files import open_and_wait, save_result
    song, other = str(tmp_path / "song.flp"), str(tmp_path / "other.flp")
    with NativeBridgeHost("--fl-version", "26", song) as host:
        host.folder = str(tmp_path)
        sampler = host.call("sampler_channel", sox_wav(host, "kick.wav"))
        host.call("playlist_add", 0x5001, 0, 384, 2)
        inserts = host.fl("mixer.trackCount()")
        assert host.call("mixer_add_track") == inserts - 1
        assert save_result(host, lambda: host.call("project_save_copy", other)) == ("saved", other)
        open_and_wait(host, other)
        # FL freed its count object on the load: the count is read through FL's variable again.
        count = host.fl("mixer.trackCount()")
        assert host.call("mixer_add_track") == count - 1
        assert host.fl("mixer.trackCount()") == count + 1
        assert len(host.call("playlist_list")) == host.fl("len(_project.PROJECT.clips)") >= 1
        assert host.fl("channels.getChannelType(%d, True)" % sampler) == 0
        assert host.call("playlist_add", 0x5002, 384, 96, 3) == host.fl("len(_project.PROJECT.clips)") - 1
