"""Development stand-in for ACE-Step 1.5.

It keeps the calls a worker makes (AceStepHandler, LLMHandler, GenerationParams,
GenerationConfig, generate_music) and renders a seeded sung line: formant vowels from
the lyrics on the notes of the key, over the cover source or alone. Its weights are
the small formant tables of the checkpoints folder.
"""

__version__ = "0.1.8"
