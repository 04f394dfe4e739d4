// Exports of the video samples a viewer session delivers.
#include "ffi/include/quenlaris.h"
#include "ffi/sample.h"

extern "C" {

QlVideoSample* ql_sample_retain(QlVideoSample* sample) noexcept {
    if (sample != nullptr) sample->refs.fetch_add(1, std::memory_order_relaxed);
    return sample;
}

void ql_sample_release(QlVideoSample* sample) noexcept { quenlaris::ffi::SampleRelease{}(sample); }

uint32_t ql_sample_codec(const QlVideoSample* sample) noexcept { return sample ? sample->codec : 0; }
uint32_t ql_sample_width(const QlVideoSample* sample) noexcept { return sample ? sample->width : 0; }
uint32_t ql_sample_height(const QlVideoSample* sample) noexcept { return sample ? sample->height : 0; }
uint8_t ql_sample_display(const QlVideoSample* sample) noexcept { return sample ? sample->display : 0; }
bool ql_sample_is_key(const QlVideoSample* sample) noexcept { return sample ? sample->key : false; }
uint64_t ql_sample_format_id(const QlVideoSample* sample) noexcept { return sample ? sample->format_id : 0; }

const uint8_t* ql_sample_extradata(const QlVideoSample* sample, size_t* size) noexcept {
    if (sample == nullptr || !sample->extradata) {
        if (size != nullptr) *size = 0;
        return nullptr;
    }
    if (size != nullptr) *size = sample->extradata->size;
    return sample->extradata->bytes.data();
}

const uint8_t* ql_sample_data(const QlVideoSample* sample, size_t* size) noexcept {
    if (sample == nullptr) {
        if (size != nullptr) *size = 0;
        return nullptr;
    }
    if (size != nullptr) *size = sample->data.size;
    return sample->data.bytes.data();
}

uint32_t ql_sample_host_timestamp(const QlVideoSample* sample) noexcept {
    return sample ? sample->host_timestamp : 0;
}

uint64_t ql_sample_received_us(const QlVideoSample* sample) noexcept { return sample ? sample->received_us : 0; }

bool ql_sample_latency_ms(const QlVideoSample* sample, uint32_t* latency_ms) noexcept {
    if (sample == nullptr || !sample->latency_ms) return false;
    if (latency_ms != nullptr) *latency_ms = *sample->latency_ms;
    return true;
}

}  // extern "C"
