// The two elements of libgstqzaec.so: qzaecprobe in the playback branch
// (passes the loudspeaker signal through and hands it over by running
// time) and qzaec in the capture branch (the microphone cleaned by
// qzaec::StreamProcessor against its probe's far end).
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

GType qz_aec_probe_get_type(void);
GType qz_aec_get_type(void);

// Registers both elements with plugin (the plugin's init, or a program
// that registers them statically with gst_plugin_register_static()).
gboolean qz_gst_register_elements(GstPlugin* plugin);

G_END_DECLS
