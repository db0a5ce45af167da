// The service entry: the process runner with the service body, its stop request and its help.

#include <malloc.h>

#include "KarbisProcessor.h"
#include "os/Daemonizer.h"

int main(int argc, const char** argv) {
    // Replies of the database service are parsed into trees of tens of megabytes and freed
    // again. With glibc's starting thresholds each one is mapped or grown anew and its pages are
    // given back and faulted in again for the next; keep up to 64 MiB of freed heap and take
    // blocks below 32 MiB (the ceiling of glibc's own adaptation) from it. Fixed before any
    // thread starts.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    os::DaemonizerCB runner("Bramo-Soft", "Karbis processor", KarbisProcessor::RunProcessor,
                            KarbisProcessor::RequestStopProcessor, KarbisProcessor::PrintHelpToStdout);
    runner.SetCheckExitPeriod(0);
    return runner.RunService(argc, argv);
}
