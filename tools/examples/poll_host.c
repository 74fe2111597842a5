/* A host in C99 with its own event loop: the engine queues its events and the loop drains
 * them when the engine's descriptor becomes readable, so every callback runs on this thread.
 * Downloads the URLs into a folder; Ctrl-C stops and saves the task list as tasks.json
 * there, and a run on the same folder resumes from it.
 *
 *   poll_host FOLDER URL...
 *
 * Build: cc -std=c99 poll_host.c $(pkg-config --cflags --libs tavre) */
#define _POSIX_C_SOURCE 200809L
#define COBJMACROS
#include <tavre/tavre_c.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#endif

typedef struct Run {
    ITAVREngine* engine;
    const char* folder;
    uint32_t pending; /* tasks not yet finished */
    int failures;
    int stopped;      /* the list is saved */
} Run;

static volatile sig_atomic_t g_interrupted = 0;
static void OnSigint(int sig) { (void)sig, g_interrupted = 1; }

static int WaitReadable(intptr_t handle, int ms) {
#ifdef _WIN32
    return WaitForSingleObject((HANDLE)handle, (DWORD)ms) == WAIT_OBJECT_0;
#else
    struct pollfd p;
    p.fd = (int)handle, p.events = POLLIN, p.revents = 0;
    return poll(&p, 1, ms) == 1;
#endif
}

static void SaveList(Run* run, const char* text, size_t n) {
    char path[4096];
    FILE* f = NULL;
    snprintf(path, sizeof path, "%s/tasks.json", run->folder);
    f = fopen(path, "wb");
    if (f == NULL || fwrite(text, 1, n, f) != n) fprintf(stderr, "cannot write %s\n", path);
    if (f != NULL) fclose(f);
}

static void Report(Run* run, uint32_t id, HRESULT hr) {
    ITAVRETaskInfo* task = tavre_task(run->engine, id);
    char* url = tavre_task_string(task, PROP_DOWNLOAD_URL);
    char* name = tavre_task_string(task, PROP_FILE_NAME);
    char* cause = tavre_task_string(task, PROP_FAILURE_CAUSE);
    char text[TAVRE_RESULT_TEXT_SIZE];
    if (SUCCEEDED(hr)) {
        printf("saved %s/%s (%lld bytes)\n", run->folder, name ? name : "?",
               (long long)tavre_task_int64(task, PROP_FILE_SIZE, 0));
    } else {
        fprintf(stderr, "failed %s: %s%s%s\n", url ? url : "?", tavre_result_text(hr, text, sizeof text),
                cause && *cause ? ": " : "", cause ? cause : "");
        ++run->failures;
    }
    free(url), free(name), free(cause);
    if (task != NULL) ITAVRETaskInfo_Release(task);
    if (run->pending > 0) --run->pending;
}

/* Runs on this thread only, inside tavre_drain_events. */
static void OnEvent(void* context, uint32_t nEvent, uintptr_t nParam1, int64_t nParam2, HRESULT hr) {
    Run* run = (Run*)context;
    const uint32_t id = (uint32_t)nParam1;
    switch (nEvent) {
    case EVT_TASK_READY:
        if (nParam2 == 0) ITAVREngine_StartTask(run->engine, id); /* the engine never starts a task itself */
        break;
    case EVT_START_RESULT:
        if (nParam2 == 0 && hr == E_MBD_NOTHING_TO_DOWNLOAD) Report(run, id, S_OK); /* complete already */
        else if (nParam2 == 0 && FAILED(hr)) Report(run, id, hr);            /* nParam2: a part's message */
        break;
    case EVT_STATUS_CHANGED:
        if (nParam2 == TASK_STATUS_COMPLETE) Report(run, id, S_OK);
        if (nParam2 == TASK_STATUS_ERROR) Report(run, id, hr);
        break;
    case EVT_LOAD_RESULT:
        ITAVREngine_StartAllTasks(run->engine); /* finished ones answer "nothing to download" */
        break;
    case EVT_STOP_ALL_RESULT:
        if (nParam1 != 0) SaveList(run, (const char*)nParam1, (size_t)nParam2);
        run->stopped = 1;
        break;
    default:
        break;
    }
}

static void PrintProgress(Run* run) {
    uint32_t n = 0, k = 0;
    int64_t done = 0, size = 0;
    ITAVREngine_GetTaskCount(run->engine, &n);
    for (k = 0; k < n; ++k) {
        uint32_t id = 0;
        ITAVRETaskInfo* task = NULL;
        if (FAILED(ITAVREngine_GetTaskIdAt(run->engine, k, &id)) || (task = tavre_task(run->engine, id)) == NULL) continue;
        done += tavre_task_int64(task, PROP_DOWNLOADED_BYTES, 0);
        size += tavre_task_int64(task, PROP_FILE_SIZE, 0);
        ITAVRETaskInfo_Release(task);
    }
    printf("  %lld of %lld bytes\n", (long long)done, (long long)size);
    fflush(stdout);
}

/* Loads FOLDER/tasks.json when a stopped run left one; the number of its tasks, or 0. */
static uint32_t Resume(Run* run) {
    char path[4096], *text = NULL;
    long n = 0;
    uint32_t count = 0;
    FILE* f = NULL;
    snprintf(path, sizeof path, "%s/tasks.json", run->folder);
    f = fopen(path, "rb");
    if (f == NULL) return 0;
    if (fseek(f, 0, SEEK_END) == 0 && (n = ftell(f)) > 0 && fseek(f, 0, SEEK_SET) == 0 &&
        (text = (char*)malloc((size_t)n + 1)) != NULL && fread(text, 1, (size_t)n, f) == (size_t)n) {
        text[n] = 0;
        for (const char* p = text; (p = strstr(p, "\"DownloadUrl\"")) != NULL; ++p) ++count;
        if (count > 0 && FAILED(tavre_load_task_list(run->engine, text))) count = 0;
    }
    free(text);
    fclose(f);
    if (count > 0) remove(path);
    return count;
}

int main(int argc, char** argv) {
    Run run = {NULL, NULL, 0, 0, 0};
    TAVRE_CALLBACK callback;
    intptr_t handle = -1;
    wchar_t* folder = NULL;
    void* pv = NULL;
    int i = 0;
    time_t shown = time(NULL);
    if (argc < 2) {
        fprintf(stderr, "usage: poll_host FOLDER URL...\n");
        return 2;
    }
    run.folder = argv[1];
    if (FAILED(CreateTAVRE(&pv))) return 1;
    run.engine = (ITAVREngine*)pv;
    tavre_callback_init(&callback, OnEvent, &run);
    folder = tavre_widen_alloc(run.folder);
    if (folder == NULL || FAILED(tavre_event_queue_start(run.engine, EVENT_QUEUE_MERGED, &handle)) ||
        FAILED(ITAVREngine_SetOption(run.engine, OPT_FAIL_PERMANENT_AT_ONCE, 1)) || /* a 404 ends the add */
        FAILED(ITAVREngine_SetOption(run.engine, OPT_KEEP_FAILED_ADDS, 1)) ||      /* and tells why */
        FAILED(ITAVREngine_Init(run.engine, folder, &callback.iface))) {
        fprintf(stderr, "cannot start the engine\n");
        return 1;
    }
    free(folder);
    run.pending = Resume(&run);
    for (i = run.pending > 0 ? argc : 2; i < argc; ++i) { /* a resumed run takes no new URLs */
        uint32_t id = 0;
        wchar_t* url = tavre_widen_alloc(argv[i]);
        if (url != NULL && SUCCEEDED(ITAVREngine_AddTask(run.engine, url, L"", L"", &id))) ++run.pending;
        free(url);
    }
    signal(SIGINT, OnSigint);

    while (run.pending > 0 && !run.stopped) {
        if (g_interrupted == 1) {
            g_interrupted = 2;
            ITAVREngine_StopAllTasks(run.engine, true); /* the list arrives with EVT_STOP_ALL_RESULT */
        }
        if (WaitReadable(handle, 1000)) tavre_drain_events(run.engine, 0);
        if (time(NULL) != shown && g_interrupted == 0) {
            shown = time(NULL);
            PrintProgress(&run);
        }
    }
    ITAVREngine_Uninit(run.engine); /* a plain call here: no engine thread waits for this one */
    ITAVREngine_Release(run.engine);
    if (run.stopped) {
        printf("stopped; run again to resume\n");
        return 3;
    }
    return run.failures == 0 ? 0 : 1;
}
