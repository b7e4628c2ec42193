# --- status protocol -----------------------------------------------------------

STATUS_RETRIES = 40
STATUS_RETRY_SLEEPS = (0.025, 0.05, 0.075, 0.1)
STATUS_THROTTLE_S = 0.5
FINAL_STATES = ("done", "failed")


class Status:
    """One run's status file: written through "<status>.tmp", one JSON line per update."""

    def __init__(self, path, printed_leave_out=("result",)):
        self.path = path
        self.leave_out = tuple(printed_leave_out)
        self.doc = {"state": "running", "stage": "starting", "progress": 0.0, "pid": os.getpid(),
                    "started": time.time()}
        self.last_write = 0.0
        self.lock = threading.Lock()
        self.write()

    def write(self):
        if not self.path:
            return True
        self.doc["updated"] = time.time()
        tmp = self.path + ".tmp"
        folder = os.path.dirname(self.path)
        if folder:
            os.makedirs(folder, exist_ok=True)
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(self.doc, f)
        final = self.doc.get("state") in FINAL_STATES
        for i in range(STATUS_RETRIES):
            try:
                os.replace(tmp, self.path)
                self.last_write = time.monotonic()
                return True
            except PermissionError:
                time.sleep(STATUS_RETRY_SLEEPS[i % len(STATUS_RETRY_SLEEPS)])
        if final:
            # A final state must land: one more try, and its error goes to the caller.
            os.replace(tmp, self.path)
            self.last_write = time.monotonic()
            return True
        return False

    def update(self, force=False, **fields):
        with self.lock:
            self.doc.update(fields)
            if force or time.monotonic() - self.last_write > STATUS_THROTTLE_S:
                self.write()
            shown = {k: v for k, v in fields.items() if k not in self.leave_out}
            print(json.dumps(shown), flush=True)

    def get(self, key, default=None):
        return self.doc.get(key, default)


def ticker(status, lo, hi, expected_s):
    """A thread that moves the progress each second towards the step's end; returns its stop."""
    stop = threading.Event()
    t0 = time.monotonic()

    def run():
        while not stop.wait(1.0):
            status.update(progress=round(lo + (hi - lo) * tick_fraction(time.monotonic() - t0, expected_s), 4))

    threading.Thread(target=run, daemon=True).start()
    return stop.set


def tick_fraction(elapsed, expected):
    """min(0.95, f) below 0.8; above, 0.8 + (f - 0.8) / 5, so an overlong step creeps on."""
    f = elapsed / expected if expected > 0 else 1.0
    return min(0.95, f) if f < 0.8 else min(0.99, 0.8 + (f - 0.8) / 5)


# --- memory cap ----------------------------------------------------------------

GIB = 1024 ** 3


def memory_cap_bytes(physical_bytes, env=None):
    """The cap: 35 % of the physical memory within 2..24 GiB, or PLIVETFL_MEMORY_CAP_GB."""
    env = os.environ if env is None else env
    named = env.get("PLIVETFL_MEMORY_CAP_GB")
    if named:
        gb = float(named)
        if not gb > 0:
            raise ValueError("PLIVETFL_MEMORY_CAP_GB must be a positive number of GiB")
        return int(gb * GIB)
    cap = physical_bytes * MEMORY_CAP_SHARE
    return int(min(MEMORY_CAP_MAX_GB * GIB, max(MEMORY_CAP_MIN_GB * GIB, cap)))


def _win_job_memory_cap(cap):
    """A job object limited in job memory, this process inside; the handle stays open."""
    import ctypes
    from ctypes import wintypes
    k32 = ctypes.WinDLL("kernel32", use_last_error=True)

    class IO_COUNTERS(ctypes.Structure):
        _fields_ = [(n, ctypes.c_ulonglong) for n in ("r", "w", "o", "rb", "wb", "ob")]

    class BASIC(ctypes.Structure):
        _fields_ = [("PerProcessUserTimeLimit", ctypes.c_int64), ("PerJobUserTimeLimit", ctypes.c_int64),
                    ("LimitFlags", wintypes.DWORD), ("MinimumWorkingSetSize", ctypes.c_size_t),
                    ("MaximumWorkingSetSize", ctypes.c_size_t), ("ActiveProcessLimit", wintypes.DWORD),
                    ("Affinity", ctypes.c_size_t), ("PriorityClass", wintypes.DWORD),
                    ("SchedulingClass", wintypes.DWORD)]

    class EXTENDED(ctypes.Structure):
        _fields_ = [("BasicLimitInformation", BASIC), ("IoInfo", IO_COUNTERS),
                    ("ProcessMemoryLimit", ctypes.c_size_t), ("JobMemoryLimit", ctypes.c_size_t),
                    ("PeakProcessMemoryUsed", ctypes.c_size_t), ("PeakJobMemoryUsed", ctypes.c_size_t)]

    JOB_OBJECT_LIMIT_JOB_MEMORY = 0x200
    JobObjectExtendedLimitInformation = 9
    k32.CreateJobObjectW.restype = wintypes.HANDLE
    job = k32.CreateJobObjectW(None, None)
    if not job:
        raise OSError(ctypes.get_last_error(), "CreateJobObjectW failed")
    info = EXTENDED()
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_JOB_MEMORY
    info.JobMemoryLimit = cap
    if not k32.SetInformationJobObject(wintypes.HANDLE(job), JobObjectExtendedLimitInformation,
                                       ctypes.byref(info), ctypes.sizeof(info)):
        raise OSError(ctypes.get_last_error(), "SetInformationJobObject failed")
    k32.GetCurrentProcess.restype = wintypes.HANDLE
    if not k32.AssignProcessToJobObject(wintypes.HANDLE(job), wintypes.HANDLE(k32.GetCurrentProcess())):
        raise OSError(ctypes.get_last_error(), "AssignProcessToJobObject failed")
    return job


def _physical_memory_windows():
    import ctypes

    class MEMORYSTATUSEX(ctypes.Structure):
        _fields_ = [("dwLength", ctypes.c_ulong), ("dwMemoryLoad", ctypes.c_ulong),
                    ("ullTotalPhys", ctypes.c_ulonglong), ("ullAvailPhys", ctypes.c_ulonglong),
                    ("ullTotalPageFile", ctypes.c_ulonglong), ("ullAvailPageFile", ctypes.c_ulonglong),
                    ("ullTotalVirtual", ctypes.c_ulonglong), ("ullAvailVirtual", ctypes.c_ulonglong),
                    ("ullAvailExtendedVirtual", ctypes.c_ulonglong)]
    m = MEMORYSTATUSEX()
    m.dwLength = ctypes.sizeof(m)
    ctypes.windll.kernel32.GlobalMemoryStatusEx(ctypes.byref(m))
    return int(m.ullTotalPhys)


_MEMORY_JOB = []


def set_memory_cap():
    """Caps this worker and its children on Windows; elsewhere or when switched off, nothing."""
    if os.environ.get("PLIVETFL_NO_MEMORY_CAP") is not None or os.name != "nt":
        return None
    try:
        cap = memory_cap_bytes(_physical_memory_windows())
        _MEMORY_JOB.append(_win_job_memory_cap(cap))
        print("memory cap: %.1f GB" % (cap / GIB), flush=True)
        return cap
    except Exception as e:  # noqa: BLE001 - the worker runs on without a cap
        print("memory cap not set: %s" % e, flush=True)
        return None


def hidden_child_flags():
    """Child processes start without a window on Windows; POSIX Python refuses creationflags."""
    if os.name == "nt":
        return {"creationflags": 0x08000000}  # CREATE_NO_WINDOW
    return {}
