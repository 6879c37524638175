// Compiled only by the layer tests, with a header of a layer the probe does not link.
#include KR_PROBE_HEADER
