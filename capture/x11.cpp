// X11 capture: RandR 1.5 monitors as displays, MIT-SHM (memfd) or GetImage grabs, XDamage to
// skip unchanged screens, swscale for scaling and BGRX -> NV12 (BT.709, limited range).

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include "capture/backend.h"
#include "capture/convert.h"

namespace quenlaris::capture::detail {

namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <typename T>
Reply<T> reply(T* p) {
    return Reply<T>(p, &std::free);
}

struct ConnectionDeleter {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

struct Opened {
    Connection connection;
    xcb_screen_t* screen = nullptr;
};

std::expected<Opened, CaptureError> open_display(const std::string& name) {
    int screen_number = 0;
    Connection c(xcb_connect(name.c_str(), &screen_number));
    if (!c || xcb_connection_has_error(c.get())) return std::unexpected(CaptureError{CaptureError::Unsupported{}});
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem || !it.data) return std::unexpected(CaptureError{CaptureError::Unsupported{}});
    Opened o;
    o.screen = it.data;
    o.connection = std::move(c);
    return o;
}

struct Monitor {
    std::uint32_t id;
    std::int32_t x, y;
    std::uint32_t width, height;
    bool primary;
};

// FNV-1a of a monitor's name: the same for the same name on every connection.
std::uint32_t name_id(std::string_view name) {
    std::uint32_t h = 2166136261u;
    for (unsigned char ch : name) h = (h ^ ch) * 16777619u;
    return h;
}

// A monitor's id comes from its name, not from the name's atom: an X server that resets when its
// last client leaves (Xvfb without -noreset) forgets its atoms, and the next client to ask for the
// monitors may get the name under another atom. The greeting's list and the capture that follows
// it run on different connections and must agree on the id.
std::vector<std::uint32_t> monitor_ids(xcb_connection_t* c, const std::vector<xcb_atom_t>& names) {
    std::vector<xcb_get_atom_name_cookie_t> cookies;
    for (xcb_atom_t atom : names) cookies.push_back(xcb_get_atom_name(c, atom));
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto r = reply(xcb_get_atom_name_reply(c, cookies[i], nullptr));
        std::uint32_t id = r ? name_id(std::string_view(xcb_get_atom_name_name(r.get()),
                                                         static_cast<std::size_t>(xcb_get_atom_name_name_length(r.get()))))
                             : names[i];
        // Ids are unique within the list, and never 0; a clash moves on, the same way every time.
        while (id == 0 || std::find(ids.begin(), ids.end(), id) != ids.end()) ++id;
        ids.push_back(id);
    }
    return ids;
}

std::vector<Monitor> monitors(xcb_connection_t* c, xcb_screen_t* screen) {
    std::vector<Monitor> list;
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    if (randr && randr->present) {
        auto version = reply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
        if (version && (version->major_version > 1 || version->minor_version >= 5)) {
            auto r = reply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 1), nullptr));
            if (r) {
                std::vector<xcb_atom_t> names;
                for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
                    const auto* m = it.data;
                    if (m->width == 0 || m->height == 0) continue;
                    list.push_back({m->name, m->x, m->y, m->width, m->height, m->primary != 0});
                    names.push_back(m->name);
                }
                const auto ids = monitor_ids(c, names);
                for (std::size_t i = 0; i < list.size(); ++i) list[i].id = ids[i];
            }
        }
    }
    // Without RandR monitors the whole root window is the one display.
    if (list.empty() && screen->width_in_pixels && screen->height_in_pixels)
        list.push_back({screen->root, 0, 0, screen->width_in_pixels, screen->height_in_pixels, true});
    return list;
}

std::vector<DisplayHandle> handles(const std::vector<Monitor>& list) {
    std::vector<DisplayHandle> out;
    for (std::size_t i = 0; i < list.size(); ++i)
        out.push_back(make_handle(i, list[i].id, list[i].x, list[i].y, list[i].width, list[i].height));
    // The main display is the one at the origin. A layout without a monitor at (0, 0) still needs
    // one: the RandR primary monitor, else the first, takes the role.
    if (!out.empty() && std::none_of(out.begin(), out.end(), [](const DisplayHandle& d) { return d.main; })) {
        auto primary = std::find_if(list.begin(), list.end(), [](const Monitor& m) { return m.primary; });
        out[primary == list.end() ? 0 : static_cast<std::size_t>(primary - list.begin())].main = true;
    }
    return out;
}

// Bits per pixel of the root window's depth in client images.
int root_bits_per_pixel(xcb_connection_t* c, xcb_screen_t* screen) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
        if (it.data->depth == screen->root_depth) return it.data->bits_per_pixel;
    return 0;
}

class X11Grabber final : public Grabber {
public:
    ~X11Grabber() override {
        if (sws_) sws_freeContext(sws_);
        if (conn_) {
            if (segment_) xcb_shm_detach(conn_.get(), segment_);
            if (damage_) xcb_damage_destroy(conn_.get(), damage_);
            if (region_) xcb_xfixes_destroy_region(conn_.get(), region_);
            xcb_flush(conn_.get());
        }
        if (map_) munmap(map_, map_size_);
    }

    std::expected<void, CaptureError> open(Opened opened, const Monitor& m, std::uint32_t out_w, std::uint32_t out_h) {
        conn_ = std::move(opened.connection);
        xcb_connection_t* c = conn_.get();
        root_ = opened.screen->root;
        // Clamp to the root window: GetImage outside it is an error.
        x_ = std::clamp<std::int32_t>(m.x, 0, opened.screen->width_in_pixels);
        y_ = std::clamp<std::int32_t>(m.y, 0, opened.screen->height_in_pixels);
        w_ = std::min<std::uint32_t>(m.width, opened.screen->width_in_pixels - x_);
        h_ = std::min<std::uint32_t>(m.height, opened.screen->height_in_pixels - y_);
        if (w_ == 0 || h_ == 0) return std::unexpected(CaptureError{CaptureError::Start{"la pantalla está fuera de la raíz X11"}});
        whole_root_ = x_ == 0 && y_ == 0 && w_ == opened.screen->width_in_pixels && h_ == opened.screen->height_in_pixels;
        if (root_bits_per_pixel(c, opened.screen) != 32 || opened.screen->root_depth < 24 ||
            xcb_get_setup(c)->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
            return std::unexpected(CaptureError{CaptureError::Start{"formato de píxel X11 no admitido (se necesita 24/32 bits)"}});

        open_shm();
        open_damage();

        if (out_w == w_ && out_h == h_) {
            mode_ = Mode::Direct;
        } else if (out_w * 2 == w_ && out_h * 2 == h_) {
            mode_ = Mode::Half;
        } else if (auto r = open_scaler(out_w, out_h); !r) {
            return r;
        }
        // One grab now, so a display that cannot be read fails the start instead of every tick.
        if (!fetch()) return std::unexpected(CaptureError{CaptureError::Start{"no se pudo leer la imagen de la pantalla"}});
        return {};
    }

    // Any other size: swscale, bilinear.
    std::expected<void, CaptureError> open_scaler(std::uint32_t out_w, std::uint32_t out_h) {
        mode_ = Mode::Scaled;
        sws_ = sws_getContext(static_cast<int>(w_), static_cast<int>(h_), AV_PIX_FMT_BGR0, static_cast<int>(out_w),
                              static_cast<int>(out_h), AV_PIX_FMT_NV12,
                              SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!sws_) return std::unexpected(CaptureError{CaptureError::Start{"no se pudo preparar la conversión de color"}});
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        // Source: full-range R'G'B'; destination: limited ("video") range Y'CbCr.
        sws_setColorspaceDetails(sws_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
        return {};
    }

    bool changed() override {
        if (!damage_) return true; // without XDamage every tick counts as a change
        bool notified = false;
        while (xcb_generic_event_t* e = xcb_poll_for_event(conn_.get())) {
            if ((e->response_type & 0x7f) == damage_event_ + XCB_DAMAGE_NOTIFY) notified = true;
            std::free(e);
        }
        if (!notified) return false;
        if (whole_root_) {
            // Any damage is this display's: clear it without waiting for a reply.
            xcb_damage_subtract(conn_.get(), damage_, XCB_NONE, XCB_NONE);
            return true;
        }
        // Take the accumulated damage and see whether any of it touches this display.
        xcb_damage_subtract(conn_.get(), damage_, XCB_NONE, region_);
        auto r = reply(xcb_xfixes_fetch_region_reply(conn_.get(), xcb_xfixes_fetch_region(conn_.get(), region_), nullptr));
        if (!r) return true;
        const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(r.get());
        int n = xcb_xfixes_fetch_region_rectangles_length(r.get());
        for (int i = 0; i < n; ++i) {
            const auto& rc = rects[i];
            if (rc.x < x_ + static_cast<std::int32_t>(w_) && rc.x + rc.width > x_ && rc.y < y_ + static_cast<std::int32_t>(h_) &&
                rc.y + rc.height > y_)
                return true;
        }
        return false;
    }

    bool fetch() override {
        pixels_ = nullptr;
        if (segment_) {
            auto r = reply(xcb_shm_get_image_reply(
                conn_.get(),
                xcb_shm_get_image(conn_.get(), root_, static_cast<std::int16_t>(x_), static_cast<std::int16_t>(y_),
                                  static_cast<std::uint16_t>(w_), static_cast<std::uint16_t>(h_), ~0u,
                                  XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
                nullptr));
            if (!r) return false;
            pixels_ = static_cast<const std::uint8_t*>(map_);
        } else {
            if (!get_image(fallback_)) return false;
            pixels_ = fallback_.data();
        }
        return true;
    }

    bool convert(PixelBuffer& out) override {
        if (!pixels_) return false;
        if (mode_ == Mode::Direct) {
            convert::bgrx_to_nv12(pixels_, std::size_t{w_} * 4, out);
            return true;
        }
        if (mode_ == Mode::Half) {
            convert::bgrx_to_nv12_half(pixels_, std::size_t{w_} * 4, out);
            return true;
        }
        const std::uint8_t* src[4] = {pixels_, nullptr, nullptr, nullptr};
        const int src_stride[4] = {static_cast<int>(w_ * 4), 0, 0, 0};
        std::uint8_t* dst[4] = {out.y(), out.uv(), nullptr, nullptr};
        const int dst_stride[4] = {static_cast<int>(out.stride()), static_cast<int>(out.stride()), 0, 0};
        return sws_scale(sws_, src, src_stride, 0, static_cast<int>(h_), dst, dst_stride) > 0;
    }

private:
    // The core protocol's GetImage: slower (the image travels over the socket) but always there.
    bool get_image(std::vector<std::uint8_t>& into) {
        auto r = reply(xcb_get_image_reply(
            conn_.get(),
            xcb_get_image(conn_.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(x_),
                          static_cast<std::int16_t>(y_), static_cast<std::uint16_t>(w_), static_cast<std::uint16_t>(h_), ~0u),
            nullptr));
        if (!r) return false;
        std::size_t need = static_cast<std::size_t>(w_) * h_ * 4;
        if (static_cast<std::size_t>(xcb_get_image_data_length(r.get())) < need) return false;
        into.assign(xcb_get_image_data(r.get()), xcb_get_image_data(r.get()) + need);
        return true;
    }

    void open_shm() {
        xcb_connection_t* c = conn_.get();
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
        if (!ext || !ext->present) return;
        auto v = reply(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
        if (!v || (v->major_version == 1 && v->minor_version < 2)) return; // fd passing needs 1.2
        map_size_ = static_cast<std::size_t>(w_) * h_ * 4;
        int fd = memfd_create("quenlaris-capture", MFD_CLOEXEC);
        if (fd < 0) return;
        if (ftruncate(fd, static_cast<off_t>(map_size_)) != 0) {
            close(fd);
            return;
        }
        void* map = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) {
            close(fd);
            return;
        }
        xcb_shm_seg_t seg = xcb_generate_id(c);
        // XCB sends the descriptor and closes it.
        xcb_generic_error_t* err = xcb_request_check(c, xcb_shm_attach_fd_checked(c, seg, fd, 0));
        if (err) {
            std::free(err);
            munmap(map, map_size_);
            return;
        }
        map_ = map;
        segment_ = seg;
    }

    void open_damage() {
        xcb_connection_t* c = conn_.get();
        const xcb_query_extension_reply_t* dmg = xcb_get_extension_data(c, &xcb_damage_id);
        const xcb_query_extension_reply_t* fix = xcb_get_extension_data(c, &xcb_xfixes_id);
        if (!dmg || !dmg->present || !fix || !fix->present) return;
        auto fv = reply(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
        auto dv = reply(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        if (!fv || !dv) return;
        region_ = xcb_generate_id(c);
        xcb_xfixes_create_region(c, region_, 0, nullptr);
        damage_ = xcb_generate_id(c);
        xcb_generic_error_t* err =
            xcb_request_check(c, xcb_damage_create_checked(c, damage_, root_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY));
        if (err) {
            std::free(err);
            damage_ = 0;
            return;
        }
        damage_event_ = dmg->first_event;
    }

    Connection conn_;
    xcb_window_t root_ = 0;
    std::int32_t x_ = 0, y_ = 0;
    std::uint32_t w_ = 0, h_ = 0;
    xcb_shm_seg_t segment_ = 0;
    void* map_ = nullptr;
    std::size_t map_size_ = 0;
    std::vector<std::uint8_t> fallback_;
    const std::uint8_t* pixels_ = nullptr;
    xcb_damage_damage_t damage_ = 0;
    xcb_xfixes_region_t region_ = 0;
    std::uint8_t damage_event_ = 0;
    bool whole_root_ = false; // the display is the whole root window
    enum class Mode { Direct, Half, Scaled };
    Mode mode_ = Mode::Direct;
    SwsContext* sws_ = nullptr;
};

}  // namespace

// GCC 12 reads the move of the error's variant as copying its unset alternatives
// (-Wmaybe-uninitialized in release builds): a false report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::expected<std::vector<DisplayHandle>, CaptureError> x11_displays(const std::string& display) {
    auto opened = open_display(display);
    if (!opened) return std::unexpected(opened.error());
    auto list = handles(monitors(opened->connection.get(), opened->screen));
    if (list.empty()) return std::unexpected(CaptureError{CaptureError::NoDisplay{}});
    return list;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool x11_works(const std::string& display) {
    auto opened = open_display(display);
    if (!opened) return false;
    xcb_connection_t* c = opened->connection.get();
    auto r = reply(xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, opened->screen->root, 0, 0, 1, 1, ~0u), nullptr));
    return r != nullptr;
}

std::expected<std::unique_ptr<Grabber>, CaptureError> x11_grabber(const std::string& display, std::uint32_t display_id,
                                                                  std::uint32_t out_width, std::uint32_t out_height,
                                                                  const CaptureConfig&) {
    auto opened = open_display(display);
    if (!opened) return std::unexpected(opened.error());
    auto list = monitors(opened->connection.get(), opened->screen);
    auto m = std::find_if(list.begin(), list.end(), [&](const Monitor& x) { return x.id == display_id; });
    if (m == list.end()) return std::unexpected(CaptureError{CaptureError::UnknownDisplay{display_id}});
    auto grabber = std::make_unique<X11Grabber>();
    if (auto ok = grabber->open(std::move(*opened), *m, out_width, out_height); !ok) return std::unexpected(ok.error());
    return grabber;
}

}  // namespace quenlaris::capture::detail
