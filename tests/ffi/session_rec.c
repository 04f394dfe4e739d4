#define _GNU_SOURCE
#include "session_rec.h"

#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "harness.h"

struct VDecoder {
    AVCodecContext *ctx;
    uint64_t format_id;
};

VDecoder *v_decoder_new(void) { return calloc(1, sizeof(VDecoder)); }

static void decoder_close(VDecoder *d) {
    if (d->ctx) avcodec_free_context(&d->ctx);
    d->ctx = NULL;
}

void v_decoder_free(VDecoder *d) {
    if (d == NULL) return;
    decoder_close(d);
    free(d);
}

static bool decoder_open(VDecoder *d, const QlVideoSample *s) {
    size_t size = 0;
    const uint8_t *extra = ql_sample_extradata(s, &size);
    const AVCodec *codec =
        avcodec_find_decoder(ql_sample_codec(s) == QL_CODEC_HEVC ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    decoder_close(d);
    if (codec == NULL || extra == NULL) return false;
    d->ctx = avcodec_alloc_context3(codec);
    if (d->ctx == NULL) return false;
    d->ctx->extradata = av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE);
    memcpy(d->ctx->extradata, extra, size);
    d->ctx->extradata_size = (int)size;
    d->ctx->thread_count = 1;
    if (avcodec_open2(d->ctx, codec, NULL) < 0) {
        decoder_close(d);
        return false;
    }
    d->format_id = ql_sample_format_id(s);
    return true;
}

/* The counter's blocks: bit i at (40 + 72 i, 40), 64 pixels, white for 1, in Gray code. */
static int read_counter(const AVFrame *f) {
    int i, gray = 0, v, shift;
    if (f->width < 40 + 72 * 8 || f->height < 104) return -1;
    for (i = 0; i < 8; ++i) {
        int l = f->data[0][(40 + 32) * f->linesize[0] + 40 + i * 72 + 32];
        if (l > 190) gray |= 1 << i;
        else if (l >= 60) return -1;
    }
    v = gray;
    for (shift = gray >> 1; shift != 0; shift >>= 1) v ^= shift;
    return v;
}

int v_decode(VDecoder *d, const QlVideoSample *s, int *counter) {
    size_t size = 0;
    const uint8_t *data = ql_sample_data(s, &size);
    AVPacket *packet;
    AVFrame *frame;
    int result = 0, rc;
    if (counter) *counter = -1;
    if (d->ctx == NULL || d->format_id != ql_sample_format_id(s)) {
        if (!decoder_open(d, s)) return -1;
    }
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    /* The sample's bytes are padded, so libavcodec may read them in place. */
    packet->data = (uint8_t *)data;
    packet->size = (int)size;
    rc = avcodec_send_packet(d->ctx, packet);
    if (rc < 0) {
        result = -1;
    } else {
        rc = avcodec_receive_frame(d->ctx, frame);
        if (rc == 0) {
            result = (frame->width == (int)ql_sample_width(s) && frame->height == (int)ql_sample_height(s)) ? 1 : -1;
            if (counter && result == 1) *counter = read_counter(frame);
        } else if (rc != AVERROR(EAGAIN)) {
            result = -1;
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    return result;
}

struct VRec {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    VEvent *events;
    int count;
    int in_call;
    int overlaps;
    bool freed;
    int after_free;
    bool decode;
    VDecoder *decoder;
    QlSession *free_on_disconnect;
    bool keep_first;
    QlVideoSample *kept;
    int last_counter;
    int advance, backwards, unclear;
};

VRec *v_rec_new(void) {
    VRec *r = calloc(1, sizeof *r);
    pthread_mutex_init(&r->mutex, NULL);
    pthread_cond_init(&r->cond, NULL);
    r->events = calloc(V_MAX_EVENTS, sizeof(VEvent));
    r->decode = true;
    r->decoder = v_decoder_new();
    r->last_counter = -1;
    return r;
}

void v_rec_free(VRec *r) {
    if (r == NULL) return;
    if (r->kept) ql_sample_release(r->kept);
    v_decoder_free(r->decoder);
    pthread_mutex_destroy(&r->mutex);
    pthread_cond_destroy(&r->cond);
    free(r->events);
    free(r);
}

void v_rec_decode(VRec *r, bool on) { r->decode = on; }
void v_rec_free_on_disconnect(VRec *r, QlSession *s) {
    pthread_mutex_lock(&r->mutex);
    r->free_on_disconnect = s;
    pthread_mutex_unlock(&r->mutex);
}
void v_rec_keep_first_sample(VRec *r) { r->keep_first = true; }

QlVideoSample *v_rec_take_kept(VRec *r) {
    QlVideoSample *s;
    pthread_mutex_lock(&r->mutex);
    s = r->kept;
    r->kept = NULL;
    pthread_mutex_unlock(&r->mutex);
    return s;
}

void v_rec_mark_freed(VRec *r) {
    pthread_mutex_lock(&r->mutex);
    r->freed = true;
    pthread_mutex_unlock(&r->mutex);
}

int v_rec_after_free(VRec *r) {
    int n;
    pthread_mutex_lock(&r->mutex);
    n = r->after_free;
    pthread_mutex_unlock(&r->mutex);
    return n;
}

void v_rec_counter(VRec *r, int *advance, int *backwards, int *unclear) {
    pthread_mutex_lock(&r->mutex);
    *advance = r->advance;
    *backwards = r->backwards;
    *unclear = r->unclear;
    pthread_mutex_unlock(&r->mutex);
}

int v_rec_overlaps(VRec *r) {
    int n;
    pthread_mutex_lock(&r->mutex);
    n = r->overlaps;
    pthread_mutex_unlock(&r->mutex);
    return n;
}

/* Whether every field the kind leaves unused is 0 (reserved bytes included). */
static bool unused_fields_zero(QlViewerEvent e) {
    static const QlViewerEvent zero;
    QlViewerEvent c = e;
    c.kind = 0;
    switch (e.kind) {
    case QL_VIEWER_CONNECTED: c.text = NULL; c.code = 0; break;
    case QL_VIEWER_CONFIRM_HOST: c.text = NULL; break;
    case QL_VIEWER_AUTH:
        if (e.code == QL_AUTH_DENIED) c.arg = 0;
        c.code = 0;
        break;
    case QL_VIEWER_STARTED: break;
    case QL_VIEWER_VIDEO_SIZE: c.code = 0; c.arg = 0; c.height = 0; break;
    case QL_VIEWER_FRAME: c.code = 0; c.sample = NULL; break;
    case QL_VIEWER_STATS:
        c.fps = 0; c.loss = 0; c.kbps = 0; c.rtt_us = 0; c.latency_ms = 0; c.has_latency = 0;
        c.frames_received = 0; c.slices_recovered = 0; c.retransmits = 0; c.arg = 0;
        if (!e.has_latency && e.latency_ms != 0) return false;
        break;
    case QL_VIEWER_HOST_PRIVACY: c.code = 0; break;
    case QL_VIEWER_FILE_INCOMING:
    case QL_VIEWER_FILE_OUTGOING: c.code = 0; c.text = NULL; c.total = 0; break;
    case QL_VIEWER_FILE_PROGRESS: c.code = 0; c.arg = 0; c.done = 0; c.total = 0; break;
    case QL_VIEWER_FILE_COMPLETE:
    case QL_VIEWER_FILE_FAILED: c.code = 0; c.text = NULL; break;
    case QL_VIEWER_DISCONNECTED: c.code = 0; c.text = NULL; break;
    case QL_VIEWER_FS_LISTING:
    case QL_VIEWER_FS_DONE: c.code = 0; c.arg = 0; c.text = NULL; break;
    default: return false;
    }
    return memcmp(&c, &zero, sizeof c) == 0;
}

void v_callback(void *user_data, QlViewerEvent event) {
    VRec *r = user_data;
    VEvent v;
    char name[32] = "";
    QlSession *to_free = NULL;
    memset(&v, 0, sizeof v);
    pthread_mutex_lock(&r->mutex);
    if (r->in_call) ++r->overlaps;
    ++r->in_call;
    if (r->freed) ++r->after_free;
    pthread_mutex_unlock(&r->mutex);

    pthread_getname_np(pthread_self(), name, sizeof name);
    v.worker = strcmp(name, "quenlaris") == 0;
    v.unused_zero = unused_fields_zero(event);
    v.raw = event;
    v.raw.text = NULL;
    v.raw.sample = NULL;
    if (event.text) {
        v.has_text = true;
        snprintf(v.text, sizeof v.text, "%s", event.text);
    }
    if (event.kind == QL_VIEWER_FRAME && event.sample) {
        v.key = ql_sample_is_key(event.sample);
        v.sample_width = ql_sample_width(event.sample);
        v.sample_height = ql_sample_height(event.sample);
        v.sample_display = ql_sample_display(event.sample);
        v.format_id = ql_sample_format_id(event.sample);
        if (r->decode) {
            int counter = -1;
            v.decoded = v_decode(r->decoder, event.sample, &counter);
            if (v.decoded == 1 && v.sample_display == 0) {
                pthread_mutex_lock(&r->mutex);
                if (counter < 0) {
                    ++r->unclear;
                } else {
                    if (r->last_counter >= 0) {
                        int step = (counter - r->last_counter + 256) % 256;
                        if (step > 128) ++r->backwards;
                        else r->advance += step;
                    }
                    r->last_counter = counter;
                }
                pthread_mutex_unlock(&r->mutex);
            }
        }
        if (r->keep_first) {
            pthread_mutex_lock(&r->mutex);
            if (r->kept == NULL && v.key) r->kept = ql_sample_retain(event.sample);
            pthread_mutex_unlock(&r->mutex);
        }
    }
    pthread_mutex_lock(&r->mutex);
    if (r->count < V_MAX_EVENTS) r->events[r->count++] = v;
    if (event.kind == QL_VIEWER_DISCONNECTED) {
        to_free = r->free_on_disconnect;
        r->free_on_disconnect = NULL;
    }
    pthread_cond_broadcast(&r->cond);
    pthread_mutex_unlock(&r->mutex);
    if (to_free) {
        ql_session_free(to_free);
        v_rec_mark_freed(r);
    }
    pthread_mutex_lock(&r->mutex);
    --r->in_call;
    pthread_mutex_unlock(&r->mutex);
}

void v_check_every_event(VRec *rec) {
    int i, n = v_count(rec);
    for (i = 0; i < n; ++i) {
        VEvent e = v_get(rec, i);
        if (!e.worker) h_fail(__FILE__, __LINE__, "evento %u fuera de un hilo del núcleo", e.raw.kind);
        if (!e.unused_zero) h_fail(__FILE__, __LINE__, "evento %u con campos sin usar distintos de 0", e.raw.kind);
    }
    CHECK(v_rec_overlaps(rec) == 0);
}

int v_count(VRec *r) {
    int n;
    pthread_mutex_lock(&r->mutex);
    n = r->count;
    pthread_mutex_unlock(&r->mutex);
    return n;
}

VEvent v_get(VRec *r, int index) {
    VEvent e;
    pthread_mutex_lock(&r->mutex);
    e = r->events[index];
    pthread_mutex_unlock(&r->mutex);
    return e;
}

int v_count_kind(VRec *r, uint32_t kind) {
    int i, n = 0;
    pthread_mutex_lock(&r->mutex);
    for (i = 0; i < r->count; ++i)
        if (r->events[i].raw.kind == kind) ++n;
    pthread_mutex_unlock(&r->mutex);
    return n;
}

typedef bool (*Match)(const VEvent *e, const void *arg);

static int wait_for(VRec *r, int from, Match match, const void *arg, int ms) {
    struct timespec deadline = h_deadline_in(ms);
    int i, found = -1;
    pthread_mutex_lock(&r->mutex);
    i = from;
    for (;;) {
        for (; i < r->count; ++i) {
            if (match(&r->events[i], arg)) {
                found = i;
                break;
            }
        }
        if (found >= 0) break;
        if (pthread_cond_timedwait(&r->cond, &r->mutex, &deadline) != 0) break;
    }
    pthread_mutex_unlock(&r->mutex);
    return found;
}

static bool match_kind(const VEvent *e, const void *arg) { return e->raw.kind == *(const uint32_t *)arg; }
static bool match_decoded(const VEvent *e, const void *arg) {
    return e->raw.kind == QL_VIEWER_FRAME && e->decoded == 1 && (!*(const bool *)arg || e->key);
}
static bool match_stats(const VEvent *e, const void *arg) {
    (void)arg;
    return e->raw.kind == QL_VIEWER_STATS && e->raw.fps > 0 && e->raw.kbps > 0 && e->raw.rtt_us > 0 &&
           e->raw.frames_received > 0;
}

int v_wait(VRec *r, int from, uint32_t kind, int ms) { return wait_for(r, from, match_kind, &kind, ms); }
int v_wait_decoded(VRec *r, int from, bool key, int ms) { return wait_for(r, from, match_decoded, &key, ms); }
int v_wait_full_stats(VRec *r, int from, int ms) { return wait_for(r, from, match_stats, NULL, ms); }
