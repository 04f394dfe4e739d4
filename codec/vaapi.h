#pragma once
// The VAAPI device search the encoder and the decoder share.

struct AVBufferRef;

namespace quenlaris::codec::vaapi {

// A device context on the first render node (/dev/dri/renderD*, in name order) that opens as a
// VAAPI device; nullptr when none does. The caller owns the reference (av_buffer_unref).
AVBufferRef* open_render_node();

}  // namespace quenlaris::codec::vaapi
