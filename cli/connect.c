/* `quenlaris-cli connect`: a viewer session in the terminal. One line per event; with --snapshot
 * the first picture of display 0 is decoded with libavcodec and written as PNG. Callbacks print
 * and decode; the main thread asks about a host met for the first time, waits for the end, the
 * time limit or Ctrl+C and frees the session. */
#define _GNU_SOURCE
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "cli.h"

typedef struct Viewer {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool pinned;
    QlSession *session; /* under the mutex: set once ql_session_connect returned */
    bool ended;
    uint32_t end_code;
    char end_text[512];
    bool has_end_text;
    const char *snapshot; /* the PNG to write, or NULL */
    bool snapshot_done;
    bool snapshot_failed;
    AVCodecContext *decoder;
    uint64_t format_id;
    int64_t last_stats_ms;
    uint32_t registered_id; /* under the mutex: this machine's ID once rendezvous registered it */
    char rendezvous_error[1024]; /* the last reason the server was not reached */
    bool peer_ip_shown;
    bool first_frame_shown; /* under the mutex */
    bool confirm_asked;     /* under the mutex: the session waits for the person's word */
    bool refuse_new;        /* no terminal to ask and nothing that vouches for a new host */
    const char *expected_key; /* by ID: --key, the key the person expects */
    bool key_differs;       /* under the mutex: a remembered host whose key is not --key */
    int64_t started_ms;     /* under the mutex: when QL_VIEWER_STARTED came, 0 before */
} Viewer;

static volatile sig_atomic_t interrupted = 0;
static void on_signal(int sig) {
    (void)sig;
    interrupted = 1;
}

static int64_t now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static const char *auth_name(uint32_t code) {
    switch (code) {
    case QL_AUTH_ACCEPTED: return "aceptada";
    case QL_AUTH_PENDING_APPROVAL: return "esperando la aprobación del anfitrión";
    case QL_AUTH_PASSWORD: return "hace falta la contraseña (o no es la buena)";
    case QL_AUTH_TOO_MANY_ATTEMPTS: return "demasiados intentos; espera antes de probar otra vez";
    case QL_AUTH_NO_METHOD: return "el anfitrión no tiene cómo admitir este equipo";
    case QL_AUTH_BLOCKED: return "este equipo está bloqueado en el anfitrión";
    case QL_AUTH_DENIED: return "denegada";
    default: return "desconocida";
    }
}

static const char *end_name(uint32_t code) {
    switch (code) {
    case QL_DISCONNECT_USER_CLOSED: return "el anfitrión cerró la sesión";
    case QL_DISCONNECT_HOST_REVOKED: return "el anfitrión retiró el acceso";
    case QL_DISCONNECT_VERSION_MISMATCH: return "versiones incompatibles";
    case QL_DISCONNECT_AUTH_FAILED: return "autenticación fallida";
    case QL_DISCONNECT_BUSY: return "el anfitrión está ocupado";
    case QL_DISCONNECT_INTERNAL: return "error interno";
    case QL_DISCONNECT_IDLE_TIMEOUT: return "Se perdió la conexión con el otro equipo.";
    case QL_DISCONNECT_CONNECT_FAILED: return "no se pudo conectar";
    case QL_DISCONNECT_NO_DISPLAY:
        return "el anfitrión no puede compartir su pantalla (no tiene ninguna encendida ni una sesión gráfica que "
               "capturar); --files-only no la necesita";
    default: return "desconocido";
    }
}

static void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void say(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vprintf(fmt, args);
    va_end(args);
    fputc('\n', stdout);
    fflush(stdout);
}

/* Writes an RGB24 PNG of the picture with libavcodec's encoder; false on any failure. */
static bool write_png(const AVFrame *picture, const char *path) {
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    AVCodecContext *ctx = NULL;
    AVFrame *rgb = NULL;
    AVPacket *packet = NULL;
    struct SwsContext *sws = NULL;
    bool ok = false;
    FILE *out;
    if (codec == NULL || (ctx = avcodec_alloc_context3(codec)) == NULL) return false;
    ctx->width = picture->width;
    ctx->height = picture->height;
    ctx->pix_fmt = AV_PIX_FMT_RGB24;
    ctx->time_base = (AVRational){1, 1};
    rgb = av_frame_alloc();
    packet = av_packet_alloc();
    if (rgb == NULL || packet == NULL || avcodec_open2(ctx, codec, NULL) < 0) goto done;
    rgb->format = AV_PIX_FMT_RGB24;
    rgb->width = picture->width;
    rgb->height = picture->height;
    if (av_frame_get_buffer(rgb, 0) < 0) goto done;
    sws = sws_getContext(picture->width, picture->height, picture->format, picture->width, picture->height,
                         AV_PIX_FMT_RGB24, SWS_BILINEAR, NULL, NULL, NULL);
    if (sws == NULL) goto done;
    sws_scale(sws, (const uint8_t *const *)picture->data, picture->linesize, 0, picture->height, rgb->data,
              rgb->linesize);
    if (avcodec_send_frame(ctx, rgb) < 0 || avcodec_receive_packet(ctx, packet) < 0) goto done;
    out = fopen(path, "wb");
    if (out == NULL) goto done;
    ok = fwrite(packet->data, 1, (size_t)packet->size, out) == (size_t)packet->size;
    ok = fclose(out) == 0 && ok;
done:
    sws_freeContext(sws);
    av_packet_free(&packet);
    av_frame_free(&rgb);
    avcodec_free_context(&ctx);
    return ok;
}

/* Decodes a frame of display 0; writes the snapshot at the first picture. */
static void take_frame(Viewer *v, QlVideoSample *sample) {
    size_t size = 0;
    const uint8_t *data;
    AVPacket *packet;
    AVFrame *picture;
    if (v->snapshot == NULL || v->snapshot_done || ql_sample_display(sample) != 0) return;
    if (v->decoder == NULL || v->format_id != ql_sample_format_id(sample)) {
        const uint8_t *extra = ql_sample_extradata(sample, &size);
        const AVCodec *codec =
            avcodec_find_decoder(ql_sample_codec(sample) == QL_CODEC_HEVC ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        avcodec_free_context(&v->decoder);
        if (codec == NULL || (v->decoder = avcodec_alloc_context3(codec)) == NULL) return;
        v->decoder->extradata = av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE);
        if (v->decoder->extradata == NULL) return;
        memcpy(v->decoder->extradata, extra, size);
        v->decoder->extradata_size = (int)size;
        if (avcodec_open2(v->decoder, codec, NULL) < 0) {
            avcodec_free_context(&v->decoder);
            return;
        }
        v->format_id = ql_sample_format_id(sample);
    }
    data = ql_sample_data(sample, &size);
    packet = av_packet_alloc();
    picture = av_frame_alloc();
    if (packet != NULL && picture != NULL) {
        packet->data = (uint8_t *)data; /* padded by the core: read in place */
        packet->size = (int)size;
        if (avcodec_send_packet(v->decoder, packet) >= 0 && avcodec_receive_frame(v->decoder, picture) == 0) {
            const bool written = write_png(picture, v->snapshot);
            pthread_mutex_lock(&v->mutex);
            v->snapshot_done = true;
            v->snapshot_failed = !written;
            pthread_cond_broadcast(&v->cond);
            pthread_mutex_unlock(&v->mutex);
            say("captura %s: %dx%d%s", v->snapshot, picture->width, picture->height,
                written ? "" : " (no se pudo escribir)");
        }
    }
    av_frame_free(&picture);
    av_packet_free(&packet);
}

/* Whether a key text the person typed names `key` (the core's form): blanks and "-" aside, letters
 * in either case, as the core reads a key. */
static bool same_key(const char *typed, const char *key) {
    const char *t = typed;
    for (; *key != '\0'; ++key) {
        while (*t == ' ' || *t == '\t' || *t == '-') ++t;
        if (toupper((unsigned char)*t) != toupper((unsigned char)*key)) return false;
        ++t;
    }
    while (*t == ' ' || *t == '\t' || *t == '-') ++t;
    return *t == '\0';
}

static void on_event(void *user_data, QlViewerEvent e) {
    Viewer *v = user_data;
    switch (e.kind) {
    case QL_VIEWER_CONNECTED: {
        const char *lf = e.text ? strchr(e.text, '\n') : NULL;
        QlSession *session;
        char *fp, *key;
        pthread_mutex_lock(&v->mutex);
        session = v->session;
        pthread_mutex_unlock(&v->mutex);
        fp = ql_session_host_fingerprint(session);
        key = ql_session_host_key(session);
        if (lf != NULL) say("anfitrión: %.*s (%s), %u pantalla(s)", (int)(lf - e.text), e.text, lf + 1, e.code);
        say("huella del anfitrión: %s", fp ? fp : "?");
        if (ql_session_first_contact(session))
            say("primera conexión con este equipo: compara la huella con quien te lo comparte");
        if (!v->pinned && !v->refuse_new) {
            say("la clave del anfitrión no se comprobó; para exigirla la próxima vez: --key %s", key ? key : "?");
        }
        /* By ID the remembered key decides; one that is not the key given is not used. */
        if (v->expected_key != NULL && !ql_session_first_contact(session) && !same_key(v->expected_key, key ? key : "")) {
            pthread_mutex_lock(&v->mutex);
            v->key_differs = true;
            pthread_cond_broadcast(&v->cond);
            pthread_mutex_unlock(&v->mutex);
        }
        ql_string_free(fp);
        ql_string_free(key);
        break;
    }
    case QL_VIEWER_CONFIRM_HOST:
        /* The question is asked on the main thread: a callback must not wait for the person. */
        pthread_mutex_lock(&v->mutex);
        v->confirm_asked = true;
        pthread_cond_broadcast(&v->cond);
        pthread_mutex_unlock(&v->mutex);
        break;
    case QL_VIEWER_AUTH: say("autenticación: %s", auth_name(e.code)); break;
    case QL_VIEWER_STARTED:
        pthread_mutex_lock(&v->mutex);
        v->started_ms = now_ms();
        pthread_mutex_unlock(&v->mutex);
        say("sesión iniciada");
        break;
    case QL_VIEWER_VIDEO_SIZE: say("pantalla %u: %ux%u", e.code, e.arg, e.height); break;
    case QL_VIEWER_FRAME: {
        bool first;
        pthread_mutex_lock(&v->mutex);
        first = !v->first_frame_shown;
        v->first_frame_shown = true;
        pthread_mutex_unlock(&v->mutex);
        /* When the picture arrived, before decoding it: what connecting took. */
        if (first) say("primera imagen: pantalla %u", (unsigned)ql_sample_display(e.sample));
        take_frame(v, e.sample);
        break;
    }
    case QL_VIEWER_STATS: {
        const int64_t now = now_ms();
        if (now - v->last_stats_ms < 1000) break;
        v->last_stats_ms = now;
        if (e.has_latency) {
            say("%.1f fps · %u kbit/s · ida y vuelta %.1f ms · latencia %u ms · pérdida %.1f %%", e.fps, e.kbps,
                e.rtt_us / 1000.0, e.latency_ms, e.loss * 100.0);
        } else {
            say("%.1f fps · %u kbit/s · ida y vuelta %.1f ms · latencia ? · pérdida %.1f %%", e.fps, e.kbps,
                e.rtt_us / 1000.0, e.loss * 100.0);
        }
        break;
    }
    case QL_VIEWER_HOST_PRIVACY:
        say("privacidad del anfitrión: pantalla %s, entrada %s", (e.code & 1) ? "en negro" : "visible",
            (e.code & 2) ? "bloqueada" : "libre");
        break;
    case QL_VIEWER_DISCONNECTED:
        pthread_mutex_lock(&v->mutex);
        v->ended = true;
        v->end_code = e.code;
        v->has_end_text = e.text != NULL;
        if (e.text) snprintf(v->end_text, sizeof v->end_text, "%s", e.text);
        pthread_cond_broadcast(&v->cond);
        pthread_mutex_unlock(&v->mutex);
        break;
    default: break;
    }
}

/* A device ID as people write it: nine digits, blanks allowed between them; 0 for anything else
 * (an address, which may hold nine digits too, is never taken for an ID). */
static uint32_t device_id_of(const char *text) {
    uint32_t value = 0;
    int digits = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c == ' ' || *c == '\t') continue;
        if (*c < '0' || *c > '9' || ++digits > 9) return 0;
        value = value * 10 + (uint32_t)(*c - '0');
    }
    return digits == 9 ? value : 0;
}

bool cli_connect_target_ok(const char *text) {
    bool digits = false;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c >= '0' && *c <= '9') digits = true;
        else if (*c != ' ' && *c != '\t') return true;
    }
    /* Digits alone are meant as an ID: the system's resolver would read "12345" as the old
     * one-number form of an IPv4 address and dial 0.0.48.57. */
    if (!digits || device_id_of(text) != 0) return true;
    fprintf(stderr,
            "quenlaris-cli: «%s» no es un ID ni una dirección: un ID tiene nueve dígitos (123 456 789); una "
            "dirección es una IP (192.168.1.20, fe80::1) o el nombre del equipo, con «:PUERTO» si hace falta\n",
            text);
    return false;
}

/* Rendezvous of the viewer's own core: only its registration matters here. */
static void on_rendezvous(void *user_data, QlHostEvent event) {
    Viewer *v = user_data;
    if (event.kind == QL_HOST_RENDEZVOUS_DISCONNECTED && event.text != NULL) {
        pthread_mutex_lock(&v->mutex);
        snprintf(v->rendezvous_error, sizeof v->rendezvous_error, "%s", event.text);
        pthread_mutex_unlock(&v->mutex);
        return;
    }
    if (event.kind != QL_HOST_RENDEZVOUS_REGISTERED) return;
    pthread_mutex_lock(&v->mutex);
    v->registered_id = event.code;
    pthread_cond_broadcast(&v->cond);
    pthread_mutex_unlock(&v->mutex);
}

/* Waits until this machine is registered (a connection by ID needs the server), at most 15 s. */
static bool wait_registered(Viewer *v) {
    const int64_t until_ms = now_ms() + 15000;
    bool registered;
    pthread_mutex_lock(&v->mutex);
    while (v->registered_id == 0 && !interrupted && now_ms() < until_ms) {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 100 * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        pthread_cond_timedwait(&v->cond, &v->mutex, &until);
    }
    registered = v->registered_id != 0;
    pthread_mutex_unlock(&v->mutex);
    return registered;
}

/* Prints the host's public address the first time the session knows it. */
static void show_peer_ip(Viewer *v, QlSession *session) {
    char *ip;
    if (v->peer_ip_shown) return;
    ip = ql_session_peer_ip(session);
    if (ip != NULL && ip[0] != '\0') {
        say("dirección pública del anfitrión: %s", ip);
        v->peer_ip_shown = true;
    }
    ql_string_free(ip);
}

/* Asks at a terminal whether to go on with a host met for the first time; only "s" or "sí"
 * (or "y", "yes") goes on, anything else, an empty line or an interruption stays out. `in` and
 * `out`: standard input and output when the input is the terminal, else the controlling terminal,
 * which is then shown the fingerprint too (the output may be going elsewhere). */
static bool ask_trust(FILE *in, FILE *out, const char *fingerprint) {
    char line[32];
    if (out != stdout) fprintf(out, "huella del anfitrión: %s\n", fingerprint);
    fputs("¿Es el equipo al que quieres conectar? Compara la huella con quien te lo comparte; todavía no se le ha "
          "enviado nada, tampoco la contraseña [s/N]: ",
          out);
    fflush(out);
    if (fgets(line, sizeof line, in) == NULL) return false;
    /* What follows starts on a line of its own, whenever the answer's echo came. */
    fputc('\n', out);
    fflush(out);
    line[strcspn(line, "\r\n")] = '\0';
    return strcmp(line, "s") == 0 || strcmp(line, "S") == 0 || strcmp(line, "sí") == 0 || strcmp(line, "si") == 0 ||
           strcmp(line, "y") == 0 || strcmp(line, "yes") == 0;
}

static bool read_password_line(char *out, size_t size) {
    if (fgets(out, (int)size, stdin) == NULL) return false;
    out[strcspn(out, "\r\n")] = '\0';
    return true;
}

/* Where a host met for the first time is asked about: standard input and output when the input is
 * a terminal, else the controlling terminal; both NULL when there is none. */
typedef struct Asker {
    FILE *in;
    FILE *out;
} Asker;

static Asker open_asker(void) {
    Asker a = {NULL, NULL};
    int fd, copy;
    if (isatty(STDIN_FILENO)) {
        a.in = stdin;
        a.out = stdout;
        return a;
    }
    fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return a;
    copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    a.in = fdopen(fd, "r");
    if (a.in == NULL) close(fd);
    a.out = copy >= 0 ? fdopen(copy, "w") : NULL;
    if (a.out == NULL && copy >= 0) close(copy);
    if (a.in == NULL || a.out == NULL) {
        if (a.in != NULL) fclose(a.in);
        if (a.out != NULL) fclose(a.out);
        a.in = a.out = NULL;
    }
    return a;
}

static void close_asker(Asker *a) {
    if (a->in != NULL && a->in != stdin) fclose(a->in);
    if (a->out != NULL && a->out != stdout) fclose(a->out);
    a->in = a->out = NULL;
}

/* Why the program did not go on with the host; said once the session is freed. */
typedef enum Refusal {
    REFUSED_NONE,
    REFUSED_BY_PERSON,   /* answered anything but yes */
    REFUSED_NO_TERMINAL, /* a first contact, nobody to ask and nothing that vouches for it */
    REFUSED_KEY,         /* a first contact by ID whose key is not --key */
    REFUSED_REMEMBERED,  /* by ID, the remembered key is not --key */
} Refusal;

/* Decides on a host met for the first time; `fingerprint` gets its fingerprint. */
static Refusal decide_new_host(const Viewer *v, QlSession *session, const Asker *asker, char *fingerprint,
                               size_t size) {
    char *fp = ql_session_host_fingerprint(session), *key = ql_session_host_key(session);
    Refusal refusal = REFUSED_NONE;
    snprintf(fingerprint, size, "%s", fp ? fp : "?");
    if (v->expected_key != NULL) {
        if (!same_key(v->expected_key, key ? key : "")) refusal = REFUSED_KEY;
    } else if (asker->in == NULL) {
        refusal = REFUSED_NO_TERMINAL;
    } else if (!ask_trust(asker->in, asker->out, fingerprint)) {
        refusal = REFUSED_BY_PERSON;
    }
    ql_string_free(fp);
    ql_string_free(key);
    return refusal;
}

static void say_refusal(Refusal refusal, const char *fingerprint, uint32_t device_id) {
    switch (refusal) {
    case REFUSED_BY_PERSON:
        fputs("quenlaris-cli: no se conectó: no confiaste en ese equipo y no se le envió nada\n", stderr);
        break;
    case REFUSED_NO_TERMINAL:
        fprintf(stderr,
                "quenlaris-cli: no se conectó: es la primera conexión con ese equipo (huella %s) y no hay ninguna "
                "terminal donde preguntar si es el bueno; no se le envió nada, tampoco la contraseña. Da la clave "
                "que esperas con --key CLAVE (la «Clave pública» que muestra ese equipo: quenlaris-cli host o "
                "info), o, para aceptar sin comprobarla la clave de un equipo nuevo, --accept-new-host\n",
                fingerprint);
        break;
    case REFUSED_KEY:
        fprintf(stderr,
                "quenlaris-cli: no se conectó: la clave de ese equipo (huella %s) no es la que diste con --key; no "
                "se le envió nada, tampoco la contraseña\n",
                fingerprint);
        break;
    case REFUSED_REMEMBERED:
        fprintf(stderr,
                "quenlaris-cli: se cerró la sesión: la clave recordada para ese equipo (huella %s) no es la que "
                "diste con --key; si la de --key es la buena, quenlaris-cli replace-host %u CLAVE la sustituye\n",
                fingerprint, device_id);
        break;
    case REFUSED_NONE: break;
    }
}

int cli_connect(const CliOptions *options, const ConnectOptions *connect) {
    Viewer v;
    QlCore *core;
    QlSession *session;
    char password[512], fingerprint[128] = "?";
    bool has_password = false, closed_here = false, started;
    Refusal refusal = REFUSED_NONE;
    Asker asker = {NULL, NULL};
    int status;
    struct sigaction action;
    const uint32_t device_id = device_id_of(connect->address);
    const bool key_given = connect->key != NULL && connect->key[0] != '\0';
    /* A host met for the first time is let in only when the person says so at a terminal, the key
     * they expect is given (direct: the core insists on it; by ID: checked here, the core has
     * nothing to pin), or they accept new hosts outright. */
    const bool confirm = !connect->accept_new_host || (device_id != 0 && key_given);
    const uint32_t mode = connect->mode | (confirm ? (uint32_t)QL_CONNECT_CONFIRM_NEW_HOST : 0u);

    if (connect->password_stdin || connect->ask_password) {
        has_password = connect->ask_password ? cli_read_secret("contraseña del anfitrión: ", password, sizeof password)
                                             : read_password_line(password, sizeof password);
        if (!has_password) {
            fputs("quenlaris-cli: no se leyó ninguna contraseña\n", stderr);
            return 1;
        }
    }
    core = cli_open(options);
    if (core == NULL) {
        memset(password, 0, sizeof password);
        return 1;
    }
    memset(&v, 0, sizeof v);
    pthread_mutex_init(&v.mutex, NULL);
    pthread_cond_init(&v.cond, NULL);
    /* By ID the key is checked against the one remembered at the first contact. */
    v.pinned = device_id != 0 || key_given;
    v.expected_key = device_id != 0 && key_given ? connect->key : NULL;
    if (confirm && !key_given) asker = open_asker();
    v.refuse_new = confirm && !key_given && asker.in == NULL;
    v.snapshot = connect->snapshot;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);

    if (device_id != 0) {
        /* By ID: this machine must be registered with the rendezvous server first. */
        if (!ql_rendezvous_start(core, &v, on_rendezvous)) {
            memset(password, 0, sizeof password);
            status = cli_fail("no arrancó el rendezvous");
            ql_core_free(core);
            close_asker(&asker);
            return status;
        }
        if (!wait_registered(&v)) {
            memset(password, 0, sizeof password);
            pthread_mutex_lock(&v.mutex);
            fprintf(stderr, "quenlaris-cli: este equipo no llegó a registrarse en el servidor de encuentro%s%s\n",
                    v.rendezvous_error[0] != '\0' ? ": " : "", v.rendezvous_error);
            pthread_mutex_unlock(&v.mutex);
            ql_core_free(core);
            close_asker(&asker);
            return 1;
        }
        say("conectando por ID a %03u %03u %03u", device_id / 1000000, device_id / 1000 % 1000, device_id % 1000);
    }

    /* The callback reads v.session: hold the lock until it is set. */
    pthread_mutex_lock(&v.mutex);
    if (device_id != 0) {
        session = ql_session_connect_by_id(core, device_id, has_password ? password : NULL, mode, &v, on_event);
    } else {
        session = ql_session_connect(core, connect->address, connect->key, has_password ? password : NULL, mode, 0,
                                     &v, on_event);
    }
    memset(password, 0, sizeof password);
    v.session = session;
    pthread_mutex_unlock(&v.mutex);
    if (session == NULL) {
        status = cli_fail("no se pudo abrir la sesión");
        ql_core_free(core);
        close_asker(&asker);
        return status;
    }

    pthread_mutex_lock(&v.mutex);
    while (!v.ended && !(v.snapshot && v.snapshot_done)) {
        struct timespec until;
        /* The time limit counts from the session's start: asking and admission use none of it. */
        if (interrupted ||
            (connect->seconds > 0 && v.started_ms != 0 && now_ms() - v.started_ms >= (int64_t)connect->seconds * 1000)) {
            closed_here = true;
            break;
        }
        if (v.key_differs) {
            refusal = REFUSED_REMEMBERED;
            break;
        }
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 100 * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        pthread_cond_timedwait(&v.cond, &v.mutex, &until);
        if (v.confirm_asked) {
            v.confirm_asked = false;
            pthread_mutex_unlock(&v.mutex);
            refusal = decide_new_host(&v, session, &asker, fingerprint, sizeof fingerprint);
            ql_session_confirm_host(session, refusal == REFUSED_NONE);
            pthread_mutex_lock(&v.mutex);
            continue;
        }
        if (device_id != 0) {
            pthread_mutex_unlock(&v.mutex);
            show_peer_ip(&v, session);
            pthread_mutex_lock(&v.mutex);
        }
    }
    started = v.started_ms != 0;
    pthread_mutex_unlock(&v.mutex);
    close_asker(&asker);
    if (refusal == REFUSED_REMEMBERED) {
        char *fp = ql_session_host_fingerprint(session);
        snprintf(fingerprint, sizeof fingerprint, "%s", fp ? fp : "?");
        ql_string_free(fp);
    }
    if (device_id != 0) show_peer_ip(&v, session);
    if (device_id != 0) {
        /* A changed identity stays refused; the way out is the person's own, after comparing. */
        char *offered = ql_session_offered_host_key(session);
        if (offered != NULL && offered[0] != '\0')
            say("si compruebas con quien lo administra que la huella nueva es la buena: quenlaris-cli replace-host %u %s",
                device_id, offered);
        ql_string_free(offered);
    }
    ql_session_free(session); /* no callback runs after this */

    if (v.snapshot && v.snapshot_done) {
        status = v.snapshot_failed ? 1 : 0;
    } else if (refusal != REFUSED_NONE) {
        say_refusal(refusal, fingerprint, device_id);
        status = 1;
    } else if (closed_here && started) {
        say("sesión cerrada");
        status = 0;
    } else if (closed_here) {
        fputs("quenlaris-cli: interrumpido antes de que empezara la sesión\n", stderr);
        status = 1;
    } else if (!started) {
        /* Whatever the reason, a session that never started did not do what was asked. */
        fprintf(stderr, "quenlaris-cli: fin: %s (la sesión no llegó a empezar)\n",
                v.has_end_text ? v.end_text : end_name(v.end_code));
        status = 1;
    } else if (v.end_code == QL_DISCONNECT_USER_CLOSED && !v.has_end_text) {
        say("fin: %s", end_name(v.end_code));
        status = 0;
    } else {
        fprintf(stderr, "quenlaris-cli: fin: %s\n", v.has_end_text ? v.end_text : end_name(v.end_code));
        status = 1;
    }
    avcodec_free_context(&v.decoder);
    ql_core_free(core); /* rendezvous events reach `v` until here */
    pthread_mutex_destroy(&v.mutex);
    pthread_cond_destroy(&v.cond);
    return status;
}
