#include "fake_ql.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <atomic>
#include <charconv>
#include <mutex>

namespace fake {
namespace {

struct State {
    std::mutex mutex;
    std::vector<Call> calls;
    std::map<std::string, std::deque<Answer>> scripted;
    std::map<std::string, Answer> defaults;
    int outstanding = 0;
    void* hostUser = nullptr;
    QlHostCallback hostCallback = nullptr;
    std::vector<std::unique_ptr<Session>> sessions;
};

State& state() {
    static State s;
    return s;
}

thread_local std::string lastError;
thread_local bool hasLastError = false;
int coreToken;

void installDefaults(State& s) {
    s.defaults.clear();
    s.defaults["ql_log_init_file"] = Answer::ofText("/tmp/quenlaris-prueba.log");
    s.defaults["ql_core_public_key"] = Answer::ofText("CLAVEPUBLICADEPRUEBA");
    s.defaults["ql_core_fingerprint"] = Answer::ofText("AAAA-BBBB-CCCC-DDDD-EEEE");
    s.defaults["ql_core_device_name"] = Answer::ofText("equipo-de-prueba");
    s.defaults["ql_core_os"] = Answer::ofText("linux 6.1");
    s.defaults["ql_host_session_password"] = Answer::ofText("clave-1");
    s.defaults["ql_host_rotate_session_password"] = Answer::ofText("clave-2");
    s.defaults["ql_host_has_unattended_password"] = Answer::ofBool(false);
    s.defaults["ql_host_start"] = Answer::ofNumber(7777);
    s.defaults["ql_rendezvous_server"] = Answer::ofNull();
    s.defaults["ql_rendezvous_default_server"] = Answer::ofText("rendezvous.prueba:9000");
    s.defaults["ql_rendezvous_device_id"] = Answer::ofNumber(0);
    s.defaults["ql_rendezvous_has_server"] = Answer::ofBool(true);
    s.defaults["ql_session_first_contact"] = Answer::ofBool(false);
    s.defaults["ql_session_offered_host_key"] = Answer::ofText("");
    s.defaults["ql_session_confirm_host"] = Answer::ofBool(true);
    s.defaults["ql_rendezvous_extra_servers"] = Answer::ofText("[]");
    s.defaults["ql_rendezvous_is_online"] = Answer::ofNumber(-1);
    s.defaults["ql_profile_status"] = Answer::ofText("{\"ok\":true}");
    s.defaults["ql_profile_apply"] = Answer::ofText("{\"ok\":true,\"applied\":false}");
    s.defaults["ql_account_status"] = Answer::ofText(
        "{\"ok\":true,\"logged_in\":false,\"email\":\"\",\"name\":\"\",\"must_change_password\":false,"
        "\"server\":\"cuentas.prueba\",\"other_server\":null}");
    s.defaults["ql_account_sync"] = Answer::ofText("{\"ok\":true,\"entries\":[],\"changed\":false,\"version\":1}");
    s.defaults["ql_account_login"] = Answer::ofText("{\"ok\":true}");
    s.defaults["ql_account_change_password"] = Answer::ofText("{\"ok\":true}");
    s.defaults["ql_contacts_json"] = Answer::ofText("[]");
    s.defaults["ql_session_peer_ip"] = Answer::ofText("");
    s.defaults["ql_viewer_default_quality"] = Answer::ofNumber(QL_QUALITY_BALANCED);
    s.defaults["ql_diagnostics_report"] = Answer::ofText("Quenlaris 0.4.4\nServidor: sin conexión por ID arrancada\n");
}

std::string show(const char* text) { return text == nullptr ? std::string("<null>") : std::string(text); }

// Records the call and gives its answer (sleeping its delay outside the lock).
Answer answer(const std::string& function, std::vector<std::string> args) {
    Answer a;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        if (s.defaults.empty()) installDefaults(s);
        s.calls.push_back(Call{function, std::move(args), std::this_thread::get_id()});
        auto& queue = s.scripted[function];
        if (!queue.empty()) {
            a = queue.front();
            queue.pop_front();
        } else if (auto it = s.defaults.find(function); it != s.defaults.end()) {
            a = it->second;
        }
    }
    if (a.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.delayMs));
    if (a.error) {
        lastError = *a.error;
        hasLastError = true;
    }
    return a;
}

char* text(const Answer& a) {
    if (a.error || !a.text) return nullptr;
    State& s = state();
    std::lock_guard lock(s.mutex);
    ++s.outstanding;
    return ::strdup(a.text->c_str());
}

bool boolean(const Answer& a) { return !a.error && a.boolean; }

}  // namespace

void reset() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.calls.clear();
    s.scripted.clear();
    installDefaults(s);
    s.outstanding = 0;
    s.hostUser = nullptr;
    s.hostCallback = nullptr;
    s.sessions.clear();
}

void script(const std::string& function, Answer a) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.defaults.empty()) installDefaults(s);
    s.scripted[function].push_back(std::move(a));
}

void setDefault(const std::string& function, Answer a) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.defaults.empty()) installDefaults(s);
    s.defaults[function] = std::move(a);
}

std::vector<Call> calls() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.calls;
}

std::vector<std::string> callNames() {
    std::vector<std::string> names;
    for (const Call& c : calls()) {
        if (c.function != "ql_string_free" && c.function != "ql_last_error") names.push_back(c.function);
    }
    return names;
}

int count(const std::string& function) { return static_cast<int>(callsOf(function).size()); }

std::vector<Call> callsOf(const std::string& function) {
    std::vector<Call> out;
    for (const Call& c : calls()) {
        if (c.function == function) out.push_back(c);
    }
    return out;
}

int outstandingTexts() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.outstanding;
}

void fireHost(uint32_t kind, const char* t, uint32_t code, uint32_t connection) {
    void* user = nullptr;
    QlHostCallback cb = nullptr;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        user = s.hostUser;
        cb = s.hostCallback;
    }
    if (cb == nullptr) return;
    QlHostEvent e{};
    e.kind = kind;
    e.text = t;
    e.code = code;
    e.connection = connection;
    cb(user, e);
}

bool hasHostCallback() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.hostCallback != nullptr;
}

std::vector<Session> sessions() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::vector<Session> out;
    for (const auto& p : s.sessions) out.push_back(*p);
    return out;
}

void fireViewer(QlSession* session, uint32_t kind, uint32_t code, const char* t) {
    Session copy{};
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        for (const auto& p : s.sessions) {
            if (p->handle == session) copy = *p;
        }
    }
    // As the library promises: no callback once the handle is freed.
    if (copy.callback == nullptr || copy.freed) return;
    QlViewerEvent e{};
    e.kind = kind;
    e.code = code;
    e.text = t;
    copy.callback(copy.userData, e);
}

void fireViewerEvent(QlSession* session, const QlViewerEvent& event) {
    Session copy{};
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        for (const auto& p : s.sessions) {
            if (p->handle == session) copy = *p;
        }
    }
    if (copy.callback != nullptr && !copy.freed) copy.callback(copy.userData, event);
}

void setPeerIP(QlSession* session, std::string ip) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (auto& p : s.sessions) {
        if (p->handle == session) p->peerIP = ip;
    }
}

namespace {
std::atomic<int> samplesAlive{0};
}

int liveSamples() { return samplesAlive.load(); }

}  // namespace fake

struct QlVideoSample {
    std::atomic<int> refs{1};
    fake::SampleSpec spec;
};

QlVideoSample* fake::makeSample(const SampleSpec& spec) {
    auto* sample = new QlVideoSample;
    sample->spec = spec;
    sample->spec.extradata.resize(spec.extradata.size() + 64, 0);
    sample->spec.data.resize(spec.data.size() + 64, 0);
    sample->spec.extradata.resize(spec.extradata.size());
    sample->spec.data.resize(spec.data.size());
    sample->spec.extradata.reserve(spec.extradata.size() + 64);
    sample->spec.data.reserve(spec.data.size() + 64);
    ++samplesAlive;
    return sample;
}

using fake::answer;

namespace {
void registerHost(void* user, QlHostCallback cb) {
    auto& s = fake::state();
    std::lock_guard lock(s.mutex);
    s.hostUser = user;
    s.hostCallback = cb;
}

QlSession* newSession(void* user, QlViewerCallback cb) {
    auto& s = fake::state();
    std::lock_guard lock(s.mutex);
    static uintptr_t next = 0x1000;
    auto session = std::make_unique<fake::Session>();
    session->handle = reinterpret_cast<QlSession*>(next += 0x10);
    session->userData = user;
    session->callback = cb;
    session->freed = false;
    QlSession* handle = session->handle;
    s.sessions.push_back(std::move(session));
    return handle;
}
}  // namespace

extern "C" {

const char* ql_last_error(void) noexcept { return fake::hasLastError ? fake::lastError.c_str() : nullptr; }

void ql_string_free(char* t) noexcept {
    if (t == nullptr) return;
    {
        auto& s = fake::state();
        std::lock_guard lock(s.mutex);
        --s.outstanding;
        s.calls.push_back(fake::Call{"ql_string_free", {t}, std::this_thread::get_id()});
    }
    std::free(t);
}

QlCore* ql_core_new(const char* directory) noexcept {
    auto a = answer("ql_core_new", {fake::show(directory)});
    return a.error ? nullptr : reinterpret_cast<QlCore*>(&fake::coreToken);
}
void ql_core_free(QlCore* core) noexcept { answer("ql_core_free", {core == nullptr ? "<null>" : "core"}); }
char* ql_core_public_key(QlCore*) noexcept { return fake::text(answer("ql_core_public_key", {})); }
char* ql_core_fingerprint(QlCore*) noexcept { return fake::text(answer("ql_core_fingerprint", {})); }
char* ql_core_device_name(QlCore*) noexcept { return fake::text(answer("ql_core_device_name", {})); }
char* ql_core_os(QlCore*) noexcept { return fake::text(answer("ql_core_os", {})); }
char* ql_log_init_file(const char* filter, const char* path) noexcept {
    auto a = answer("ql_log_init_file", {fake::show(filter), fake::show(path)});
    a.error.reset();
    return fake::text(a);
}

uint16_t ql_host_start(QlCore*, uint16_t port, void* user, QlHostCallback cb) noexcept {
    auto a = answer("ql_host_start", {std::to_string(port)});
    if (a.error) return 0;
    registerHost(user, cb);
    const auto bound = static_cast<uint16_t>(a.number);
    if (cb != nullptr) {
        QlHostEvent e{};
        e.kind = QL_HOST_LISTENING;
        e.code = bound;
        cb(user, e);
    }
    return bound;
}
void ql_host_stop(QlCore*) noexcept { answer("ql_host_stop", {}); }
void ql_rendezvous_retry_now(QlCore*) noexcept { answer("ql_rendezvous_retry_now", {}); }
bool ql_host_disconnect(QlCore*, const char* fingerprint) noexcept {
    return fake::boolean(answer("ql_host_disconnect", {fake::show(fingerprint)}));
}
void ql_host_resolve_approval(QlCore*, uint32_t id, bool allow) noexcept {
    answer("ql_host_resolve_approval", {std::to_string(id), allow ? "true" : "false"});
}

void ql_host_approval_unanswered(QlCore*, uint32_t id) noexcept { answer("ql_host_approval_unanswered", {std::to_string(id)}); }
char* ql_host_session_password(QlCore*) noexcept { return fake::text(answer("ql_host_session_password", {})); }
char* ql_host_rotate_session_password(QlCore*) noexcept { return fake::text(answer("ql_host_rotate_session_password", {})); }
bool ql_host_set_unattended_password(QlCore*, const char* p) noexcept {
    return fake::boolean(answer("ql_host_set_unattended_password", {p == nullptr ? "<null>" : "<texto>"}));
}
bool ql_host_has_unattended_password(QlCore*) noexcept { return fake::boolean(answer("ql_host_has_unattended_password", {})); }
bool ql_host_allow_passwordless(QlCore*) noexcept { return fake::boolean(answer("ql_host_allow_passwordless", {})); }
bool ql_host_set_allow_passwordless(QlCore*, bool allow) noexcept {
    return fake::boolean(answer("ql_host_set_allow_passwordless", {allow ? "true" : "false"}));
}
bool ql_host_direct_enabled(QlCore*) noexcept { return fake::boolean(answer("ql_host_direct_enabled", {})); }
bool ql_host_set_direct_enabled(QlCore*, bool e) noexcept {
    return fake::boolean(answer("ql_host_set_direct_enabled", {e ? "true" : "false"}));
}
bool ql_settings_password_is_default(QlCore*) noexcept { return fake::boolean(answer("ql_settings_password_is_default", {})); }
bool ql_settings_set_password(QlCore*, const char* p) noexcept {
    return fake::boolean(answer("ql_settings_set_password", {p == nullptr ? "<null>" : "<texto>"}));
}
bool ql_settings_verify_password(QlCore*, const char* p) noexcept {
    return fake::boolean(answer("ql_settings_verify_password", {fake::show(p)}));
}
bool ql_permission_accessibility(void) noexcept { return fake::boolean(answer("ql_permission_accessibility", {})); }
bool ql_permission_screen_recording(void) noexcept { return fake::boolean(answer("ql_permission_screen_recording", {})); }
bool ql_permission_request_screen_recording(void) noexcept {
    return fake::boolean(answer("ql_permission_request_screen_recording", {}));
}
char* ql_diagnostics_report(QlCore*) noexcept { return fake::text(answer("ql_diagnostics_report", {})); }

bool ql_rendezvous_start(QlCore*, void* user, QlHostCallback cb) noexcept {
    auto a = answer("ql_rendezvous_start", {});
    if (a.error) return false;
    registerHost(user, cb);
    return true;
}
void ql_rendezvous_reconnect(QlCore*) noexcept { answer("ql_rendezvous_reconnect", {}); }
uint32_t ql_rendezvous_device_id(QlCore*) noexcept {
    return static_cast<uint32_t>(answer("ql_rendezvous_device_id", {}).number);
}
char* ql_rendezvous_server(QlCore*) noexcept { return fake::text(answer("ql_rendezvous_server", {})); }
bool ql_rendezvous_set_server(QlCore*, const char* server) noexcept {
    return fake::boolean(answer("ql_rendezvous_set_server", {fake::show(server)}));
}
char* ql_rendezvous_default_server(void) noexcept { return fake::text(answer("ql_rendezvous_default_server", {})); }
char* ql_rendezvous_extra_servers(QlCore*) noexcept { return fake::text(answer("ql_rendezvous_extra_servers", {})); }
bool ql_rendezvous_set_extra_servers(QlCore*, const char* t) noexcept {
    return fake::boolean(answer("ql_rendezvous_set_extra_servers", {fake::show(t)}));
}
bool ql_rendezvous_query_presence(QlCore*, const uint32_t* ids, size_t count) noexcept {
    std::vector<std::string> args;
    for (size_t i = 0; i < count; ++i) args.push_back(std::to_string(ids[i]));
    return fake::boolean(answer("ql_rendezvous_query_presence", args));
}
int32_t ql_rendezvous_is_online(QlCore*, uint32_t id) noexcept {
    return static_cast<int32_t>(answer("ql_rendezvous_is_online", {std::to_string(id)}).number);
}
char* ql_profile_apply(QlCore*, const char* t) noexcept { return fake::text(answer("ql_profile_apply", {fake::show(t)})); }
char* ql_profile_status(QlCore*) noexcept { return fake::text(answer("ql_profile_status", {})); }
char* ql_account_status(QlCore*) noexcept { return fake::text(answer("ql_account_status", {})); }
char* ql_account_login(QlCore*, const char* email, const char*) noexcept {
    return fake::text(answer("ql_account_login", {fake::show(email), "<texto>"}));
}
char* ql_account_change_password(QlCore*, const char*, const char*) noexcept {
    return fake::text(answer("ql_account_change_password", {"<texto>", "<texto>"}));
}
void ql_account_logout(QlCore*) noexcept { answer("ql_account_logout", {}); }
char* ql_account_sync(QlCore*, const char* entries) noexcept {
    return fake::text(answer("ql_account_sync", {fake::show(entries)}));
}
char* ql_contacts_json(QlCore*) noexcept { return fake::text(answer("ql_contacts_json", {})); }

QlSession* ql_session_connect(QlCore*, const char* address, const char* key, const char* password, uint32_t mode,
                              uint32_t, void* user, QlViewerCallback cb) noexcept {
    // The session mode alone: whether a new host is confirmed is the real core's business.
    mode &= ~uint32_t{QL_CONNECT_CONFIRM_NEW_HOST};
    auto a = answer("ql_session_connect",
                    {fake::show(address), fake::show(key), password == nullptr ? "<null>" : "<texto>", std::to_string(mode)});
    return a.error ? nullptr : newSession(user, cb);
}
QlSession* ql_session_connect_by_id(QlCore*, uint32_t id, const char* password, uint32_t mode, void* user,
                                    QlViewerCallback cb) noexcept {
    mode &= ~uint32_t{QL_CONNECT_CONFIRM_NEW_HOST};
    auto a = answer("ql_session_connect_by_id",
                    {std::to_string(id), password == nullptr ? "<null>" : "<texto>", std::to_string(mode)});
    return a.error ? nullptr : newSession(user, cb);
}
void ql_session_free(QlSession* session) noexcept {
    answer("ql_session_free", {});
    auto& s = fake::state();
    std::lock_guard lock(s.mutex);
    for (auto& p : s.sessions) {
        if (p->handle == session) p->freed = true;
    }
}
char* ql_session_peer_ip(QlSession* session) noexcept {
    answer("ql_session_peer_ip", {});
    std::string ip;
    {
        auto& s = fake::state();
        std::lock_guard lock(s.mutex);
        for (auto& p : s.sessions) {
            if (p->handle == session) ip = p->peerIP;
        }
        ++s.outstanding;
    }
    return ::strdup(ip.c_str());
}

namespace {
// Fixed six decimals with a '.', whatever the process's locale.
std::string num(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    return std::string(buf, r.ptr);
}
std::string flag(bool b) { return b ? "true" : "false"; }
}  // namespace

char* ql_session_host_key(QlSession*) noexcept { return fake::text(answer("ql_session_host_key", {})); }
bool ql_session_first_contact(QlSession*) noexcept { return fake::boolean(answer("ql_session_first_contact", {})); }
bool ql_session_confirm_host(QlSession*, bool trust) noexcept {
    return fake::boolean(answer("ql_session_confirm_host", {trust ? "true" : "false"}));
}
char* ql_session_offered_host_key(QlSession*) noexcept {
    return fake::text(answer("ql_session_offered_host_key", {}));
}
bool ql_rendezvous_has_server(QlCore*) noexcept { return fake::boolean(answer("ql_rendezvous_has_server", {})); }
bool ql_known_host_forget(QlCore*, uint32_t id) noexcept {
    return fake::boolean(answer("ql_known_host_forget", {std::to_string(id)}));
}
bool ql_known_host_replace(QlCore*, uint32_t id, const char* key) noexcept {
    return fake::boolean(answer("ql_known_host_replace", {std::to_string(id), fake::show(key)}));
}
char* ql_session_host_fingerprint(QlSession*) noexcept { return fake::text(answer("ql_session_host_fingerprint", {})); }
void ql_session_pointer_move(QlSession*, uint8_t m, float x, float y) noexcept {
    answer("ql_session_pointer_move", {std::to_string(m), num(x), num(y)});
}
void ql_session_pointer_button(QlSession*, uint8_t b, bool pressed, uint8_t m, float x, float y) noexcept {
    answer("ql_session_pointer_button", {std::to_string(b), flag(pressed), std::to_string(m), num(x), num(y)});
}
void ql_session_scroll(QlSession*, bool precise, uint8_t m, float x, float y, float dx, float dy) noexcept {
    answer("ql_session_scroll", {flag(precise), std::to_string(m), num(x), num(y), num(dx), num(dy)});
}
void ql_session_key(QlSession*, uint16_t usage, bool pressed, uint8_t m) noexcept {
    answer("ql_session_key", {std::to_string(usage), flag(pressed), std::to_string(m)});
}
void ql_session_text(QlSession*, const char* t) noexcept { answer("ql_session_text", {fake::show(t)}); }
void ql_session_release_all(QlSession*) noexcept { answer("ql_session_release_all", {}); }
bool ql_session_select_display(QlSession*, uint8_t d) noexcept {
    return fake::boolean(answer("ql_session_select_display", {std::to_string(d)}));
}
bool ql_session_set_displays(QlSession*, const uint8_t* displays, size_t count) noexcept {
    std::vector<std::string> args;
    for (size_t i = 0; i < count; ++i) args.push_back(std::to_string(displays[i]));
    return fake::boolean(answer("ql_session_set_displays", args));
}
bool ql_session_set_input_target(QlSession*, uint8_t d) noexcept {
    return fake::boolean(answer("ql_session_set_input_target", {std::to_string(d)}));
}
bool ql_session_set_host_privacy(QlSession*, bool blank, bool block) noexcept {
    return fake::boolean(answer("ql_session_set_host_privacy", {flag(blank), flag(block)}));
}
bool ql_session_set_quality(QlSession*, uint32_t preset) noexcept {
    return fake::boolean(answer("ql_session_set_quality", {std::to_string(preset)}));
}
bool ql_session_set_video_paused(QlSession*, bool paused) noexcept {
    return fake::boolean(answer("ql_session_set_video_paused", {flag(paused)}));
}
uint32_t ql_session_send_file(QlSession*, const char* path) noexcept {
    return static_cast<uint32_t>(answer("ql_session_send_file", {fake::show(path)}).number);
}
uint32_t ql_session_fs_download(QlSession*, const char* remote, const char* local) noexcept {
    return static_cast<uint32_t>(answer("ql_session_fs_download", {fake::show(remote), fake::show(local)}).number);
}
uint32_t ql_session_fs_upload(QlSession*, const char* local, const char* remote) noexcept {
    return static_cast<uint32_t>(answer("ql_session_fs_upload", {fake::show(local), fake::show(remote)}).number);
}
bool ql_session_fs_list(QlSession*, uint32_t id, const char* path) noexcept {
    return fake::boolean(answer("ql_session_fs_list", {std::to_string(id), fake::show(path)}));
}
bool ql_session_fs_mkdir(QlSession*, uint32_t id, const char* parent, const char* name) noexcept {
    return fake::boolean(answer("ql_session_fs_mkdir", {std::to_string(id), fake::show(parent), fake::show(name)}));
}
bool ql_session_fs_delete(QlSession*, uint32_t id, const char* path) noexcept {
    return fake::boolean(answer("ql_session_fs_delete", {std::to_string(id), fake::show(path)}));
}
bool ql_session_fs_rename(QlSession*, uint32_t id, const char* path, const char* name) noexcept {
    return fake::boolean(answer("ql_session_fs_rename", {std::to_string(id), fake::show(path), fake::show(name)}));
}
bool ql_session_drop_files(QlSession*, const char* paths, float x, float y) noexcept {
    return fake::boolean(answer("ql_session_drop_files", {fake::show(paths), num(x), num(y)}));
}
uint32_t ql_viewer_default_quality(QlCore*) noexcept {
    return static_cast<uint32_t>(answer("ql_viewer_default_quality", {}).number);
}
bool ql_viewer_set_default_quality(QlCore*, uint32_t preset) noexcept {
    return fake::boolean(answer("ql_viewer_set_default_quality", {std::to_string(preset)}));
}
bool ql_viewer_adapt_shortcuts(QlCore*) noexcept { return fake::boolean(answer("ql_viewer_adapt_shortcuts", {})); }
bool ql_viewer_set_adapt_shortcuts(QlCore*, bool adapt) noexcept {
    return fake::boolean(answer("ql_viewer_set_adapt_shortcuts", {adapt ? "true" : "false"}));
}
bool ql_session_request_keyframe(QlSession*) noexcept {
    return fake::boolean(answer("ql_session_request_keyframe", {}));
}

QlVideoSample* ql_sample_retain(QlVideoSample* s) noexcept {
    if (s != nullptr) ++s->refs;
    return s;
}
void ql_sample_release(QlVideoSample* s) noexcept {
    if (s == nullptr) return;
    if (--s->refs == 0) {
        delete s;
        --fake::samplesAlive;
    }
}
uint32_t ql_sample_codec(const QlVideoSample* s) noexcept { return s ? s->spec.codec : 0; }
uint32_t ql_sample_width(const QlVideoSample* s) noexcept { return s ? s->spec.width : 0; }
uint32_t ql_sample_height(const QlVideoSample* s) noexcept { return s ? s->spec.height : 0; }
uint8_t ql_sample_display(const QlVideoSample* s) noexcept { return s ? s->spec.display : 0; }
bool ql_sample_is_key(const QlVideoSample* s) noexcept { return s && s->spec.key; }
uint64_t ql_sample_format_id(const QlVideoSample* s) noexcept { return s ? s->spec.formatId : 0; }
const uint8_t* ql_sample_extradata(const QlVideoSample* s, size_t* size) noexcept {
    if (s == nullptr) return nullptr;
    if (size) *size = s->spec.extradata.size();
    return s->spec.extradata.data();
}
const uint8_t* ql_sample_data(const QlVideoSample* s, size_t* size) noexcept {
    if (s == nullptr) return nullptr;
    if (size) *size = s->spec.data.size();
    return s->spec.data.data();
}
uint32_t ql_sample_host_timestamp(const QlVideoSample* s) noexcept { return s ? s->spec.hostTimestamp : 0; }
uint64_t ql_sample_received_us(const QlVideoSample*) noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec / 1000);
}
bool ql_sample_latency_ms(const QlVideoSample*, uint32_t*) noexcept { return false; }

}  // extern "C"
