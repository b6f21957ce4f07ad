// The elements' registration, shared by the plugin and the tests.
#include "elements.hpp"

gboolean qz_gst_register_elements(GstPlugin* plugin) {
    return gst_element_register(plugin, "qzaecprobe", GST_RANK_NONE, qz_aec_probe_get_type()) &&
           gst_element_register(plugin, "qzaec", GST_RANK_NONE, qz_aec_get_type());
}
