"""Development stand-in for huggingface_hub.

Downloads come from the simulated hub the build generates, a folder named by the
environment variable PLIVETFL_SIM_HUB and laid out as <repo id>/<revision>/<files>.
Files are copied in chunks through "<name>.incomplete", so a watcher sees them grow,
and an unknown revision is refused as the real hub refuses it.
"""

import os
import shutil
from concurrent.futures import ThreadPoolExecutor

from .errors import EntryNotFoundError, RepositoryNotFoundError, RevisionNotFoundError

__version__ = "0.36.0"
HUB_ENV = "PLIVETFL_SIM_HUB"
CHUNK = 1 << 20


def _repo_folder(repo_id, revision):
    hub = os.environ.get(HUB_ENV)
    if not hub or not os.path.isdir(hub):
        raise OSError("cannot reach the model hub (%s is not set to the simulated hub)" % HUB_ENV)
    repo = os.path.join(hub, *repo_id.split("/"))
    if not os.path.isdir(repo):
        raise RepositoryNotFoundError("404 Client Error: repository not found for %s" % repo_id)
    revision = revision or "main"
    if revision == "main":
        revs = sorted(os.listdir(repo))
        revision = revs[0] if revs else revision
    folder = os.path.join(repo, revision)
    if not os.path.isdir(folder):
        raise RevisionNotFoundError("404 Client Error: revision not found: %s for %s" % (revision, repo_id))
    return folder


def _copy(src, dst):
    os.makedirs(os.path.dirname(dst) or ".", exist_ok=True)
    if os.path.exists(dst) and os.path.getsize(dst) == os.path.getsize(src):
        return dst
    part = dst + ".incomplete"
    with open(src, "rb") as a, open(part, "ab") as b:
        a.seek(b.tell())  # a broken download resumes where it stopped
        shutil.copyfileobj(a, b, CHUNK)
    os.replace(part, dst)
    return dst


def hf_hub_download(repo_id, filename, revision=None, local_dir=None, cache_dir=None, subfolder=None, **_):
    folder = _repo_folder(repo_id, revision)
    rel = os.path.join(subfolder, filename) if subfolder else filename
    src = os.path.join(folder, rel)
    if not os.path.isfile(src):
        raise EntryNotFoundError("404 Client Error: entry not found: %s in %s" % (rel, repo_id))
    base = local_dir or os.path.join(cache_dir or os.path.join(os.environ.get("HF_HOME", "."), "hub"),
                                     repo_id.replace("/", "--"), revision or "main")
    return _copy(src, os.path.join(base, rel))


def snapshot_download(repo_id, revision=None, local_dir=None, cache_dir=None, max_workers=8, allow_patterns=None,
                      **_):
    folder = _repo_folder(repo_id, revision)
    base = local_dir or os.path.join(cache_dir or os.path.join(os.environ.get("HF_HOME", "."), "hub"),
                                     repo_id.replace("/", "--"), revision or "main")
    files = []
    for root, _, names in os.walk(folder):
        for n in sorted(names):
            files.append(os.path.relpath(os.path.join(root, n), folder))
    with ThreadPoolExecutor(max_workers=max(1, int(max_workers))) as pool:
        list(pool.map(lambda rel: _copy(os.path.join(folder, rel), os.path.join(base, rel)), sorted(files)))
    return base
