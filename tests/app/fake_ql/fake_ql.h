#pragma once
// A fake of the core's C interface for the app's tests: answers scripted per function, every
// call recorded in order with its arguments, the last error kept per thread, and the host and
// viewer callbacks it was given fired from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <quenlaris.h>

namespace fake {

struct Answer {
    std::optional<std::string> text;  // returned text; absent: NULL
    int64_t number = 0;                // returned number (ports, IDs, counts)
    bool boolean = true;               // returned Bool
    std::optional<std::string> error;  // fail with this last error
    int delayMs = 0;                   // block this long first (latency of the account server)

    static Answer ofText(std::string t) { Answer a; a.text = std::move(t); return a; }
    static Answer ofNull() { return Answer{}; }
    static Answer ofBool(bool b) { Answer a; a.boolean = b; return a; }
    static Answer ofNumber(int64_t n) { Answer a; a.number = n; return a; }
    static Answer failing(std::string message) { Answer a; a.error = std::move(message); a.boolean = false; return a; }
    Answer& after(int ms) { delayMs = ms; return *this; }
};

struct Call {
    std::string function;
    std::vector<std::string> args;
    std::thread::id thread;
};

// Forgets every call, script and callback, and puts the default answers back.
void reset();
// The next call of `function` gets `answer` (queued, in order).
void script(const std::string& function, Answer answer);
// Every call of `function` without a queued answer gets `answer`.
void setDefault(const std::string& function, Answer answer);

std::vector<Call> calls();
// The names of the calls in order, ql_string_free and ql_last_error left out.
std::vector<std::string> callNames();
int count(const std::string& function);
std::vector<Call> callsOf(const std::string& function);
// Texts returned and not yet freed.
int outstandingTexts();

// Fires the host callback given last (to ql_host_start or ql_rendezvous_start), on this thread,
// for the connection attempt `connection` (0: none).
void fireHost(uint32_t kind, const char* text, uint32_t code, uint32_t connection = 0);
bool hasHostCallback();
// Viewer sessions made by the connect functions.
struct Session {
    QlSession* handle;
    void* userData;
    QlViewerCallback callback;
    bool freed;
    std::string peerIP;
};
std::vector<Session> sessions();
void fireViewer(QlSession* session, uint32_t kind, uint32_t code, const char* text);
void setPeerIP(QlSession* session, std::string ip);
// Fires a whole event (statistics, transfers, frames) on this thread.
void fireViewerEvent(QlSession* session, const QlViewerEvent& event);

// A reference-counted sample like the core's: one reference for the caller, released with
// ql_sample_release. Data and record are padded as the interface promises.
struct SampleSpec {
    uint32_t codec = QL_CODEC_H264;
    uint32_t width = 0, height = 0;
    uint8_t display = 0;
    bool key = false;
    uint64_t formatId = 1;
    std::vector<uint8_t> extradata;
    std::vector<uint8_t> data;
    uint32_t hostTimestamp = 0;
};
QlVideoSample* makeSample(const SampleSpec& spec);
// Samples made and not yet released to zero.
int liveSamples();

}  // namespace fake
