"""FL's engine routines that FL's Python lacks, driven through the test bridge
in the running host and read back through FL's modules."""
from native_bridge import NativeBridgeHost


def test_channel_rack_filter_back_to_all():
    with NativeBridgeHost() as host:
        host.fl("_project.PROJECT.channels.append(_project.Channel('Snare'))")
        host.fl("setattr(_project.PROJECT.channels[2], 'group', 'Drums')")
        host.fl("_project.set_channel_filter('Drums')")
        assert host.fl("[channels.channelCount(), channels.getChannelName(0)]") == [1, "Snare"]
        assert host.call("channel_filter_all") == -1
        assert host.fl("[channels.channelCount(), _project.PROJECT.channel_filter]") == [3, "All"]
        # Already All: nothing changes.
        assert host.call("channel_filter_all") == -1
        assert host.fl("channels.channelCount()") == 3
