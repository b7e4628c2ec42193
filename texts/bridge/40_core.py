
# ---------------------------------------------------------------------------
# The handlers that the protocol itself answers.

def cmd_ping(args):
    busy = _busy_reason("fl_ready_probe", {})
    reply = {"python": "%d.%d.%d" % sys.version_info[:3], "fl_api": general.getVersion(),
             "bridge": BRIDGE_VERSION, "ready": not busy}
    if busy:
        reply["busy"] = busy
    return reply


def cmd_reload(args):
    # The plug-in answers fl_reload itself before the bridge is called; the
    # table lists the tool so clients can see it.
    return "handled by the plugin"
