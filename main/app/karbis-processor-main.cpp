// The service entry: the process runner with the service body, its stop request and its help.

#include "KarbisProcessor.h"
#include "os/Daemonizer.h"

int main(int argc, const char** argv) {
    os::DaemonizerCB runner("Bramo-Soft", "Karbis processor", KarbisProcessor::RunProcessor,
                            KarbisProcessor::RequestStopProcessor, KarbisProcessor::PrintHelpToStdout);
    runner.SetCheckExitPeriod(0);
    return runner.RunService(argc, argv);
}
