#pragma once

// libx264 opened in this process with the stand-in encoder's settings: what the encode
// benchmarks measure our layering and threading against.

#include <memory>

#include <x264.h>

namespace sk::bench {

struct X264Deleter {
    void operator()(x264_t* encoder) const { x264_encoder_close(encoder); }
};
using X264Encoder = std::unique_ptr<x264_t, X264Deleter>;

// Ultrafast, zerolatency, constrained baseline, no B pictures, one IDR (no scene cuts),
// 15 Mbit/s with a half-second buffer, Annex B with the headers repeated; `threads` threads,
// sliced (each picture cut into slices, no delay) or frame threads. Null when libx264 refuses.
inline X264Encoder OpenReferenceX264(int width, int height, int threads, bool sliced) {
    x264_param_t param;
    if (x264_param_default_preset(&param, "ultrafast", "zerolatency") < 0) {
        return nullptr;
    }
    param.i_width = width;
    param.i_height = height;
    param.i_csp = X264_CSP_I420;
    param.i_fps_num = 60;
    param.i_fps_den = 1;
    param.i_threads = threads;
    param.b_sliced_threads = sliced ? 1 : 0;
    param.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    param.i_scenecut_threshold = 0;
    param.i_bframe = 0;
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = 15000;
    param.rc.i_vbv_max_bitrate = 15000;
    param.rc.i_vbv_buffer_size = 15000 / 2;
    param.i_log_level = X264_LOG_ERROR;
    if (x264_param_apply_profile(&param, "baseline") < 0) {
        return nullptr;
    }
    return X264Encoder(x264_encoder_open(&param));
}

// An I420 input picture, freed with this object; `allocated` is false when allocation failed.
struct X264Picture {
    X264Picture(int width, int height)
        : allocated(x264_picture_alloc(&picture, X264_CSP_I420, width, height) == 0) {}
    ~X264Picture() {
        if (allocated) {
            x264_picture_clean(&picture);
        }
    }
    X264Picture(const X264Picture&) = delete;
    X264Picture& operator=(const X264Picture&) = delete;

    x264_picture_t picture{};
    const bool allocated;
};

}  // namespace sk::bench
