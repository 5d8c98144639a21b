/*
 * Puts a pad probe on the sender's output that lets media packets through and charges the rest to
 * the budget, dropping what it cannot pay for. Buffers arrive singly or in lists, and both end in
 * the same per-packet decision. The probe owns its small state object, while the budget is only
 * borrowed.
 */
#include "webrtc/retransmit_gate.hpp"

#include <gst/rtp/rtp.h>

#include <chrono>

namespace tqv_core::webrtc {

namespace {

struct Gate {
  std::uint32_t media_ssrc = 0;
  RetransmitBudget* budget = nullptr;

  // A packet that is not RTP passes.
  bool is_retransmission(GstBuffer* buffer) const {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return false;
    const std::uint32_t ssrc = gst_rtp_buffer_get_ssrc(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    return ssrc != media_ssrc;
  }
  bool refuses(GstBuffer* buffer) const {
    return is_retransmission(buffer) && !budget->take(std::chrono::steady_clock::now());
  }
};

GstPadProbeReturn on_output(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const auto* gate = static_cast<const Gate*>(data);
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    return buffer != nullptr && gate->refuses(buffer) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  }
  GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
  if (list == nullptr) return GST_PAD_PROBE_OK;
  bool any = false;
  // This pass only looks and takes nothing from the budget, so a list of plain media goes on
  // without being made writable.
  for (guint i = 0; i < gst_buffer_list_length(list) && !any; ++i) any = gate->is_retransmission(gst_buffer_list_get(list, i));
  if (!any) return GST_PAD_PROBE_OK;
  list = gst_buffer_list_make_writable(list);
  gst_buffer_list_foreach(
      list,
      +[](GstBuffer** buffer, guint, gpointer data) -> gboolean {
        if (*buffer != nullptr && static_cast<const Gate*>(data)->refuses(*buffer)) {
          // Setting the entry to null removes it from the list, and its reference has to be
          // released here.
          gst_buffer_unref(*buffer);
          *buffer = nullptr;
        }
        return TRUE;
      },
      const_cast<Gate*>(gate));
  // Making the list writable may have replaced it with a copy, so the probe info must carry the
  // new pointer.
  GST_PAD_PROBE_INFO_DATA(info) = list;
  return GST_PAD_PROBE_OK;
}

}  // namespace

PadProbe gate_retransmissions(GstElement* rtxsend, std::uint32_t media_ssrc, RetransmitBudget* budget) {
  GRef<GstPad> pad(gst_element_get_static_pad(rtxsend, "src"));
  if (!pad) return {};
  // The destroy callback frees the Gate together with the probe.
  const gulong id = gst_pad_add_probe(
      pad.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), on_output,
      new Gate{media_ssrc, budget}, [](gpointer p) { delete static_cast<Gate*>(p); });
  return id != 0 ? PadProbe(pad.get(), id) : PadProbe{};
}

}  // namespace tqv_core::webrtc
