/* Viewer events gathered from the session callback for the C tests: every event copied with the
 * thread that delivered it, overlap and after-free detection, the unused fields checked for zero,
 * and the frames decoded with libavcodec as an app would. */
#ifndef QL_TEST_SESSION_REC_H
#define QL_TEST_SESSION_REC_H

#include <stdbool.h>
#include <stdint.h>

#include "quenlaris.h"

#define V_MAX_EVENTS 8192

typedef struct VEvent {
    QlViewerEvent raw; /* text and sample cleared: they are borrowed */
    bool has_text;
    char text[512];
    bool worker;       /* delivered on a thread named "quenlaris" */
    bool unused_zero;  /* every field the kind does not use was 0 */
    bool key;          /* FRAME: the sample's key flag */
    int decoded;       /* FRAME: 1 a picture of the sample's size, 0 none yet, -1 a decode error */
    uint32_t sample_width, sample_height;
    uint8_t sample_display;
    uint64_t format_id;
} VEvent;

typedef struct VRec VRec;
VRec *v_rec_new(void);
void v_rec_free(VRec *rec);
void v_callback(void *user_data, QlViewerEvent event);
/* Decode every frame's sample in the callback (on by default). */
void v_rec_decode(VRec *rec, bool on);
/* Free this session from inside its QL_VIEWER_DISCONNECTED callback. */
void v_rec_free_on_disconnect(VRec *rec, QlSession *session);
/* Keep (retain) the first frame's sample; taken with v_rec_take_kept. */
void v_rec_keep_first_sample(VRec *rec);
QlVideoSample *v_rec_take_kept(VRec *rec);
/* From now on any callback counts as one after free. */
void v_rec_mark_freed(VRec *rec);
int v_rec_after_free(VRec *rec);
int v_rec_overlaps(VRec *rec);
/* Checks every event so far came on a core thread with its unused fields 0, and no two
 * callbacks overlapped. */
void v_check_every_event(VRec *rec);

int v_count(VRec *rec);
VEvent v_get(VRec *rec, int index);
/* Index of the first event at or after `from` of that kind within `ms`; -1 when none. */
int v_wait(VRec *rec, int from, uint32_t kind, int ms);
/* The same for a FRAME with a decoded picture (and a key frame when `key`). */
int v_wait_decoded(VRec *rec, int from, bool key, int ms);
/* The same for STATS with fps, kbps, rtt_us and frames_received above 0. */
int v_wait_full_stats(VRec *rec, int from, int ms);
int v_count_kind(VRec *rec, uint32_t kind);

/* Decodes one sample with libavcodec; 1 when a picture of the sample's size came out, 0 when the
 * decoder wants more, -1 on an error. `counter` (may be NULL) receives the frame counter the
 * picture shows (see ql_with_xvfb --counter), -1 when it cannot be read. */
typedef struct VDecoder VDecoder;
VDecoder *v_decoder_new(void);
void v_decoder_free(VDecoder *decoder);
int v_decode(VDecoder *decoder, const QlVideoSample *sample, int *counter);
/* Counter pictures of display 0 decoded so far: the sum of forward steps, steps backwards,
 * pictures where it could not be read. */
void v_rec_counter(VRec *rec, int *advance, int *backwards, int *unclear);

#endif
