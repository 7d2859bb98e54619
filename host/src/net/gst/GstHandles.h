#pragma once

// Owners for GStreamer and GLib handles, shared by every GStreamer user: a unique_ptr with
// the library's own release function. Include from .cpp files only (GStreamer headers stay
// out of the project's public headers).

#include <memory>

#include <gst/gst.h>

namespace sk::gst {

// Releases a handle with `Release` (gst_caps_unref, gst_sdp_message_free, ...); null is left
// alone.
template <auto Release>
struct Releaser {
    template <typename T>
    void operator()(T* handle) const {
        if (handle != nullptr) {
            Release(handle);
        }
    }
};

template <typename T, auto Release>
using Handle = std::unique_ptr<T, Releaser<Release>>;

// A counted GstObject (element, pad, bus, clock): one reference.
template <typename T>
using Ref = std::unique_ptr<T, Releaser<gst_object_unref>>;
// A counted plain GObject (data channel, ICE agent, transceiver): one reference.
template <typename T>
using ObjectRef = std::unique_ptr<T, Releaser<g_object_unref>>;

using Text = Handle<gchar, g_free>;
using Error = Handle<GError, g_error_free>;
using Caps = Handle<GstCaps, gst_caps_unref>;
using Structure = Handle<GstStructure, gst_structure_free>;
using Promise = Handle<GstPromise, gst_promise_unref>;
using Bytes = Handle<GBytes, g_bytes_unref>;
using Message = Handle<GstMessage, gst_message_unref>;

// Takes the floating reference of a new GstObject, so that the owner holds a plain one.
template <typename T>
Ref<T> Adopt(T* floating) {
    return Ref<T>(floating != nullptr ? static_cast<T*>(gst_object_ref_sink(floating)) : nullptr);
}

}  // namespace sk::gst
