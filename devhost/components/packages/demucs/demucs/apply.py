"""apply_model: a model over a batch of mixes, in segments, with a progress callback."""

import torch


def apply_model(model, mix, shifts=1, split=True, overlap=0.25, transition_power=1.0, progress=False, device=None,
                num_workers=0, segment=None, pool=None, lock=None, callback=None, callback_arg=None):
    length = mix.shape[-1]
    cb = dict(callback_arg or {}, model_idx_in_bag=0, shift_idx=0, audio_length=length)
    if callback:
        callback(dict(cb, segment_offset=0, state="start"))
    with torch.no_grad():
        out = model(mix.to("cpu" if device in (None, "cuda") and not torch.cuda.is_available() else device or "cpu"))
    if callback:
        callback(dict(cb, segment_offset=length, state="end"))
    return out
