// Embeds the voice-activity model file into the program's read-only data.
// OMBRIT_VAD_MODEL_FILE (set by the build) is the absolute path of
// asr/data/silero-v5.1.2.bin; the build reassembles this file when it changes.
#include "vad_model_data.h"

#ifndef OMBRIT_VAD_MODEL_FILE
#error "OMBRIT_VAD_MODEL_FILE must name the voice-activity model file"
#endif

asm(".section .rodata\n"
    ".global ombrit_embedded_vad_model\n"
    ".type ombrit_embedded_vad_model, @object\n"
    ".balign 16\n"
    "ombrit_embedded_vad_model:\n"
    ".incbin \"" OMBRIT_VAD_MODEL_FILE "\"\n"
    ".global ombrit_embedded_vad_model_end\n"
    ".type ombrit_embedded_vad_model_end, @object\n"
    "ombrit_embedded_vad_model_end:\n"
    ".size ombrit_embedded_vad_model, ombrit_embedded_vad_model_end - ombrit_embedded_vad_model\n"
    ".previous\n");
