/*
 * measure: a small client of the device service, in C.
 *
 *   measure                           lists the instruments the service has
 *   measure NAME [PATH]               calibrates the instrument and measures once
 *   measure --chart ROWS NAME PATH    calibrates a scanning table's instrument, then scans a
 *                                     chart of ROWS rows of 6 patches and prints every row
 *
 * Build it against an installed tree:
 *   cc -o measure measure.c $(pkg-config --cflags --libs QuenraDevice)
 * (from a private prefix add -Wl,-rpath,$(pkg-config --variable=libdir QuenraDevice)).
 *
 * Every call below is the framework's C interface (QuenraDevice/QuenraDevice.h). Names follow
 * its ownership rule: what a ...Create... or ...Copy... function gives is released with
 * QNRelease; what a ...Get... function gives is lent. Callbacks come on the main thread, while
 * the program runs the main loop (the waits below run it too).
 */

/* POSIX threads and clocks (the watchdog), also under a strict C standard. */
#define _POSIX_C_SOURCE 200809L

#include <QuenraDevice/QuenraDevice.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum
{
    kExitFailed = 1,
    kExitUsage = 64,
    kExitNoInstrument = 68,
    kExitNoHub = 69,
    kExitNoAnswer = 75,
};

static const double kReadySeconds = 10;
static const double kAnswerSeconds = 60;

static const char* Text(QNStringRef string)
{
    const char* text = QNStringGetCString(string);
    return text ? text : "";
}

/* Prints a measurement set: one line a colour, its colour space and values. */
static void PrintMeasurements(QNMeasurementSetRef set)
{
    long count = set ? QNMeasurementSetGetCount(set) : 0;
    for (long m = 0; m < count; ++m) {
        QNMeasurementRef measurement = QNMeasurementSetGetMeasurementAtIndex(set, (unsigned)m);
        for (long c = 0; c < QNMeasurementGetColorCount(measurement); ++c) {
            QNMeasurementColorRef color = QNMeasurementGetColorAtIndex(measurement, (unsigned)c);
            QNArrayRef values = QNMeasurementColorCopyValues(color);
            printf("  %s:", Text(QNMeasurementColorGetColorSpace(color)));
            for (long v = 0; v < QNArrayGetCount(values); ++v)
                printf(" %s", Text((QNStringRef)QNArrayGetValueAtIndex(values, v)));
            printf("\n");
            QNRelease(values);
        }
    }
}

static void PrintResponse(const char* what, QNDeviceCommandResponseRef response)
{
    printf("%s: code %d", what, QNDeviceCommandResponseGetCode(response));
    if (QNStringGetLength(QNDeviceCommandResponseGetMessage(response)) > 0)
        printf(" (%s)", Text(QNDeviceCommandResponseGetMessage(response)));
    printf("\n");
    PrintMeasurements(QNDeviceCommandResponseGetMeasurementSet(response));
}

/* A new command for the instrument `record` names: its name and its path. */
static QNDeviceCommandRef CommandFor(QNDeviceRef record, const char* name)
{
    QNStringRef commandName = QNStringCreateWithCString(name);
    QNDeviceCommandRef command = QNDeviceCommandCreate(commandName);
    QNRelease(commandName);
    QNDeviceCommandSetDeviceName(command, QNDeviceGetName(record));
    QNDeviceCommandSetDevicePath(command, QNDeviceGetPath(record));
    return command;
}

static void SetArgument(QNDeviceCommandRef command, const char* key, const char* value)
{
    QNStringRef keyString = QNStringCreateWithCString(key);
    QNStringRef valueString = QNStringCreateWithCString(value);
    QNDeviceCommandSetArgument(command, keyString, valueString);
    QNRelease(keyString);
    QNRelease(valueString);
}

/* Sends a command answered once and prints its answer; the exit status it gives. */
static int SendAndPrint(QNDeviceCenterRef center, QNDeviceCommandRef command)
{
    const char* name = Text(QNDeviceCommandGetCommandName(command));
    QNDeviceCommandResponseRef response =
        QNDeviceCenterCopyResponseToCommand(center, command, kAnswerSeconds);
    if (!response) {
        fprintf(stderr, "measure: no answer to %s in %.0f s\n", name, kAnswerSeconds);
        return kExitNoAnswer;
    }
    PrintResponse(name, response);
    int status = QNDeviceCommandResponseGetCode(response) == 0 ? 0 : kExitFailed;
    QNRelease(response);
    return status;
}

/*
 * A chart: one Measure answered by one response a row. QNDeviceCenterCopyResponseToCommand
 * would give the first row only; the rows come to a response observer while the main loop
 * runs, so the program registers one, sends the command and runs the loop until the last row
 * (a row with a code other than 0 is the last too). A watchdog thread ends the loop when no
 * row comes for too long: QNDeviceCenterStopRunLoop may be called from any thread.
 */
struct Chart
{
    QNDeviceCenterRef center;
    const char* ticket;
    int rowsExpected;
    pthread_mutex_t mutex; /* guards what follows: the observer and the watchdog share it */
    pthread_cond_t changed;
    int rowsReceived;
    int lastCode;
    int running; /* the loop runs: the watchdog watches */
    int stalled;
};

static void ChartRow(void* context, QNDeviceCommandResponseRef response)
{
    struct Chart* chart = context;
    const char* ticket = QNReceiptGetTicket(QNDeviceCommandResponseGetReceipt(response));
    if (!ticket || strcmp(ticket, chart->ticket) != 0)
        return; /* an answer to another command */
    pthread_mutex_lock(&chart->mutex);
    const int row = ++chart->rowsReceived;
    const int code = chart->lastCode = QNDeviceCommandResponseGetCode(response);
    pthread_cond_signal(&chart->changed); /* a row came: the watchdog waits anew */
    pthread_mutex_unlock(&chart->mutex);
    char what[64];
    snprintf(what, sizeof what, "row %d of %d", row, chart->rowsExpected);
    PrintResponse(what, response);
    if (row == chart->rowsExpected || code != 0)
        QNDeviceCenterStopRunLoop(chart->center);
}

static void* ChartWatchdog(void* context)
{
    struct Chart* chart = context;
    pthread_mutex_lock(&chart->mutex);
    while (chart->running) {
        struct timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += (time_t)kAnswerSeconds;
        const int rows = chart->rowsReceived;
        while (chart->running && rows == chart->rowsReceived) {
            if (pthread_cond_timedwait(&chart->changed, &chart->mutex, &deadline) != 0) {
                chart->stalled = 1;
                chart->running = 0;
                QNDeviceCenterStopRunLoop(chart->center);
            }
        }
    }
    pthread_mutex_unlock(&chart->mutex);
    return NULL;
}

static int ScanChart(QNDeviceCenterRef center, QNDeviceRef record, const char* rows)
{
    QNDeviceCommandRef measure = CommandFor(record, "Measure");
    /* The chart's geometry in the table's coordinates: patch centres 10 mm apart. */
    SetArgument(measure, "Rows", rows);
    SetArgument(measure, "Columns", "6");
    SetArgument(measure, "TopLeftX", "50");
    SetArgument(measure, "TopLeftY", "40");
    SetArgument(measure, "BotLeftX", "50");
    SetArgument(measure, "BotLeftY", "75");
    SetArgument(measure, "BotRightX", "100");
    SetArgument(measure, "BotRightY", "75");

    struct Chart chart = {center,
                          NULL,
                          QNDeviceCommandGetResponseCount(measure),
                          PTHREAD_MUTEX_INITIALIZER,
                          PTHREAD_COND_INITIALIZER,
                          0,
                          0,
                          1,
                          0};
    pthread_condattr_t monotonic;
    pthread_condattr_init(&monotonic);
    pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
    pthread_cond_init(&chart.changed, &monotonic);
    pthread_condattr_destroy(&monotonic);

    QNDeviceCenterRegisterResponseObserver(center, &chart, NULL, ChartRow);
    QNDeviceSendCommand(record, measure);
    chart.ticket = QNReceiptGetTicket(QNDeviceCommandGetReceipt(measure));
    pthread_t watchdog;
    pthread_create(&watchdog, NULL, ChartWatchdog, &chart);
    QNDeviceCenterRunLoop(center);
    pthread_mutex_lock(&chart.mutex);
    chart.running = 0;
    pthread_cond_signal(&chart.changed);
    pthread_mutex_unlock(&chart.mutex);
    pthread_join(watchdog, NULL);
    QNDeviceCenterUnregisterResponseObserver(center, &chart, NULL);
    pthread_cond_destroy(&chart.changed);
    QNRelease(measure);

    /* The loop has ended: the watchdog is done with the counts. */
    if (chart.stalled) {
        fprintf(stderr, "measure: %d of %d rows came; none more in %.0f s\n", chart.rowsReceived,
                chart.rowsExpected, kAnswerSeconds);
        return kExitNoAnswer;
    }
    printf("chart: %d of %d rows\n", chart.rowsReceived, chart.rowsExpected);
    return chart.lastCode == 0 && chart.rowsReceived == chart.rowsExpected ? 0 : kExitFailed;
}

/* The record of the instrument of that name (at that path, when given), from `records`. */
static QNDeviceRef FindInstrument(QNArrayRef records, const char* name, const char* path)
{
    for (long i = 0; i < QNArrayGetCount(records); ++i) {
        QNDeviceRef record = (QNDeviceRef)QNArrayGetValueAtIndex(records, i);
        if (strcmp(Text(QNDeviceGetName(record)), name) == 0 &&
            (!path || strcmp(Text(QNDeviceGetPath(record)), path) == 0))
            return record;
    }
    return NULL;
}

int main(int argc, char** argv)
{
    const char* rows = NULL;
    int first = 1;
    if (argc > 2 && strcmp(argv[1], "--chart") == 0) {
        rows = argv[2];
        first = 3;
    }
    const char* usage = "usage: measure [NAME [PATH]]\n"
                        "       measure --chart ROWS NAME PATH\n";
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        fputs(usage, stdout);
        return 0;
    }
    if (argc - first > 2 || (rows && argc - first != 2) || (argc > 1 && argv[1][0] == '-' && !rows)) {
        fputs(usage, stderr);
        return kExitUsage;
    }
    const char* name = argc > first ? argv[first] : NULL;
    const char* path = argc > first + 1 ? argv[first + 1] : NULL;

    /* The process's center connects to the hub (QND_HUB_HOST, QND_HUB_PORT) by itself; the
       wait runs the main loop until the hub answers and the service has said which instruments
       it has. */
    QNDeviceCenterRef center = QNDeviceCenterGetDistributedCenter();
    if (!QNDeviceCenterWaitUntilReady(center, kReadySeconds)) {
        QNStringRef problem = QNDeviceCenterCopyHubProblem(center);
        fprintf(stderr, "measure: no hub to talk to%s%s\n", problem ? ": " : "", Text(problem));
        QNRelease(problem);
        return kExitNoHub;
    }

    QNArrayRef records = QNDeviceCenterCopyDevices(center);
    printf("%ld instruments\n", QNArrayGetCount(records));
    for (long i = 0; i < QNArrayGetCount(records); ++i) {
        QNDeviceRef record = (QNDeviceRef)QNArrayGetValueAtIndex(records, i);
        /* The daemon's record of an instrument whose plug-in has not started yet has no serial
           number: the plug-in reads it from the instrument. */
        const char* serial = Text(QNDeviceGetSerialNumber(record));
        printf("%s at %s%s%s\n", Text(QNDeviceGetName(record)), Text(QNDeviceGetPath(record)),
               *serial ? ", serial number " : "", serial);
    }
    int status = 0;
    if (name) {
        QNDeviceRef record = FindInstrument(records, name, path);
        if (!record) {
            fprintf(stderr, "measure: no instrument %s%s%s\n", name, path ? " at " : "", path ? path : "");
            status = kExitNoInstrument;
        } else {
            /* Calibrate first (the first command starts the instrument's plug-in), then one
               measurement, or a scanning mode and the chart. */
            QNDeviceCommandRef calibrate = CommandFor(record, "Calibrate");
            status = SendAndPrint(center, calibrate);
            QNRelease(calibrate);
            if (status == 0 && !rows) {
                QNDeviceCommandRef measure = CommandFor(record, "Measure");
                status = SendAndPrint(center, measure);
                QNRelease(measure);
            } else if (status == 0) {
                QNDeviceCommandRef mode = CommandFor(record, "SetMode");
                SetArgument(mode, "Mode", "ScanningReflectance");
                status = SendAndPrint(center, mode);
                QNRelease(mode);
                if (status == 0)
                    status = ScanChart(center, record, rows);
            }
        }
    }
    QNRelease(records);
    return status;
}
