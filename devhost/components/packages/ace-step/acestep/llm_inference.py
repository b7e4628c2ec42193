"""The 5 Hz language model handler: in text mode it writes the line's rhythm."""

import os

from .handler import load_weights


class LLMHandler:
    def __init__(self):
        self.weights = None

    def initialize(self, checkpoint_dir=None, lm_model_path="acestep-5Hz-lm-1.7B", backend="pt", device="auto",
                   **_):
        folder = os.path.join(checkpoint_dir or os.environ.get("ACESTEP_CHECKPOINTS_DIR", ""), lm_model_path)
        try:
            self.weights = load_weights(folder)
        except Exception as e:  # noqa: BLE001
            return "Error initializing LM: %s" % e, False
        return "LM initialized (%s)" % backend, True
