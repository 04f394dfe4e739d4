/* Key frames on request through the C interface: a hosting core on a private X server whose
 * screen stands still (so the host sends nothing on its own), and a viewer asking for one. */
#include <stdlib.h>

#include "groups.h"
#include "harness.h"
#include "session_host.h"
#include "session_rec.h"

enum { WAIT = 30000 };

/* Waits until a whole second passes without a frame; false when frames never stop. */
static bool frames_stop(VRec *rec) {
    int64_t until = h_now_ms() + WAIT;
    while (h_now_ms() < until) {
        int before = v_count_kind(rec, QL_VIEWER_FRAME);
        h_sleep_ms(1000);
        if (v_count_kind(rec, QL_VIEWER_FRAME) == before) return true;
    }
    return false;
}

static int key_frames(VRec *rec, int from) {
    int i, n = v_count(rec), keys = 0;
    for (i = from; i < n; ++i) {
        VEvent e = v_get(rec, i);
        if (e.raw.kind == QL_VIEWER_FRAME && e.key) ++keys;
    }
    return keys;
}

void group_session_keyframe(void) {
    Host a;
    VRec *rec;
    QlSession *s;
    int n, round;

    CHECK(!ql_session_request_keyframe(NULL));
    REQUIRE(getenv("DISPLAY") != NULL);
    REQUIRE(host_start(&a));
    rec = v_rec_new();
    s = ql_session_connect(a.core, a.address, a.key, a.password, QL_MODE_CONTROL, 0, rec, v_callback);
    REQUIRE(s != NULL);
    REQUIRE(v_wait_decoded(rec, 0, true, WAIT) >= 0);

    /* Each request on the still screen brings one more key frame that decodes on its own; a quiet
     * second before each shows that nothing else would have sent it. */
    for (round = 0; round < 3; ++round) {
        REQUIRE(frames_stop(rec));
        n = v_count(rec);
        CHECK(ql_session_request_keyframe(s));
        CHECK(v_wait_decoded(rec, n, true, WAIT) >= n);
        CHECK(key_frames(rec, n) >= 1);
    }
    {
        int i, count = v_count(rec);
        for (i = 0; i < count; ++i) {
            VEvent f = v_get(rec, i);
            if (f.raw.kind == QL_VIEWER_FRAME) CHECK(f.decoded >= 0);
        }
    }
    ql_session_free(s);
    host_end(&a);
    v_rec_free(rec);
}
