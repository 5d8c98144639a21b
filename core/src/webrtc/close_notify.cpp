#include "webrtc/close_notify.hpp"

#include <gst/gst.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "log/log.hpp"
#include "webrtc/gst_find.hpp"
#include "webrtc/gst_ptr.hpp"

namespace tqv_core::webrtc {

namespace {

constexpr const char* kTarget = "tqv_core::webrtc";
// dtlsenc's "connection-state" once the handshake is done (its enum is the
// plugin's own, not in a public header).
constexpr gint kDtlsConnected = 4;
// The content type of a DTLS alert record; a close_notify is one, and after
// it the encoder sends no more records of its own.
constexpr guint8 kAlertRecord = 21;

// What one encoder's source pad has let through, seen by its probes.
struct Leaving {
  std::mutex mutex;
  std::condition_variable changed;
  bool alert_pushed = false;  // the close_notify is on its way downstream
  bool idle = false;          // and that push has returned
};
using LeavingPtr = std::shared_ptr<Leaving>;

void mark(const LeavingPtr& leaving, bool Leaving::*flag) {
  {
    std::lock_guard lock(leaving->mutex);
    (*leaving).*flag = true;
  }
  leaving->changed.notify_all();
}

gulong add_probe(GstPad* pad, GstPadProbeType type, GstPadProbeCallback callback, const LeavingPtr& leaving) {
  return gst_pad_add_probe(pad, type, callback, new LeavingPtr(leaving),
                           [](gpointer p) { delete static_cast<LeavingPtr*>(p); });
}

GstPadProbeReturn on_record(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const auto& leaving = *static_cast<LeavingPtr*>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    guint8 type = 0;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer != nullptr && gst_buffer_extract(buffer, 0, &type, 1) == 1 && type == kAlertRecord) {
      mark(leaving, &Leaving::alert_pushed);
    }
  } else if (GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info); event && GST_EVENT_TYPE(event) == GST_EVENT_EOS) {
    // The peer closed first: the encoder passes the end on at once.
    mark(leaving, &Leaving::alert_pushed);
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_idle(GstPad*, GstPadProbeInfo*, gpointer data) {
  mark(*static_cast<LeavingPtr*>(data), &Leaving::idle);
  return GST_PAD_PROBE_REMOVE;
}

bool wait_for(const LeavingPtr& leaving, bool Leaving::*flag, std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(leaving->mutex);
  return leaving->changed.wait_until(lock, until, [&] { return (*leaving).*flag; });
}

// The encoder's request pads: what the SCTP encoder writes into.
std::vector<GRef<GstPad>> sink_pads(GstElement* element) {
  std::vector<GRef<GstPad>> pads;
  GST_OBJECT_LOCK(element);
  for (GList* l = element->sinkpads; l != nullptr; l = l->next) pads.push_back(g_ref_borrowed(GST_PAD(l->data)));
  GST_OBJECT_UNLOCK(element);
  return pads;
}

struct Closing {
  GRef<GstPad> src;
  LeavingPtr leaving;
  PadProbe records;
};

}  // namespace

void send_close_notify(GstElement* webrtc, std::chrono::milliseconds limit) {
  if (webrtc == nullptr) return;
  const auto started = std::chrono::steady_clock::now();
  const auto until = started + limit;
  std::vector<Closing> closing;
  for (auto& encoder : find_inner(webrtc, "dtlsenc")) {
    gint state = 0;
    g_object_get(encoder.get(), "connection-state", &state, nullptr);
    if (state != kDtlsConnected) continue;
    auto sinks = sink_pads(encoder.get());
    GRef<GstPad> src(gst_element_get_static_pad(encoder.get(), "src"));
    if (sinks.empty() || !src) continue;
    Closing c{std::move(src), std::make_shared<Leaving>(), {}};
    const gulong id = add_probe(c.src.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                                on_record, c.leaving);
    if (id == 0) continue;
    c.records = PadProbe(c.src.get(), id);
    // The encoder answers the end of its input with the close_notify, queued
    // behind the records it holds; a record the SCTP encoder gives it after
    // this is refused, which is the end of the association.
    for (auto& sink : sinks) gst_pad_send_event(sink.get(), gst_event_new_eos());
    closing.push_back(std::move(c));
  }
  std::size_t sent = 0;
  for (auto& c : closing) {
    if (!wait_for(c.leaving, &Leaving::alert_pushed, until)) continue;
    // Seen on its way: the push into the ICE sink returns before the pad
    // goes idle, and stopping the sink earlier would drop it.
    add_probe(c.src.get(), GST_PAD_PROBE_TYPE_IDLE, on_idle, c.leaving);
    if (wait_for(c.leaving, &Leaving::idle, until)) ++sent;
  }
  if (closing.empty()) return;
  TQV_DEBUG(kTarget, "DTLS close_notify: {} z {} wyslane po {} ms", sent, closing.size(),
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

void release_waiting_sends(GstElement* webrtc) {
  if (webrtc == nullptr) return;
  // The SCTP encoder's input pads: a send into a full association retries
  // there until its pad flushes, and this stack's encoder does not flush
  // them itself when it stops. What the flush passes downstream meets a
  // DTLS encoder that has ended already.
  std::size_t flushed = 0;
  for (auto& encoder : find_inner(webrtc, "sctpenc")) {
    for (auto& sink : sink_pads(encoder.get())) {
      gst_pad_send_event(sink.get(), gst_event_new_flush_start());
      ++flushed;
    }
  }
  if (flushed > 0) TQV_DEBUG(kTarget, "kanaly danych: {} wejsc SCTP oproznionych przed zatrzymaniem", flushed);
}

}  // namespace tqv_core::webrtc
