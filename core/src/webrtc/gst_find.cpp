/*
 * Walks a bin recursively and collects strong references to the elements whose factory name
 * matches, so the result stays usable after the iterator is freed.
 */
#include "webrtc/gst_find.hpp"

namespace tqv_core::webrtc {

std::vector<GRef<GstElement>> find_inner(GstElement* bin, const char* factory_name) {
  std::vector<GRef<GstElement>> found;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  for (bool more = true; more;) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory != nullptr && g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), factory_name) == 0) {
          found.push_back(g_ref_borrowed(element));
        }
        g_value_reset(&item);
        break;
      }
      // The bin changed during the walk. The resync starts it over from the beginning, so the
      // matches gathered so far are dropped, or they would appear twice.
      case GST_ITERATOR_RESYNC:
        found.clear();
        gst_iterator_resync(it);
        break;
      default: more = false; break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

}  // namespace tqv_core::webrtc
