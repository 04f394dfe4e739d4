// The X11 clipboard: one service per display for the whole process.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include "input/display.h"
#include "logging/area.h"
#include "platform/clipboard.h"

namespace quenlaris::platform::clipboard {

namespace {
const std::shared_ptr<spdlog::logger>& log() {
    static const auto logger = logging::logger("quenlaris_platform::clipboard");
    return logger;
}

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One step of reading from another application (its answer, or one chunk of an incremental
// transfer) may take this long; a whole read at most kReadTotal. A hung owner costs no more.
constexpr auto kReadStep = 1s;
constexpr auto kReadTotal = 10s;
// An incremental transfer to a requestor that stops taking chunks is dropped after this.
constexpr auto kServeIdle = 10s;
// Data larger than this go out incrementally (INCR), in chunks of this size.
constexpr std::size_t kChunk = 256 * 1024;

// Replaces invalid UTF-8 with U+FFFD, so text from other applications is always valid.
std::string valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                    : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        bool ok = len > 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (ok && len == 3) {
            const auto d = static_cast<unsigned char>(s[i + 1]);
            ok = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0);  // overlong, surrogates
        } else if (ok && len == 4) {
            const auto d = static_cast<unsigned char>(s[i + 1]);
            ok = !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);
        }
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string latin1_to_utf8(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string utf8_to_latin1(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < s.size()) {
            out.push_back(static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(s[++i]) & 0x3F)));
        } else if ((c & 0xC0) != 0x80) {
            out.push_back('?');  // not in Latin-1
        }
    }
    return out;
}

std::atomic<std::uint64_t> next_writer{1};

class Service : public std::enable_shared_from_this<Service> {
public:
    static std::shared_ptr<Service> get(const std::string& display) {
        static std::mutex mutex;
        // Never destroyed: the selection must be served for as long as the process lives.
        static auto* services = new std::map<std::string, std::shared_ptr<Service>>();
        std::lock_guard lock(mutex);
        auto it = services->find(display);
        if (it != services->end() && it->second->alive()) return it->second;
        auto service = std::make_shared<Service>();
        if (!service->start(display)) return nullptr;
        (*services)[display] = service;
        return service;
    }

    ~Service() {
        if (thread_.joinable()) {
            char q = 'q';
            (void)::write(wake_[1], &q, 1);
            thread_.join();
        }
        for (int fd : wake_) {
            if (fd >= 0) ::close(fd);
        }
        if (c_) xcb_disconnect(c_);
    }

    bool alive() const { return alive_.load(); }

    std::uint64_t count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

    std::optional<ClipboardContent> read() {
        std::unique_lock lock(mutex_);
        // A change being read is waited for briefly; a slow owner answers nothing for now.
        cv_.wait_for(lock, 2 * kReadStep, [&] { return ready_ || !alive_; });
        return ready_ ? content_ : std::nullopt;
    }

    std::optional<ClipboardContent> poll(std::uint64_t& last_seen, std::uint64_t writer) {
        std::lock_guard lock(mutex_);
        if (count_ == last_seen) return std::nullopt;
        if (writer_ == writer) {
            last_seen = count_;
            return std::nullopt;
        }
        if (!ready_) return std::nullopt;  // still being read; reported once it is
        last_seen = count_;
        return content_;
    }

    // Returns once the selection is ours (or after a bounded wait), so that a paste right
    // after it finds the new content.
    void write(const ClipboardContent& content, std::uint64_t writer) {
        std::unique_lock lock(mutex_);
        pending_ = content;
        pending_writer_ = writer;
        content_ = content;
        ready_ = true;
        const std::uint64_t ticket = ++write_requests_;
        char w = 'w';
        (void)::write(wake_[1], &w, 1);
        cv_.wait_for(lock, kReadTotal, [&] { return writes_done_ >= ticket || !alive_; });
    }

private:
    struct Offer {
        xcb_atom_t type;
        std::shared_ptr<const std::string> data;
    };
    struct Transfer {
        xcb_window_t requestor;
        xcb_atom_t property;
        Offer offer;
        std::size_t offset = 0;
        bool finished = false;  // the last data chunk is out; the empty one follows
        SteadyClock::time_point last;
    };

public:
    bool start(const std::string& display) {
        c_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c_)) return false;
        auto* xfixes = xcb_get_extension_data(c_, &xcb_xfixes_id);
        if (!xfixes || !xfixes->present) return false;
        xfixes_event_ = xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY;
        std::free(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 5, 0), nullptr));

        const char* names[] = {"CLIPBOARD",     "TARGETS",   "TIMESTAMP",   "MULTIPLE",
                               "INCR",          "UTF8_STRING", "STRING",    "TEXT",
                               "text/plain;charset=utf-8", "text/uri-list", "x-special/gnome-copied-files",
                               "image/png",     "ATOM",      "INTEGER",     "QUENLARIS_SELECCION",
                               "QUENLARIS_HORA", "x-kde-passwordManagerHint"};
        xcb_intern_atom_cookie_t cookies[std::size(names)];
        for (std::size_t i = 0; i < std::size(names); ++i) {
            cookies[i] = xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
        }
        xcb_atom_t* slots[] = {&CLIPBOARD, &TARGETS, &TIMESTAMP, &MULTIPLE, &INCR, &UTF8_STRING, &STRING, &TEXT,
                               &TEXT_PLAIN_UTF8, &URI_LIST, &GNOME_FILES, &PNG, &ATOM, &INTEGER, &PROP, &STAMP, &SECRET_HINT};
        for (std::size_t i = 0; i < std::size(names); ++i) {
            auto* r = xcb_intern_atom_reply(c_, cookies[i], nullptr);
            if (!r) return false;
            *slots[i] = r->atom;
            std::free(r);
        }

        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, -10, -10, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
        xcb_xfixes_select_selection_input(c_, window_, CLIPBOARD,
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
        xcb_flush(c_);
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        alive_ = true;
        needs_read_ = true;  // what is there now, for read(); never reported as a change
        thread_ = std::thread([this] { run(); });
        return true;
    }

private:
    void run() {
        const int fd = xcb_get_file_descriptor(c_);
        for (;;) {
            take_pending_write();
            if (needs_read_) {
                needs_read_ = false;
                read_selection();
            }
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            const int timeout = transfers_.empty() ? -1 : 1000;
            if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
            if (fds[1].revents & POLLIN) {
                char buf[64];
                bool quit = false;
                for (ssize_t n; (n = ::read(wake_[0], buf, sizeof buf)) > 0;) {
                    quit = quit || std::memchr(buf, 'q', static_cast<std::size_t>(n)) != nullptr;
                }
                if (quit) break;
            }
            while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
                handle(ev);
                std::free(ev);
            }
            expire_transfers();
            if (xcb_connection_has_error(c_)) break;
        }
        std::lock_guard lock(mutex_);
        alive_ = false;
        cv_.notify_all();
    }

    // Takes the selection for what write() stored.
    void take_pending_write() {
        std::optional<ClipboardContent> content;
        std::uint64_t ticket;
        {
            std::lock_guard lock(mutex_);
            content.swap(pending_);
            ticket = write_requests_;
        }
        if (!content) return;
        offers_ = make_offers(*content);
        // ICCCM wants a real server time for the ownership: an empty append to our own
        // property answers with one.
        xcb_change_property(c_, XCB_PROP_MODE_APPEND, window_, STAMP, STRING, 8, 0, nullptr);
        xcb_flush(c_);
        xcb_timestamp_t time = XCB_CURRENT_TIME;
        if (auto* ev = wait_event(
                [&](const xcb_generic_event_t* e) {
                    if ((e->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
                    auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
                    return p->window == window_ && p->atom == STAMP;
                },
                SteadyClock::now() + kReadStep)) {
            time = reinterpret_cast<xcb_property_notify_event_t*>(ev)->time;
            std::free(ev);
        }
        owner_time_ = time;
        owning_ = true;
        {
            std::lock_guard lock(mutex_);
            written_ = std::move(content);
        }
        xcb_set_selection_owner(c_, window_, CLIPBOARD, time);
        // The owner query is answered after the ownership change, so the change is in force.
        std::free(xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, CLIPBOARD), nullptr));
        std::lock_guard lock(mutex_);
        writes_done_ = ticket;
        cv_.notify_all();
    }

    std::map<xcb_atom_t, Offer> make_offers(const ClipboardContent& content) const {
        std::map<xcb_atom_t, Offer> offers;
        auto put = [&](xcb_atom_t target, xcb_atom_t type, std::shared_ptr<const std::string> data) {
            offers[target] = Offer{type, std::move(data)};
        };
        auto text_offers = [&](std::string utf8) {
            auto text = std::make_shared<const std::string>(std::move(utf8));
            put(UTF8_STRING, UTF8_STRING, text);
            put(TEXT_PLAIN_UTF8, TEXT_PLAIN_UTF8, text);
            put(TEXT, UTF8_STRING, text);
            put(STRING, STRING, std::make_shared<const std::string>(utf8_to_latin1(*text)));
        };
        if (auto* t = std::get_if<ClipboardContent::Text>(&content)) {
            text_offers(t->text);
        } else if (auto* i = std::get_if<ClipboardContent::Image>(&content)) {
            put(PNG, PNG, std::make_shared<const std::string>(i->png.begin(), i->png.end()));
        } else {
            const auto& paths = std::get<ClipboardContent::Files>(content).paths;
            const std::string uris = to_uri_list(paths);
            put(URI_LIST, URI_LIST, std::make_shared<const std::string>(uris));
            std::string gnome = "copy";
            for (std::string_view rest = uris; !rest.empty();) {
                const auto end = rest.find("\r\n");
                gnome += "\n";
                gnome += rest.substr(0, end);
                rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
            }
            put(GNOME_FILES, GNOME_FILES, std::make_shared<const std::string>(std::move(gnome)));
            // Pasting into a text field gives the names of the files.
            std::string names;
            for (const auto& p : paths) {
                if (p.filename().empty()) continue;
                if (!names.empty()) names += "\n";
                names += valid_utf8(p.filename().native());
            }
            text_offers(std::move(names));
        }
        return offers;
    }

    void handle(const xcb_generic_event_t* ev) {
        const std::uint8_t type = ev->response_type & 0x7F;
        if (type == xfixes_event_) {
            auto* n = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(ev);
            if (n->selection != CLIPBOARD) return;
            std::lock_guard lock(mutex_);
            ++count_;
            if (n->owner == window_) {
                writer_ = pending_writer_;
                content_ = written_;
                ready_ = true;
            } else {
                writer_ = 0;
                content_.reset();
                ready_ = n->owner == XCB_NONE;  // an owner gone leaves nothing to read
                needs_read_ = n->owner != XCB_NONE;
            }
            cv_.notify_all();
        } else if (type == XCB_SELECTION_CLEAR) {
            auto* c = reinterpret_cast<const xcb_selection_clear_event_t*>(ev);
            if (c->selection == CLIPBOARD) {
                owning_ = false;
                offers_.clear();
            }
        } else if (type == XCB_SELECTION_REQUEST) {
            serve(reinterpret_cast<const xcb_selection_request_event_t*>(ev));
        } else if (type == XCB_PROPERTY_NOTIFY) {
            auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(ev);
            if (p->state == XCB_PROPERTY_DELETE) continue_transfer(p->window, p->atom);
        }
    }

    void serve(const xcb_selection_request_event_t* r) {
        const xcb_atom_t property = r->property == XCB_NONE ? r->target : r->property;
        bool ok = false;
        if (r->selection == CLIPBOARD && owning_) {
            if (r->target == TARGETS) {
                std::vector<xcb_atom_t> atoms = {TARGETS, TIMESTAMP};
                for (const auto& [target, offer] : offers_) atoms.push_back(target);
                xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r->requestor, property, ATOM, 32,
                                    static_cast<std::uint32_t>(atoms.size()), atoms.data());
                ok = true;
            } else if (r->target == TIMESTAMP) {
                xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r->requestor, property, INTEGER, 32, 1,
                                    &owner_time_);
                ok = true;
            } else if (auto it = offers_.find(r->target); it != offers_.end()) {
                const Offer& offer = it->second;
                if (offer.data->size() > kChunk) {
                    // Too large for one request: announce the size and send chunks as the
                    // requestor deletes each one.
                    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
                    xcb_change_window_attributes(c_, r->requestor, XCB_CW_EVENT_MASK, &mask);
                    const auto size = static_cast<std::uint32_t>(offer.data->size());
                    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r->requestor, property, INCR, 32, 1, &size);
                    std::erase_if(transfers_, [&](const Transfer& t) {
                        return t.requestor == r->requestor && t.property == property;
                    });
                    transfers_.push_back(Transfer{r->requestor, property, offer, 0, false, SteadyClock::now()});
                } else {
                    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r->requestor, property, offer.type, 8,
                                        static_cast<std::uint32_t>(offer.data->size()), offer.data->data());
                }
                ok = true;
            }
        }
        xcb_selection_notify_event_t n{};
        n.response_type = XCB_SELECTION_NOTIFY;
        n.time = r->time;
        n.requestor = r->requestor;
        n.selection = r->selection;
        n.target = r->target;
        n.property = ok ? property : XCB_NONE;
        xcb_send_event(c_, 0, r->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
        xcb_flush(c_);
    }

    void continue_transfer(xcb_window_t window, xcb_atom_t property) {
        auto it = std::find_if(transfers_.begin(), transfers_.end(),
                               [&](const Transfer& t) { return t.requestor == window && t.property == property; });
        if (it == transfers_.end()) return;
        Transfer& t = *it;
        const std::size_t n = std::min(kChunk, t.offer.data->size() - t.offset);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, t.requestor, t.property, t.offer.type, 8,
                            static_cast<std::uint32_t>(n), t.offer.data->data() + t.offset);
        t.offset += n;
        t.last = SteadyClock::now();
        if (n == 0) {
            const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
            xcb_change_window_attributes(c_, t.requestor, XCB_CW_EVENT_MASK, &none);
            transfers_.erase(it);
        }
        xcb_flush(c_);
    }

    void expire_transfers() {
        const auto now = SteadyClock::now();
        std::erase_if(transfers_, [&](const Transfer& t) { return now - t.last > kServeIdle; });
    }

    // Waits for the first event that `match` accepts, handling every other event meanwhile; null
    // at the deadline or when the connection breaks.
    template <typename Match>
    xcb_generic_event_t* wait_event(Match match, SteadyClock::time_point deadline) {
        const int fd = xcb_get_file_descriptor(c_);
        for (;;) {
            while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
                if (match(ev)) return ev;
                handle(ev);
                std::free(ev);
            }
            if (xcb_connection_has_error(c_)) return nullptr;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
            if (left <= 0) return nullptr;
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left));
        }
    }

    // The selection converted to `target`: its bytes, or none when the owner refuses, is too
    // slow, or sends more than `limit` bytes.
    std::optional<std::string> convert(xcb_atom_t target, std::size_t limit, SteadyClock::time_point until) {
        xcb_delete_property(c_, window_, PROP);
        xcb_convert_selection(c_, window_, CLIPBOARD, target, PROP, XCB_CURRENT_TIME);
        xcb_flush(c_);
        auto* ev = wait_event(
            [&](const xcb_generic_event_t* e) {
                if ((e->response_type & 0x7F) != XCB_SELECTION_NOTIFY) return false;
                auto* n = reinterpret_cast<const xcb_selection_notify_event_t*>(e);
                return n->requestor == window_ && n->selection == CLIPBOARD && n->target == target;
            },
            std::min(until, SteadyClock::now() + kReadStep));
        if (!ev) return std::nullopt;
        const xcb_atom_t got = reinterpret_cast<xcb_selection_notify_event_t*>(ev)->property;
        std::free(ev);
        if (got == XCB_NONE) return std::nullopt;

        bool incr = false;
        auto first = get_property(limit, &incr);
        if (!first) return std::nullopt;
        if (!incr) return first;
        // Incremental: each deletion of the property asks for the next chunk; an empty one ends.
        std::string data;
        for (;;) {
            auto* nv = wait_event(
                [&](const xcb_generic_event_t* e) {
                    if ((e->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
                    auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
                    return p->window == window_ && p->atom == PROP && p->state == XCB_PROPERTY_NEW_VALUE;
                },
                std::min(until, SteadyClock::now() + kReadStep));
            if (!nv) return std::nullopt;
            std::free(nv);
            auto chunk = get_property(limit - data.size(), nullptr);
            if (!chunk) return std::nullopt;
            if (chunk->empty()) return data;
            data += *chunk;
        }
    }

    // Reads and deletes our property; none when it holds more than `limit` bytes. `incr`, when
    // given, learns whether the owner announced an incremental transfer.
    std::optional<std::string> get_property(std::size_t limit, bool* incr) {
        const auto words = static_cast<std::uint32_t>(std::min<std::size_t>(limit / 4 + 1, UINT32_MAX / 4));
        auto* reply = xcb_get_property_reply(
            c_, xcb_get_property(c_, 1, window_, PROP, XCB_GET_PROPERTY_TYPE_ANY, 0, words), nullptr);
        if (!reply) return std::nullopt;
        std::optional<std::string> out;
        if (incr && reply->type == INCR) {
            *incr = true;
            out = std::string();
        } else {
            const auto len = static_cast<std::size_t>(xcb_get_property_value_length(reply));
            if (reply->bytes_after == 0 && len <= limit) {
                out = std::string(static_cast<const char*>(xcb_get_property_value(reply)), len);
            }
        }
        std::free(reply);
        return out;
    }

    // Reads what another application offers, first match wins: copied files, non-empty text,
    // then a PNG image.
    void read_selection() {
        std::uint64_t started;
        {
            std::lock_guard lock(mutex_);
            started = count_;
        }
        std::optional<ClipboardContent> found;
        const auto until = SteadyClock::now() + kReadTotal;
        if (auto targets = convert(TARGETS, 64 * 1024, until)) {
            std::vector<xcb_atom_t> offered(targets->size() / sizeof(xcb_atom_t));
            std::memcpy(offered.data(), targets->data(), offered.size() * sizeof(xcb_atom_t));
            auto has = [&](xcb_atom_t a) { return std::find(offered.begin(), offered.end(), a) != offered.end(); };
            // A selection its owner marks as a secret (a password copied on purpose) is never
            // sent to the peer.
            if (has(SECRET_HINT)) offered.clear();
            for (xcb_atom_t files : {URI_LIST, GNOME_FILES}) {
                if (found || !has(files)) continue;
                if (auto list = convert(files, kMaxFileListBytes, until)) {
                    auto paths = from_uri_list(*list);
                    if (!paths.empty()) found = ClipboardContent::Files{std::move(paths)};
                }
            }
            for (xcb_atom_t text : {UTF8_STRING, TEXT_PLAIN_UTF8, STRING}) {
                if (found || !has(text)) continue;
                if (auto t = convert(text, kMaxTextBytes, until)) {
                    if (!t->empty()) {
                        found = ClipboardContent::Text{text == STRING ? latin1_to_utf8(*t) : valid_utf8(*t)};
                    }
                    break;
                }
            }
            if (!found && has(PNG)) {
                if (auto png = convert(PNG, kMaxImageBytes, until)) {
                    found = ClipboardContent::Image{std::vector<std::uint8_t>(png->begin(), png->end())};
                }
            }
        }
        std::lock_guard lock(mutex_);
        if (count_ != started) return;  // changed again meanwhile: that change is read next
        content_ = std::move(found);
        ready_ = true;
        cv_.notify_all();
    }

    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = 0;
    std::uint8_t xfixes_event_ = 0;
    xcb_atom_t CLIPBOARD = 0, TARGETS = 0, TIMESTAMP = 0, MULTIPLE = 0, INCR = 0, UTF8_STRING = 0, STRING = 0,
               TEXT = 0, TEXT_PLAIN_UTF8 = 0, URI_LIST = 0, GNOME_FILES = 0, PNG = 0, ATOM = 0, INTEGER = 0,
               PROP = 0, STAMP = 0, SECRET_HINT = 0;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> alive_ = false;

    // Service thread only.
    bool needs_read_ = false;
    bool owning_ = false;
    xcb_timestamp_t owner_time_ = XCB_CURRENT_TIME;
    std::map<xcb_atom_t, Offer> offers_;
    std::vector<Transfer> transfers_;

    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t count_ = 0;   // selection changes seen
    std::uint64_t writer_ = 0;  // the clipboard whose write made the current change, 0: another application
    bool ready_ = false;        // content_ is what the current change offers
    std::optional<ClipboardContent> content_;
    std::optional<ClipboardContent> pending_;  // written, ownership not yet taken
    std::optional<ClipboardContent> written_;  // what our ownership serves
    std::uint64_t pending_writer_ = 0;
    std::uint64_t write_requests_ = 0, writes_done_ = 0;
};

class X11Clipboard final : public Clipboard {
public:
    explicit X11Clipboard(std::shared_ptr<Service> service)
        : service_(std::move(service)), id_(next_writer++), last_seen_(service_->count()) {}

    std::optional<ClipboardContent> read() override { return service_->read(); }
    void write(const ClipboardContent& content) override { service_->write(content, id_); }
    std::optional<ClipboardContent> poll_external_change() override { return service_->poll(last_seen_, id_); }

private:
    std::shared_ptr<Service> service_;
    std::uint64_t id_;
    std::uint64_t last_seen_;
};

class NullClipboard final : public Clipboard {
public:
    std::optional<ClipboardContent> read() override { return std::nullopt; }
    void write(const ClipboardContent&) override {}
    std::optional<ClipboardContent> poll_external_change() override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<Clipboard> open_clipboard(std::string_view display) {
    const std::string name = input::x11_display(display);
    if (!name.empty()) {
        if (auto service = Service::get(name)) return std::make_unique<X11Clipboard>(std::move(service));
    }
    log()->warn("portapapeles: sin servidor X; el portapapeles no se comparte");
    return std::make_unique<NullClipboard>();
}

}  // namespace quenlaris::platform::clipboard
