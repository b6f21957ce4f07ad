// libgstqzaec.so: the plugin that holds qzaecprobe and qzaec.
#include "elements.hpp"

#define PACKAGE "qzaec"

// It links FFTW (GPL) through the delay estimator.
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, qzaec,
                  "Acoustic echo cancellation and noise suppression (libqzAECKernel)", qz_gst_register_elements,
                  QZAEC_VERSION, "GPL", "qzaec", "https://qzaec.invalid/")
