/*
 * A stand-in sound card for the tests: an ALSA external (ioplug) PCM that plays into nothing and
 * captures silence, paced by a timerfd at the stream's rate, with the rate and period lists of a
 * typical card (44100 and 48000 Hz; periods of 256 to 16384 bytes and buffers of 1 KiB to 256 KiB, in
 * powers of two) and faults
 * chosen in its configuration:
 *
 *     pcm.card { type karbis_standin fault "underrun" fault_after 3 }
 *
 * fault: "none", "openfail" (every other open fails with EBUSY, starting with the first),
 * "underrun" or "suspend" (once, fault_after periods after the first start), "nodata" (capture
 * never delivers: reads end in EAGAIN). With xrun_when_empty on, playback that has played all it
 * was given falls into XRUN (and the poll reports POLLERR), as a real card does; so does capture
 * whose reader falls a whole buffer behind. Tests read the call counters through
 * karbis_standin_counters() of the loaded module.
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

struct karbis_standin_counts {
    unsigned long opens;
    unsigned long closes;
    unsigned long pointer_calls;
    unsigned long transfer_calls;
    unsigned long failed_opens;
    unsigned long faults_fired;
    unsigned long pollerr_reported;
};

static struct karbis_standin_counts standin_counts;
/* Read by the tests from their own thread while a device worker counts. */
#define STANDIN_COUNT(field) __atomic_fetch_add(&standin_counts.field, 1, __ATOMIC_RELAXED)
static int standin_open_toggle;

__attribute__((visibility("default"))) struct karbis_standin_counts* karbis_standin_counters(void) {
    return &standin_counts;
}

enum standin_fault { FAULT_NONE, FAULT_OPENFAIL, FAULT_UNDERRUN, FAULT_SUSPEND, FAULT_NODATA };

typedef struct {
    snd_pcm_ioplug_t io;
    int timer_fd;
    enum standin_fault fault;
    long fault_after;
    int fault_fired;
    int xrun_when_empty; /* playback runs dry into XRUN, as a real card does */
    uint64_t start_ns;
    uint64_t moved;   /* frames written (playback) or read (capture) since prepare */
    uint64_t hw_base; /* frames the card had moved before the clock last started (a resume) */
    snd_pcm_uframes_t boundary;
} standin_t;

static uint64_t standin_now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

/* Frames the clock has played or recorded since prepare. */
static uint64_t standin_elapsed(standin_t* sa) {
    if (sa->io.state != SND_PCM_STATE_RUNNING && sa->io.state != SND_PCM_STATE_DRAINING)
        return sa->hw_base;
    return sa->hw_base + (standin_now_ns() - sa->start_ns) * sa->io.rate / 1000000000ull;
}

static uint64_t standin_hw_frames(standin_t* sa);

static void standin_check_fault(standin_t* sa) {
    /* A capture reader a whole buffer behind has lost data: a real card stops in XRUN. Left
     * running, the pointer of a full ring would equal the reader's and read as empty, and the
     * reader would wait for ever on a poll that says data is there. */
    if (sa->io.stream == SND_PCM_STREAM_CAPTURE && sa->fault != FAULT_NODATA &&
        sa->io.state == SND_PCM_STATE_RUNNING && standin_elapsed(sa) >= sa->moved + sa->io.buffer_size) {
        snd_pcm_ioplug_set_state(&sa->io, SND_PCM_STATE_XRUN);
        return;
    }
    if (sa->xrun_when_empty && sa->io.stream == SND_PCM_STREAM_PLAYBACK && sa->io.state == SND_PCM_STATE_RUNNING &&
        standin_elapsed(sa) >= sa->moved) {
        snd_pcm_ioplug_set_state(&sa->io, SND_PCM_STATE_XRUN);
        return;
    }
    if (sa->fault_fired || (sa->fault != FAULT_UNDERRUN && sa->fault != FAULT_SUSPEND))
        return;
    if (sa->io.state != SND_PCM_STATE_RUNNING || standin_elapsed(sa) < (uint64_t)sa->fault_after * sa->io.period_size)
        return;
    sa->fault_fired = 1;
    STANDIN_COUNT(faults_fired);
    /* A suspended card stops where it is, and a resumed one goes on from there. */
    if (sa->fault == FAULT_SUSPEND)
        sa->hw_base = standin_hw_frames(sa);
    snd_pcm_ioplug_set_state(&sa->io, sa->fault == FAULT_UNDERRUN ? SND_PCM_STATE_XRUN : SND_PCM_STATE_SUSPENDED);
}

/* Frames the hardware side has consumed (playback) or produced (capture), bounded by the ring. */
static uint64_t standin_hw_frames(standin_t* sa) {
    uint64_t elapsed = standin_elapsed(sa);
    if (sa->io.stream == SND_PCM_STREAM_PLAYBACK)
        return elapsed < sa->moved ? elapsed : sa->moved;
    if (sa->fault == FAULT_NODATA)
        return sa->moved;
    return elapsed < sa->moved + sa->io.buffer_size ? elapsed : sa->moved + sa->io.buffer_size;
}

static int standin_start(snd_pcm_ioplug_t* io) {
    standin_t* sa = io->private_data;
    uint64_t period_ns = (uint64_t)io->period_size * 1000000000ull / io->rate;
    struct itimerspec its;
    its.it_interval.tv_sec = (time_t)(period_ns / 1000000000ull);
    its.it_interval.tv_nsec = (long)(period_ns % 1000000000ull);
    its.it_value = its.it_interval;
    sa->start_ns = standin_now_ns();
    timerfd_settime(sa->timer_fd, 0, &its, NULL);
    return 0;
}

static int standin_stop(snd_pcm_ioplug_t* io) {
    standin_t* sa = io->private_data;
    struct itimerspec off;
    memset(&off, 0, sizeof(off));
    timerfd_settime(sa->timer_fd, 0, &off, NULL);
    return 0;
}

static int standin_prepare(snd_pcm_ioplug_t* io) {
    standin_t* sa = io->private_data;
    snd_pcm_sw_params_t* sw;
    int rc;
    sa->moved = 0;
    sa->hw_base = 0;
    snd_pcm_sw_params_alloca(&sw);
    if ((rc = snd_pcm_sw_params_current(io->pcm, sw)) < 0 || (rc = snd_pcm_sw_params_get_boundary(sw, &sa->boundary)) < 0)
        return rc;
    return 0;
}

static int standin_resume(snd_pcm_ioplug_t* io) {
    standin_stop(io);
    snd_pcm_ioplug_set_state(io, SND_PCM_STATE_PREPARED);
    return 0;
}

static snd_pcm_sframes_t standin_pointer(snd_pcm_ioplug_t* io) {
    standin_t* sa = io->private_data;
    STANDIN_COUNT(pointer_calls);
    standin_check_fault(sa);
    if (io->state == SND_PCM_STATE_XRUN)
        return -EPIPE;
    /* Counted up to the boundary, not within the ring: a pointer that went round the ring exactly
     * once between two reads (a writer stalled longer than the ring lasts) would read as none. */
    return (snd_pcm_sframes_t)(sa->boundary ? standin_hw_frames(sa) % sa->boundary : standin_hw_frames(sa));
}

static snd_pcm_sframes_t standin_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                          snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    standin_t* sa = io->private_data;
    STANDIN_COUNT(transfer_calls);
    if (io->stream == SND_PCM_STREAM_CAPTURE)
        snd_pcm_areas_silence(areas, offset, io->channels, size, io->format);
    sa->moved += size;
    return (snd_pcm_sframes_t)size;
}

static int standin_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                                unsigned short* revents) {
    standin_t* sa = io->private_data;
    uint64_t expirations;
    (void)pfd;
    (void)nfds;
    while (read(sa->timer_fd, &expirations, sizeof(expirations)) > 0) {
    }
    standin_check_fault(sa);
    *revents = 0;
    if (io->state == SND_PCM_STATE_XRUN || io->state == SND_PCM_STATE_SUSPENDED) {
        *revents = POLLERR;
        STANDIN_COUNT(pollerr_reported);
        return 0;
    }
    uint64_t hw = standin_hw_frames(sa);
    uint64_t avail = io->stream == SND_PCM_STREAM_PLAYBACK ? io->buffer_size - (sa->moved - hw) : hw - sa->moved;
    if (avail >= io->period_size)
        *revents = io->stream == SND_PCM_STREAM_PLAYBACK ? POLLOUT : POLLIN;
    return 0;
}

static int standin_close(snd_pcm_ioplug_t* io) {
    standin_t* sa = io->private_data;
    STANDIN_COUNT(closes);
    close(sa->timer_fd);
    free(sa);
    return 0;
}

static const snd_pcm_ioplug_callback_t standin_callbacks = {
    .start = standin_start,
    .stop = standin_stop,
    .pointer = standin_pointer,
    .transfer = standin_transfer,
    .close = standin_close,
    .prepare = standin_prepare,
    .resume = standin_resume,
    .poll_revents = standin_poll_revents,
};

static int standin_constraints(snd_pcm_ioplug_t* io) {
    static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_FLOAT_LE};
    static const unsigned int rates[] = {44100, 48000};
    static const unsigned int period_bytes[] = {256, 512, 1024, 2048, 4096, 8192, 16384};
    static const unsigned int buffer_bytes[] = {1024, 2048, 4096, 8192, 16384, 32768, 65536, 131072, 262144};
    int rc;
    if ((rc = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 3, formats)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 8)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_RATE, 2, rates)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 7, period_bytes)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 9, buffer_bytes)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0)
        return rc;
    return 0;
}

SND_PCM_PLUGIN_DEFINE_FUNC(karbis_standin) {
    snd_config_iterator_t i, next;
    enum standin_fault fault = FAULT_NONE;
    long fault_after = 3;
    int xrun_when_empty = 0;
    standin_t* sa;
    int rc;
    (void)root;
    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(n, &id) < 0)
            continue;
        if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0)
            continue;
        if (strcmp(id, "fault") == 0) {
            const char* value;
            if (snd_config_get_string(n, &value) < 0)
                return -EINVAL;
            if (strcmp(value, "openfail") == 0)
                fault = FAULT_OPENFAIL;
            else if (strcmp(value, "underrun") == 0)
                fault = FAULT_UNDERRUN;
            else if (strcmp(value, "suspend") == 0)
                fault = FAULT_SUSPEND;
            else if (strcmp(value, "nodata") == 0)
                fault = FAULT_NODATA;
            else if (strcmp(value, "none") != 0)
                return -EINVAL;
            continue;
        }
        if (strcmp(id, "xrun_when_empty") == 0) {
            if ((xrun_when_empty = snd_config_get_bool(n)) < 0)
                return -EINVAL;
            continue;
        }
        if (strcmp(id, "fault_after") == 0) {
            if (snd_config_get_integer(n, &fault_after) < 0)
                return -EINVAL;
            continue;
        }
        SNDERR("Unknown field %s", id);
        return -EINVAL;
    }
    if (fault == FAULT_OPENFAIL) {
        standin_open_toggle = !standin_open_toggle;
        if (standin_open_toggle) {
            STANDIN_COUNT(failed_opens);
            return -EBUSY;
        }
    }
    sa = calloc(1, sizeof(*sa));
    if (sa == NULL)
        return -ENOMEM;
    sa->fault = fault;
    sa->fault_after = fault_after;
    sa->xrun_when_empty = xrun_when_empty;
    sa->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (sa->timer_fd < 0) {
        rc = -errno;
        free(sa);
        return rc;
    }
    sa->io.version = SND_PCM_IOPLUG_VERSION;
    sa->io.name = "Karbis stand-in sound card";
    sa->io.callback = &standin_callbacks;
    sa->io.private_data = sa;
    sa->io.poll_fd = sa->timer_fd;
    sa->io.poll_events = POLLIN;
    sa->io.mmap_rw = 0;
    sa->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
    rc = snd_pcm_ioplug_create(&sa->io, name, stream, mode);
    if (rc < 0) {
        close(sa->timer_fd);
        free(sa);
        return rc;
    }
    rc = standin_constraints(&sa->io);
    if (rc < 0) {
        snd_pcm_ioplug_delete(&sa->io);
        return rc;
    }
    STANDIN_COUNT(opens);
    *pcmp = sa->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(karbis_standin);
