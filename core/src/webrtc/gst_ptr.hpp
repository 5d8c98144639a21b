// Owners for GLib and GStreamer references, so that no business code calls
// g_object_unref or g_signal_handler_disconnect by hand.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <string>
#include <utility>

namespace tqv_core::webrtc {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};

// A strong reference to any GObject (elements, pads, transports, channels).
template <typename T>
using GRef = std::unique_ptr<T, GObjectUnref>;

// Takes a new reference on a borrowed pointer.
template <typename T>
GRef<T> g_ref_borrowed(T* p) {
  if (p != nullptr) g_object_ref(p);
  return GRef<T>(p);
}

// Adopts a floating GstObject (from a factory) into a plain strong reference.
template <typename T>
GRef<T> gst_ref_sink(T* p) {
  if (p != nullptr) gst_object_ref_sink(p);
  return GRef<T>(p);
}

// A weak reference to a GObject: lock() gives a strong one while the object
// lives, nothing once its owner has let it go.
template <typename T>
class GWeak {
 public:
  explicit GWeak(T* p = nullptr) { g_weak_ref_init(&ref_, p); }
  ~GWeak() { g_weak_ref_clear(&ref_); }
  GWeak(const GWeak&) = delete;
  GWeak& operator=(const GWeak&) = delete;
  GRef<T> lock() const { return GRef<T>(static_cast<T*>(g_weak_ref_get(&ref_))); }

 private:
  mutable GWeakRef ref_;
};

struct GstCapsUnref {
  void operator()(GstCaps* c) const {
    if (c != nullptr) gst_caps_unref(c);
  }
};
using CapsPtr = std::unique_ptr<GstCaps, GstCapsUnref>;

struct GstStructureFree {
  void operator()(GstStructure* s) const {
    if (s != nullptr) gst_structure_free(s);
  }
};
using StructurePtr = std::unique_ptr<GstStructure, GstStructureFree>;

struct GstPromiseUnref {
  void operator()(GstPromise* p) const {
    if (p != nullptr) gst_promise_unref(p);
  }
};
using PromisePtr = std::unique_ptr<GstPromise, GstPromiseUnref>;

struct GstMessageUnref {
  void operator()(GstMessage* m) const {
    if (m != nullptr) gst_message_unref(m);
  }
};
using MessagePtr = std::unique_ptr<GstMessage, GstMessageUnref>;

struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

inline std::string take_string(gchar* s) {
  GCharPtr owned(s);
  return owned ? std::string(owned.get()) : std::string();
}

struct GErrorFree {
  void operator()(GError* e) const {
    if (e != nullptr) g_error_free(e);
  }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// One signal handler; disconnected when the owner goes. The instance is held
// so that disconnecting never touches a freed object.
class SignalConnection {
 public:
  SignalConnection() = default;
  SignalConnection(gpointer instance, gulong id) : instance_(g_ref_borrowed(G_OBJECT(instance))), id_(id) {}
  SignalConnection(SignalConnection&& other) noexcept
      : instance_(std::move(other.instance_)), id_(std::exchange(other.id_, 0)) {}
  SignalConnection& operator=(SignalConnection&& other) noexcept {
    if (this != &other) {
      disconnect();
      instance_ = std::move(other.instance_);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  ~SignalConnection() { disconnect(); }

  void disconnect() {
    if (instance_ && id_ != 0 && g_signal_handler_is_connected(instance_.get(), id_)) {
      g_signal_handler_disconnect(instance_.get(), id_);
    }
    id_ = 0;
    instance_.reset();
  }

 private:
  GRef<GObject> instance_;
  gulong id_ = 0;
};

// Connects a callback whose user data is a heap copy of `data`, freed by GLib
// when the handler goes (so a late emission never sees a dangling pointer).
template <typename Data>
SignalConnection connect_signal(gpointer instance, const char* signal, GCallback callback, Data data) {
  auto* copy = new Data(std::move(data));
  const gulong id = g_signal_connect_data(
      instance, signal, callback, copy, [](gpointer p, GClosure*) { delete static_cast<Data*>(p); },
      GConnectFlags(0));
  return SignalConnection(instance, id);
}

// Removes a pad probe when the owner goes.
class PadProbe {
 public:
  PadProbe() = default;
  PadProbe(GstPad* pad, gulong id) : pad_(g_ref_borrowed(pad)), id_(id) {}
  PadProbe(PadProbe&& o) noexcept : pad_(std::move(o.pad_)), id_(std::exchange(o.id_, 0)) {}
  PadProbe& operator=(PadProbe&& o) noexcept {
    if (this != &o) {
      remove();
      pad_ = std::move(o.pad_);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  ~PadProbe() { remove(); }
  void remove() {
    if (pad_ && id_ != 0) gst_pad_remove_probe(pad_.get(), id_);
    id_ = 0;
    pad_.reset();
  }

 private:
  GRef<GstPad> pad_;
  gulong id_ = 0;
};

}  // namespace tqv_core::webrtc
