#include "codec/vaapi.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/hwcontext.h>
}

namespace quenlaris::codec::vaapi {

AVBufferRef* open_render_node() {
    std::error_code ec;
    std::vector<std::string> nodes;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
        if (entry.path().filename().string().starts_with("renderD")) nodes.push_back(entry.path().string());
    std::sort(nodes.begin(), nodes.end());
    for (const auto& node : nodes) {
        AVBufferRef* device = nullptr;
        if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0) == 0) return device;
    }
    return nullptr;
}

}  // namespace quenlaris::codec::vaapi
