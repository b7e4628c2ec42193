
# ---------------------------------------------------------------------------
# Runs every time the module is executed: the first binding, fl_reload and
# "reload". The readiness warm-up starts now.

_LOADED_AT = time.monotonic()
try:
    install_shipped_extensions()
except Exception:
    # A broken shipped bundle must never keep the bridge from starting.
    pass
load_core_rules()
load_extensions()
