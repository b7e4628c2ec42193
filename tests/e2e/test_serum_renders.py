"""The dev host's Serum 2 renders against the knobs: knobs turned while the
song is stopped, faster than the stand-in renders, then played. What plays
is the render of the knobs shown at the start, never an earlier one, and a
render asked for again while it is on its way is played, not reported
missing. A3 is held on Serum 2's sub oscillator; the Sub Octave knob moves
it to 440 or 880 Hz."""
import pytest

from native_bridge import NativeBridgeHost
from test_render_effects import RATE
from test_render_live import SERUM_A3, SONG, loudest, take

PITCHES = (220, 440, 880)
OCTAVE = {220: 0.5, 440: 0.625, 880: 0.75}      # the Sub Octave knob's value for each pitch of A3

SERUM = SERUM_A3 + r'''
import _audio
transport.stop()
_audio.sync(P, wait=True)
'''


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    with NativeBridgeHost() as h:
        h.folder = str(tmp_path_factory.mktemp("serum-renders"))
        yield h


@pytest.mark.parametrize("turns, heard", [
    ([440, 220], 220),          # back to the render it plays while another is on its way
    ([440, 880, 440], 440),     # back to a render asked for before, not published yet
    ([440, 880], 880),          # a change while the first render runs gets its own
], ids=["back to the published render", "back to a render on its way", "the last of two changes"])
def test_what_plays_is_the_render_of_the_knobs_shown(host, turns, heard):
    host.fl("(lambda scope: exec(%r, scope))(dict(globals()))" % (SONG + SERUM))
    octave = host.fl("[p.name for p in _project.PROJECT.channels[0].plugin.params].index('Sub Octave')")
    # All turns in one main-thread call, each seen by the render as the idle loop would: no waiting between.
    host.fl("[(plugins.setParamValue(v, %d, 0, -1), __import__('_audio').sync(_project.PROJECT)) for v in %r]"
            % (octave, [OCTAVE[hz] for hz in turns]))
    host.fl("(transport.setSongPos(0, 2), transport.start())")
    x, _ = take(host, host.folder, [], 1.2)
    host.fl("transport.stop()")
    assert set(loudest(x[int(0.1 * RATE):], PITCHES)) == {heard}, loudest(x, PITCHES)
