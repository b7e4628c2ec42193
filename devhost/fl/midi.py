"""Simulated FL `midi`: the constants the bridge imports from FL's module."""

# Song position modes of transport.getSongPos and setSongPos.
SONGLENGTH_MS, SONGLENGTH_S, SONGLENGTH_ABSTICKS, SONGLENGTH_BARS = 0, 1, 2, 3

# REC events (general.processRECEvent, automation targets). A channel's events
# start at channels.getRecEventId(index); its plugin's parameter p is that
# + REC_Chan_Plugin_First + p. A mixer slot's parameter p is
# mixer.getTrackPluginId(track, slot) + p + REC_Mixer_Plugin_First.
REC_Global = 0x10000000
REC_Tempo = REC_Global + 5
REC_Chan_Plugin_First = 0x8000
REC_Mixer_Plugin_First = 0x70008000

# processRECEvent flags.
REC_UpdateValue = 1
REC_GetValue = 2
REC_ShowHint = 4
REC_UpdatePlugLabel = 8
REC_UpdateControl = 16
REC_FromMIDI = 32
REC_Control = REC_UpdateValue | REC_UpdateControl
